// The page's end of the bridge to the back end. Each message is one line of
// JSON: a request {"cmd","args","id"} goes out through the transport the shell
// injects; replies {"id","ok"} / {"id","err"} and pushed events
// {"event","payload"} come back through window.__tovraReceive, which this
// client defines. Replies may come in any order and are matched by id.

import { isPlainObject } from './types'

export interface BridgeTransport {
  send(line: string): void
}

declare global {
  interface Window {
    __tovraTransport?: BridgeTransport
    __tovraReceive?: (line: string) => void
  }
}

// `message` is the whole event line as parsed, for events that carry more
// than their payload (the numbers of the window's snapshot events).
export type EventHandler = (payload: unknown, message: Record<string, unknown>) => void

// Texts of failures that happen on the page's side of the bridge.
export const BRIDGE_UNAVAILABLE = 'back end bridge unavailable'
export const BRIDGE_BAD_REPLY = 'bad reply from the back end'

interface PendingCall {
  resolve(value: unknown): void
  reject(error: Error): void
}

export class BridgeClient {
  private nextId = 1
  private readonly pending = new Map<number, PendingCall>()
  private readonly listeners = new Map<string, Set<EventHandler>>()

  // The transport is looked up at each call: the shell's script may be in
  // place only after this client was made.
  constructor(private readonly transport: () => BridgeTransport | undefined) {}

  invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    const transport = this.transport()
    if (!transport) return Promise.reject(new Error(BRIDGE_UNAVAILABLE))
    const id = this.nextId++
    const line = JSON.stringify({ cmd, args, id })
    return new Promise<unknown>((resolve, reject) => {
      this.pending.set(id, { resolve, reject })
      try {
        transport.send(line)
      } catch (error) {
        this.pending.delete(id)
        reject(error instanceof Error ? error : new Error(String(error)))
      }
    })
  }

  // One line from the back end. Lines that are not ours (unknown ids, bad
  // JSON) are dropped: a late reply after a client time limit is one of them.
  receive(line: string): void {
    let message: unknown
    try {
      message = JSON.parse(line)
    } catch {
      return
    }
    if (!isPlainObject(message)) return
    if (typeof message.event === 'string') {
      this.emit(message.event, message.payload, message)
      return
    }
    if (typeof message.id !== 'number') return
    const call = this.pending.get(message.id)
    if (!call) return
    this.pending.delete(message.id)
    if ('err' in message) {
      call.reject(new Error(typeof message.err === 'string' ? message.err : String(message.err)))
    } else if ('ok' in message) {
      call.resolve(message.ok)
    } else {
      call.reject(new Error(BRIDGE_BAD_REPLY))
    }
  }

  listen(event: string, handler: EventHandler): () => void {
    let set = this.listeners.get(event)
    if (!set) {
      set = new Set()
      this.listeners.set(event, set)
    }
    set.add(handler)
    return () => {
      this.listeners.get(event)?.delete(handler)
    }
  }

  get pendingCalls(): number {
    return this.pending.size
  }

  private emit(event: string, payload: unknown, message: Record<string, unknown>): void {
    for (const handler of [...(this.listeners.get(event) ?? [])]) {
      try {
        handler(payload, message)
      } catch (error) {
        // One broken handler must not keep the event from the others.
        console.error(error)
      }
    }
  }
}

// The client of the window the page runs in: defines window.__tovraReceive
// and sends through window.__tovraTransport.
export function installBridge(target: Window = window): BridgeClient {
  const client = new BridgeClient(() => target.__tovraTransport)
  target.__tovraReceive = (line: string) => client.receive(line)
  return client
}
