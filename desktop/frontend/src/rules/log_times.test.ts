// The log's Unix times shown in the machine's own time zone.
import { afterEach, describe, expect, it } from 'vitest'
import { localLogTimes } from './format'

// Node reads TZ again whenever it changes.
const env = (globalThis as unknown as { process: { env: Record<string, string | undefined> } }).process.env
const zone = env.TZ

describe('log times', () => {
  afterEach(() => {
    if (zone === undefined) delete env.TZ
    else env.TZ = zone
  })

  it.each([
    ['UTC', '1765962303.125 connect command received', '2025-12-17 09:05:03.125 connect command received'],
    // Half an hour off UTC, and the day turns.
    ['Asia/Tehran', '1766003400.000 a\n1766003401.007 b', '2025-12-18 00:00:00.000 a\n2025-12-18 00:00:01.007 b'],
    // Only a stamp at a line's start; a number inside a line stays.
    ['UTC', 'no stamp 1765962303.125 here\n  1765962303.125 indented', 'no stamp 1765962303.125 here\n  1765962303.125 indented'],
  ])('in %s', (tz, text, shown) => {
    env.TZ = tz
    expect(localLogTimes(text)).toBe(shown)
  })
})
