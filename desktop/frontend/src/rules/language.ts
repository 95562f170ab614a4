// The interface language and the text lookups over the language tables.

// The lookups over the language tables, in the language given: the text of
// a key, falling back to Russian and then to the key itself; a page or tab
// label, falling back to its id; a hint. The tables module provides them.
export interface TextLookup {
  translate(language: string, key: string): string
  page_label(language: string, id: string): string
  tab_label(language: string, id: string): string
  hint_text(language: string, key: string): string
}

// Until the tables are given, every text shows its key.
export const key_lookup: TextLookup = {
  translate: (_language, key) => key,
  page_label: (_language, id) => id,
  tab_label: (_language, id) => id,
  hint_text: (_language, key) => key,
}

export const UI_LANGUAGES = ['ru', 'en', 'uk', 'tr', 'fa', 'zh'] as const
export type UiLanguage = (typeof UI_LANGUAGES)[number]

export const locale_by_language: Record<string, string> = {
  ru: 'ru-RU',
  en: 'en-GB',
  uk: 'uk-UA',
  tr: 'tr-TR',
  fa: 'fa-IR',
  zh: 'zh-CN',
}

export const rtl_languages: readonly string[] = ['fa']

function is_ui_language(code: string): code is UiLanguage {
  return (UI_LANGUAGES as readonly string[]).includes(code)
}

// `setting` is the settings' language (absent before the first snapshot and
// then "system"); `system_locale` the snapshot's; `view_language` the web
// view's own.
export function resolve_ui_language(
  setting: unknown,
  system_locale: unknown,
  view_language: string,
): UiLanguage {
  const chosen = (typeof setting === 'string' ? setting : 'system').toLowerCase()
  if (chosen !== 'system' && is_ui_language(chosen)) return chosen
  const locale = (typeof system_locale === 'string' && system_locale !== '' ? system_locale : view_language) || 'en'
  const code = locale.slice(0, 2).toLowerCase()
  return is_ui_language(code) ? code : 'en'
}

export function text_direction(language: string): 'rtl' | 'ltr' {
  return rtl_languages.includes(language) ? 'rtl' : 'ltr'
}

export function locale_of(language: string): string {
  return locale_by_language[language] ?? 'ru-RU'
}

// Puts each value in place of the first "{name}" of its name, in one pass
// and literally: a value holding "{...}" or "$&" is never read as a pattern.
export function fill_text(text: string, values: Record<string, string | number>): string {
  const used = new Set<string>()
  return text.replace(/\{([a-z]+)\}/g, (mark: string, name: string) => {
    if (used.has(name) || !Object.prototype.hasOwnProperty.call(values, name)) return mark
    used.add(name)
    return String(values[name])
  })
}
