// The interface's language tables and their lookups. Russian is the
// reference and the fallback; a key missing everywhere shows itself, so a
// gap is visible instead of blank. The language choice, direction, date
// locales and placeholders are the interface rules' (rules/language).
import { en } from './en'
import { fa } from './fa'
import { ru } from './ru'
import { tr } from './tr'
import { uk } from './uk'
import { zh } from './zh'
import type { TextLookup } from '../rules/language'
import { backendTextLookup, localizeBackendText, recordText, type BackendTextRecord } from './backend'
import type { HintKey, LanguageTable, PageId, StringKey, TabId } from './types'

export type { HintKey, LanguageTable, PageId, StringKey, TabId } from './types'

export const uiTexts = { ru, en, uk, tr, fa, zh } satisfies Record<string, LanguageTable>

export type LanguageCode = keyof typeof uiTexts

export const uiLanguages = Object.keys(uiTexts) as LanguageCode[]

export function hasLanguage(code: string): code is LanguageCode {
  return Object.prototype.hasOwnProperty.call(uiTexts, code)
}

function table(language: string): LanguageTable | undefined {
  return hasLanguage(language) ? uiTexts[language] : undefined
}

function own<T extends object>(record: T | undefined, key: string): string | undefined {
  if (!record || !Object.prototype.hasOwnProperty.call(record, key)) return undefined
  return (record as Record<string, string>)[key]
}

export function translate(language: string, key: StringKey | string): string {
  return own(table(language)?.strings, key) ?? own(ru.strings, key) ?? key
}

export function pageLabel(language: string, id: PageId | string): string {
  return own(table(language)?.pages, id) ?? id
}

export function tabLabel(language: string, id: TabId | string): string {
  return own(table(language)?.tabs, id) ?? id
}

export function hintText(language: string, key: HintKey | string): string {
  return own(table(language)?.hints, key) ?? own(ru.hints, key) ?? key
}

export function backendText(language: string, record: { pattern: string }): string | undefined {
  return recordText(record as BackendTextRecord, hasLanguage(language) ? language : 'ru')
}

export const uiTextLookup: TextLookup = { translate, pageLabel, tabLabel, hintText, backendText }


// A back-end text as a reader of `language` sees it.
export function backendTextIn(language: string, text: string): string {
  return localizeBackendText(text, backendTextLookup(language, (key) => translate(language, key)))
}
