import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { deferred, type Deferred } from '../test_support/fake_backend'
import { SettingsSaveQueue } from './save_queue'

// A queue whose saves wait until the test answers them.
function manualQueue() {
  const saves: { value: string; reply: Deferred<string> }[] = []
  const shown: string[] = []
  const errors: string[] = []
  const queue = new SettingsSaveQueue<string, string>({
    save: (value) => {
      const reply = deferred<string>()
      saves.push({ value, reply })
      return reply.promise
    },
    onSuccess: (reply, newer) => {
      if (!newer) shown.push(reply)
    },
    onError: (error, newer) => {
      if (!newer) errors.push(String(error))
    },
  })
  return { queue, saves, shown, errors }
}

describe('SettingsSaveQueue', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('coalesces edits 100 ms apart into one save 260 ms after the last', async () => {
    const { queue, saves } = manualQueue()
    for (const value of ['a', 'ab', 'abc']) {
      queue.schedule(value, 260)
      await vi.advanceTimersByTimeAsync(100)
    }
    expect(saves).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(159)
    expect(saves).toHaveLength(0)
    expect(queue.hasPending).toBe(true)
    await vi.advanceTimersByTimeAsync(1)
    expect(saves.map((s) => s.value)).toEqual(['abc'])
    expect(queue.busy).toBe(true)
  })

  it('saves edits 260 ms apart once each, in order, one at a time, showing only the newest reply', async () => {
    const { queue, saves, shown } = manualQueue()
    queue.schedule('first', 260)
    await vi.advanceTimersByTimeAsync(260)
    queue.schedule('second', 260)
    await vi.advanceTimersByTimeAsync(260)
    queue.schedule('third', 260)
    await vi.advanceTimersByTimeAsync(260)
    // The first save is still in flight: the later edits only wait.
    expect(saves.map((s) => s.value)).toEqual(['first'])
    saves[0]?.reply.resolve('reply first')
    await vi.advanceTimersByTimeAsync(0)
    // The newest value is taken at once, without another debounce.
    expect(saves.map((s) => s.value)).toEqual(['first', 'third'])
    saves[1]?.reply.resolve('reply third')
    await vi.advanceTimersByTimeAsync(0)
    expect(shown).toEqual(['reply third'])
    expect(queue.busy).toBe(false)
    expect(queue.hasPending).toBe(false)
  })

  it('drain starts a waiting save at once and reports the last save of the drain', async () => {
    const { queue, saves, errors } = manualQueue()
    queue.schedule('x', 260)
    const result = queue.drain()
    expect(saves.map((s) => s.value)).toEqual(['x'])
    queue.schedule('y', 260)
    saves[0]?.reply.reject('refused x')
    await vi.advanceTimersByTimeAsync(0)
    saves[1]?.reply.reject('refused y')
    await expect(result).resolves.toEqual({ ok: false, error: 'refused y' })
    // A failure with a newer value behind it stays silent.
    expect(errors).toEqual(['refused y'])
    await expect(queue.drain()).resolves.toEqual({ ok: true })
  })
})
