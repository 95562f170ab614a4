// The window's snapshot events. A whole one ("snapshot") may carry its
// number, "seq"; an update ("snapshot_update") names the event it is based
// on, "base", and carries every field but the servers, and the servers that
// changed: the list cut or grown to "count", with the server at each index
// of "at" replaced by the item beside it. The servers of the last event taken
// are kept; an update is applied only to them, and when it cannot be, a
// whole snapshot is asked for (the window then sends a whole event next).
// Servers an update does not name stay the very same objects, so views of
// the list redraw only what changed.

import { asSnapshot, isPlainObject, type AppSnapshot, type TovraServer } from './types'

export interface ServerChanges {
  count: number
  at: number[]
  items: TovraServer[]
}

function readChanges(value: unknown): ServerChanges | null {
  if (!isPlainObject(value)) return null
  const { count, at, items } = value
  if (!Number.isInteger(count) || (count as number) < 0) return null
  if (!Array.isArray(at) || !Array.isArray(items) || at.length !== items.length) return null
  if (!items.every(isPlainObject)) return null
  return { count: count as number, at: at as number[], items: items as TovraServer[] }
}

// The new list, or null when the changes do not fit the list they are based
// on (an index out of range, a grown list with a gap).
export function applyServerChanges(previous: readonly TovraServer[], changes: ServerChanges): TovraServer[] | null {
  const { count, at, items } = changes
  const next = previous.slice(0, count)
  let grown = count - next.length
  for (const [k, index] of at.entries()) {
    const item = items[k]
    if (item === undefined || !Number.isInteger(index) || index < 0 || index >= count) return null
    if (index >= previous.length && next[index] === undefined) grown--
    next[index] = item
  }
  return grown === 0 ? next : null
}

export interface SnapshotEventDeps {
  adopt(snapshot: AppSnapshot): void
  // Asks for a whole snapshot and adopts the answer.
  requestWhole(): Promise<void>
}

export function createSnapshotEvents(deps: SnapshotEventDeps) {
  let base: { seq: number; servers: TovraServer[] } | null = null
  let asking = false

  function askWhole(): void {
    base = null
    if (asking) return
    asking = true
    deps.requestWhole().finally(() => (asking = false))
  }

  function onSnapshot(payload: unknown, message: Record<string, unknown>): void {
    const snapshot = asSnapshot(payload)
    if (!snapshot) return
    base = typeof message.seq === 'number' ? { seq: message.seq, servers: snapshot.servers } : null
    deps.adopt(snapshot)
  }

  function onUpdate(payload: unknown, message: Record<string, unknown>): void {
    const changes = readChanges(message.servers)
    if (!base || message.base !== base.seq || typeof message.seq !== 'number' || !changes || !isPlainObject(payload)) {
      askWhole()
      return
    }
    const servers = applyServerChanges(base.servers, changes)
    const snapshot = servers ? asSnapshot({ ...payload, servers }) : null
    if (!snapshot) {
      askWhole()
      return
    }
    base = { seq: message.seq, servers: snapshot.servers }
    deps.adopt(snapshot)
  }

  return { onSnapshot, onUpdate }
}
