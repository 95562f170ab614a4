// Small language tables for the tests, looked up the way the interface's
// tables are: the language, then Russian, then the key.

import type { TextLookup } from '../rules/language'

type Tables = Record<string, { strings?: Record<string, string>; hints?: Record<string, string> }>

export function tableLookup(tables: Tables): TextLookup {
  return {
    translate: (language, key) => tables[language]?.strings?.[key] ?? tables.ru?.strings?.[key] ?? key,
    pageLabel: (_language, id) => id,
    tabLabel: (_language, id) => id,
    hintText: (language, key) => tables[language]?.hints?.[key] ?? tables.ru?.hints?.[key] ?? key,
  }
}
