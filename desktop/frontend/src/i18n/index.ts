// The interface's language tables and their lookups. Russian is the
// reference and the fallback; a key missing everywhere shows itself, so a
// gap is visible instead of blank.
import { en } from './en'
import { fa } from './fa'
import { ru } from './ru'
import { tr } from './tr'
import { uk } from './uk'
import { zh } from './zh'
import type { HintKey, LanguageTable, PageId, StringKey, TabId } from './types'

export type { HintKey, LanguageTable, PageId, StringKey, TabId } from './types'

export const ui_texts = { ru, en, uk, tr, fa, zh } satisfies Record<string, LanguageTable>

export type LanguageCode = keyof typeof ui_texts

export const ui_languages = Object.keys(ui_texts) as LanguageCode[]

export const locale_by_language: Record<LanguageCode, string> = {
  ru: 'ru-RU',
  en: 'en-GB',
  uk: 'uk-UA',
  tr: 'tr-TR',
  fa: 'fa-IR',
  zh: 'zh-CN',
}

export const rtl_languages: readonly string[] = ['fa']

export function has_language(code: string): code is LanguageCode {
  return Object.prototype.hasOwnProperty.call(ui_texts, code)
}

function table(language: string): LanguageTable | undefined {
  return has_language(language) ? ui_texts[language] : undefined
}

function own<T extends object>(record: T | undefined, key: string): string | undefined {
  if (!record || !Object.prototype.hasOwnProperty.call(record, key)) return undefined
  return (record as Record<string, string>)[key]
}

export function translate(language: string, key: StringKey | string): string {
  return own(table(language)?.strings, key) ?? own(ru.strings, key) ?? key
}

export function page_label(language: string, id: PageId | string): string {
  return own(table(language)?.pages, id) ?? id
}

export function tab_label(language: string, id: TabId | string): string {
  return own(table(language)?.tabs, id) ?? id
}

export function hint_text(language: string, key: HintKey): string {
  return own(table(language)?.hints, key) ?? ru.hints[key]
}

export function date_locale(language: string): string {
  return has_language(language) ? locale_by_language[language] : 'ru-RU'
}

export function text_direction(language: string): 'rtl' | 'ltr' {
  return rtl_languages.includes(language) ? 'rtl' : 'ltr'
}

// Puts values into a text's {name} placeholders: the first placeholder of
// each name, in one pass, so a value that itself holds "{...}" (a server's
// name, say) is never filled in turn.
export function fill_text(text: string, values: Record<string, string | number>): string {
  const used = new Set<string>()
  return text.replace(/\{([a-z]+)\}/g, (mark: string, name: string) => {
    if (used.has(name) || !Object.prototype.hasOwnProperty.call(values, name)) return mark
    used.add(name)
    return String(values[name])
  })
}
