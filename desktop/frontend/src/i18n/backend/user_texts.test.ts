// The records of the back end's texts against the catalogue the C++ build
// writes whole from the back end's tables: every row that can reach the
// window (reach "user") has a record with all six languages, every record (but
// the interface's own) is of such a row, and each translation keeps the
// pattern's values.
import { describe, expect, it } from 'vitest'
import { loadBackendUserTexts } from '../../test_support/backend_user_texts.js'
import { BACKEND_TEXTS, placeholders, recordText } from '.'
import { BACKEND_TEXT_LANGUAGES } from './record'

const { path, list } = loadBackendUserTexts()

describe('the back end texts and their records', () => {
  it('has the back end list to compare with', () => {
    expect(list, `no list of texts at ${path}: build the C++ tree (or set TOVRA_USER_TEXTS)`).not.toBeNull()
    expect(list?.texts.length ?? 0).toBeGreaterThan(0)
  })

  const userRows = (list?.texts ?? []).filter((t) => t.reach === 'user')
  const exported = new Set(userRows.map((t) => t.pattern))
  const recorded = new Map(BACKEND_TEXTS.map((r) => [r.pattern, r]))

  it('has a record for every row that can reach the window', () => {
    const missing = userRows.filter((t) => !recorded.has(t.pattern)).map((t) => `${t.area} ${t.id}: ${t.pattern}`)
    expect(missing).toEqual([])
  })

  it('has no record of a text the back end does not have, but the interface\'s own', () => {
    const stray = BACKEND_TEXTS.filter((r) => !r.own && !exported.has(r.pattern)).map((r) => r.pattern)
    expect(stray).toEqual([])
    // An own text is not the back end's: marked so it would go unchecked.
    const ownButExported = BACKEND_TEXTS.filter((r) => r.own && exported.has(r.pattern)).map((r) => r.pattern)
    expect(ownButExported).toEqual([])
  })

  it('has one record per pattern', () => {
    const seen = new Set<string>()
    const twice = BACKEND_TEXTS.filter((r) => (seen.has(r.pattern) ? true : (seen.add(r.pattern), false)))
    expect(twice.map((r) => r.pattern)).toEqual([])
  })

  it('has every record in all six languages, each with the pattern\'s values', () => {
    const problems: string[] = []
    for (const record of BACKEND_TEXTS) {
      const wanted = placeholders(record.pattern).sort().join(',')
      for (const name of record.verbatim ?? []) {
        if (!placeholders(record.pattern).includes(name)) problems.push(`${record.pattern}: no value {${name}}`)
      }
      // A text the back end words in Russian needs its English.
      if (/[А-Яа-яЁё]/.test(record.pattern) && record.en === undefined) problems.push(`${record.pattern}: no English`)
      for (const language of BACKEND_TEXT_LANGUAGES) {
        const text = recordText(record, language)
        if (!text || !text.trim()) {
          problems.push(`${record.pattern}: no ${language} text`)
          continue
        }
        const got = placeholders(text).sort().join(',')
        if (got !== wanted) problems.push(`${record.pattern}: ${language} has {${got}} for {${wanted}}`)
      }
    }
    expect(problems).toEqual([])
  })
})
