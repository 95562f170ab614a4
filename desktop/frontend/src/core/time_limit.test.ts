import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { deferred } from '../test_support/fake_backend'
import { withTimeLimit } from './time_limit'

describe('with_time_limit', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it.each([
    [4500, 'read logs', 'read logs timeout after 5s'],
    [12000, 'scan apps', 'scan apps timeout after 12s'],
    [9000, 'VPN catalog', 'VPN catalog timeout after 9s'],
  ])('after %i ms rejects with the label and the seconds', async (ms, label, text) => {
    const call = deferred()
    let settled = false
    const limited = withTimeLimit(call.promise, ms, label).finally(() => (settled = true))
    const outcome = expect(limited).rejects.toThrow(text)
    await vi.advanceTimersByTimeAsync(ms - 1)
    expect(settled).toBe(false)
    await vi.advanceTimersByTimeAsync(1)
    await outcome
    // The late reply changes nothing.
    call.resolve('late')
    await vi.runAllTimersAsync()
  })

  it('passes the reply or the error through and clears its timer', async () => {
    await expect(withTimeLimit(Promise.resolve(7), 1000, 'x')).resolves.toBe(7)
    await expect(withTimeLimit(Promise.reject(new Error('back end')), 1000, 'x')).rejects.toThrow('back end')
    expect(vi.getTimerCount()).toBe(0)
  })
})
