import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { FakeBackend, makeSnapshot, server } from '../test_support/fake_backend'
import { settle, startedInterface } from '../test_support/interface'
import { applyServerChanges } from './snapshot_events'
import type { AppSnapshot } from './types'

const [a, b, c] = [server('a', { order: 0 }), server('b', { order: 1 }), server('c', { order: 2 })]
const b2 = server('b', { order: 1, ping: 42 })
const d = server('d', { order: 3 })

describe('applying server changes', () => {
  it.each([
    { name: 'one replaced', count: 3, at: [1], items: [b2], want: [a, b2, c] },
    { name: 'grown', count: 4, at: [3], items: [d], want: [a, b, c, d] },
    { name: 'cut', count: 2, at: [], items: [], want: [a, b] },
    { name: 'nothing changed', count: 3, at: [], items: [], want: [a, b, c] },
    { name: 'an index past the count', count: 3, at: [3], items: [d], want: null },
    { name: 'a grown list with a gap', count: 5, at: [4], items: [d], want: null },
    { name: 'a grown list filled twice at one index', count: 5, at: [3, 3], items: [d, d], want: null },
    { name: 'a negative index', count: 3, at: [-1], items: [d], want: null },
  ])('$name', ({ count, at, items, want }) => {
    const next = applyServerChanges([a, b, c], { count, at, items })
    if (want === null) {
      expect(next).toBeNull()
      return
    }
    expect(next).toEqual(want)
    // The servers not named are the same objects as before.
    next?.forEach((s, i) => {
      if (!at.includes(i)) expect(s).toBe([a, b, c][i])
    })
  })
})

function whole(seq: number, snapshot: AppSnapshot) {
  return [snapshot, { seq }] as const
}

function update(seq: number, base: number, snapshot: AppSnapshot, count: number, at: number[]) {
  const { servers, ...fields } = structuredClone(snapshot)
  return [fields, { seq, base, servers: { count, at, items: at.map((i) => servers[i]) } }] as const
}

describe('the window snapshot events', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('applies an update to the event it is based on, keeping the unchanged servers', async () => {
    const backend = new FakeBackend()
    const first = makeSnapshot({ servers: [a, b, c] })
    const { ui } = await startedInterface(backend, first)
    backend.emit('snapshot', ...whole(1, structuredClone(first)))
    const before = ui.store.currentSnapshot.value?.servers ?? []
    const sortedBefore = ui.derived.visibleServers.value

    backend.emit('snapshot_update', ...update(2, 1, makeSnapshot({ servers: [a, b2, c], connected: true }), 3, [1]))
    const shown = ui.store.currentSnapshot.value
    expect(shown?.connected).toBe(true)
    expect(shown?.servers).toEqual([a, b2, c])
    expect(shown?.servers[0]).toBe(before[0])
    expect(shown?.servers[2]).toBe(before[2])
    expect(ui.derived.visibleServers.value[0]).toBe(sortedBefore[0])

    // Updates chain: the next one is based on the one just taken.
    backend.emit('snapshot_update', ...update(3, 2, makeSnapshot({ servers: [a, b2, c, d] }), 4, [3]))
    expect(ui.store.currentSnapshot.value?.servers).toEqual([a, b2, c, d])
    expect(backend.names().filter((n) => n === 'get_snapshot')).toHaveLength(1)
    ui.stop()
  })

  it('asks once for a whole snapshot when it does not hold the base', async () => {
    const backend = new FakeBackend()
    const first = makeSnapshot({ servers: [a, b, c] })
    const fresh = makeSnapshot({ servers: [a, b2], last_error: 'fresh' })
    const { ui } = await startedInterface(backend, first)
    backend.on('get_snapshot', () => structuredClone(fresh))
    backend.emit('snapshot', ...whole(7, structuredClone(first)))

    // Based on an event this page never took (it missed one), twice before
    // the answer: one request, and the update is not applied.
    backend.emit('snapshot_update', ...update(9, 8, makeSnapshot({ servers: [a, b, d] }), 3, [2]))
    backend.emit('snapshot_update', ...update(10, 9, makeSnapshot({ servers: [a, b, c] }), 3, [2]))
    expect(ui.store.currentSnapshot.value?.servers).toEqual([a, b, c])
    await settle(0)
    expect(backend.names().filter((n) => n === 'get_snapshot')).toHaveLength(2)
    expect(ui.store.currentSnapshot.value?.servers).toEqual([a, b2])

    // A whole event without a number (not the window's) is adopted but is
    // no base for an update.
    backend.emit('snapshot', makeSnapshot({ servers: [c] }))
    expect(ui.store.currentSnapshot.value?.servers).toEqual([c])
    backend.emit('snapshot_update', ...update(11, 10, makeSnapshot({ servers: [d] }), 1, [0]))
    await settle(0)
    expect(backend.names().filter((n) => n === 'get_snapshot')).toHaveLength(3)
    ui.stop()
  })
})
