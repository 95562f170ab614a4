import type { ru } from './ru'

export type StringKey = keyof typeof ru.strings
export type PageId = keyof typeof ru.pages
export type TabId = keyof typeof ru.tabs
export type HintKey = keyof typeof ru.hints

// One language: the same four tables as the Russian one, key for key.
export interface LanguageTable {
  strings: Record<StringKey, string>
  pages: Record<PageId, string>
  tabs: Record<TabId, string>
  hints: Record<HintKey, string>
}
