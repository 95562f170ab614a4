// The interface language and the text lookups over the language tables.

export interface LanguageTable {
  strings: Record<string, string>
  pages: Record<string, string>
  tabs: Record<string, string>
  hints: Record<string, string>
}

export type UiTexts = Partial<Record<string, Partial<LanguageTable>>>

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

export function translate(texts: UiTexts, language: string, key: string): string {
  return texts[language]?.strings?.[key] ?? texts.ru?.strings?.[key] ?? key
}

export function page_label(texts: UiTexts, language: string, id: string): string {
  return texts[language]?.pages?.[id] ?? id
}

export function tab_label(texts: UiTexts, language: string, id: string): string {
  return texts[language]?.tabs?.[id] ?? id
}

export function hint_text(texts: UiTexts, language: string, key: string): string {
  return texts[language]?.hints?.[key] ?? texts.ru?.hints?.[key] ?? key
}

// Puts a value in place of the first "{name}" of a text, literally (no
// replacement patterns are read from the value).
export function fill_placeholder(text: string, name: string, value: string): string {
  return text.replace(`{${name}}`, () => value)
}
