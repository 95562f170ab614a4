// The catalogue holds every library's table, also those the export tool may
// not include and reads from the files their own tools wrote: a table left
// out would leave its user rows unchecked by user_texts.test.ts.
import { describe, expect, it } from 'vitest'
import { loadBackendUserTexts } from '../../test_support/backend_user_texts.js'

const { list } = loadBackendUserTexts()

describe('the back end catalogue', () => {
  it('holds the rows of the AmneziaWG helper, written by its own build', () => {
    const rows = (list?.texts ?? []).filter((t) => t.area === 'awg-service')
    expect(rows.map((t) => t.id)).toContain('kTunnelNameInvalid')
    for (const row of rows) expect(['user', 'log']).toContain(row.reach)
  })
})
