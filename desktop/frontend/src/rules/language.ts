// The interface language and the text lookups over the language tables.

// The lookups over the language tables, in the language given: the text of
// a key, falling back to Russian and then to the key itself; a page or tab
// label, falling back to its id; a hint. The tables module provides them.
export interface TextLookup {
  translate(language: string, key: string): string
  pageLabel(language: string, id: string): string
  tabLabel(language: string, id: string): string
  hintText(language: string, key: string): string
  // A back-end text's record in the language (i18n/backend); without it
  // back-end texts show as they came.
  backendText?(language: string, record: { pattern: string }): string | undefined
}

// Until the tables are given, every text shows its key.
export const keyLookup: TextLookup = {
  translate: (_language, key) => key,
  pageLabel: (_language, id) => id,
  tabLabel: (_language, id) => id,
  hintText: (_language, key) => key,
}

export const UI_LANGUAGES = ['ru', 'en', 'uk', 'tr', 'fa', 'zh'] as const
export type UiLanguage = (typeof UI_LANGUAGES)[number]

export const localeByLanguage: Record<string, string> = {
  ru: 'ru-RU',
  en: 'en-GB',
  uk: 'uk-UA',
  tr: 'tr-TR',
  fa: 'fa-IR',
  zh: 'zh-CN',
}

export const rtlLanguages: readonly string[] = ['fa']

function isUiLanguage(code: string): code is UiLanguage {
  return (UI_LANGUAGES as readonly string[]).includes(code)
}

// `setting` is the settings' language (absent before the first snapshot and
// then "system"); `system_locale` the snapshot's; `view_language` the web
// view's own.
export function resolveUiLanguage(
  setting: unknown,
  system_locale: unknown,
  viewLanguage: string,
): UiLanguage {
  const chosen = (typeof setting === 'string' ? setting : 'system').toLowerCase()
  if (chosen !== 'system' && isUiLanguage(chosen)) return chosen
  const locale = (typeof system_locale === 'string' && system_locale !== '' ? system_locale : viewLanguage) || 'en'
  const code = locale.slice(0, 2).toLowerCase()
  return isUiLanguage(code) ? code : 'en'
}

export function textDirection(language: string): 'rtl' | 'ltr' {
  return rtlLanguages.includes(language) ? 'rtl' : 'ltr'
}

export function localeOf(language: string): string {
  return localeByLanguage[language] ?? 'ru-RU'
}

// Puts each value in place of the first "{name}" of its name, in one pass
// and literally: a value holding "{...}" or "$&" is never read as a pattern.
export function fillText(text: string, values: Record<string, string | number>): string {
  const used = new Set<string>()
  return text.replace(/\{([a-z]+)\}/g, (mark: string, name: string) => {
    if (used.has(name) || !Object.prototype.hasOwnProperty.call(values, name)) return mark
    used.add(name)
    return String(values[name])
  })
}
