// A stand-in for the back end behind the bridge, for the interface's unit
// tests: records every call and answers from per-command handlers.

import type { AppSnapshot, TovraServer } from '../core/types'
import type { InterfacePlatform } from '../core/platform'
import type { EventHandler } from '../core/bridge'

export type Handler = (args: Record<string, unknown>) => unknown

export interface Deferred<T> {
  promise: Promise<T>
  resolve(value: T): void
  reject(error: unknown): void
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void
  let reject!: (error: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

export class FakeBackend {
  readonly calls: { cmd: string; args: Record<string, unknown> }[] = []
  private readonly handlers = new Map<string, Handler>()
  private readonly listeners = new Map<string, Set<EventHandler>>()

  on(cmd: string, handler: Handler): this {
    this.handlers.set(cmd, handler)
    return this
  }

  invoke = (cmd: string, args: Record<string, unknown> = {}): Promise<unknown> => {
    this.calls.push({ cmd, args: structuredClone(args) })
    const handler = this.handlers.get(cmd)
    if (!handler) return Promise.reject(new Error(`Command ${cmd} not found`))
    try {
      return Promise.resolve(handler(args))
    } catch (error) {
      return Promise.reject(error)
    }
  }

  listen = (event: string, handler: EventHandler): (() => void) => {
    let set = this.listeners.get(event)
    if (!set) this.listeners.set(event, (set = new Set()))
    set.add(handler)
    return () => set.delete(handler)
  }

  // `message`: the rest of the event line, as the window's snapshot events
  // carry their numbers beside the payload.
  emit(event: string, payload: unknown, message: Record<string, unknown> = {}): void {
    for (const handler of this.listeners.get(event) ?? []) handler(payload, { ...message, event, payload })
  }

  names(): string[] {
    return this.calls.map((call) => call.cmd)
  }

  // Forgets the calls so far (those of the start sequence, for example).
  forget(): void {
    this.calls.length = 0
  }

  of(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((call) => call.cmd === cmd).map((call) => call.args)
  }
}

export function server(id: string, fields: Partial<TovraServer> = {}): TovraServer {
  return { id, order: 0, name: id, protocol: 'vless', address: `${id}.example`, country_code: 'VPN', ping: null, ...fields }
}

export function makeSnapshot(fields: Partial<AppSnapshot> = {}, settings: Record<string, unknown> = {}): AppSnapshot {
  return {
    version: '0.4.15',
    admin: false,
    connected: false,
    connecting: false,
    selected_server_id: null,
    active_server_id: null,
    servers: [],
    subscription: {},
    stats: {},
    last_error: null,
    system_locale: 'ru-RU',
    ...fields,
    settings: {
      connection_mode: 'proxy',
      language: 'system',
      theme: 'nova',
      fastest_enabled: false,
      welcome_seen: true,
      proxy_port: 2080,
      tun_mtu: 9000,
      ...fields.settings,
      ...settings,
    },
  }
}

// A platform whose every outside effect is recorded.
export function fakePlatform(overrides: Partial<InterfacePlatform> = {}) {
  const record = { titles: [] as string[], languages: [] as string[], confirms: [] as string[] }
  const platform: InterfacePlatform = {
    viewLanguage: () => 'en-US',
    systemName: () => 'Win32',
    confirm: (text) => {
      record.confirms.push(text)
      return true
    },
    readClipboard: () => Promise.resolve(''),
    writeClipboard: () => Promise.resolve(),
    watchLightScheme: () => () => undefined,
    now: () => Date.now(),
    setDocumentTitle: (title) => record.titles.push(title),
    setDocumentLanguage: (language) => record.languages.push(language),
    onBeforeUnload: () => () => undefined,
    onUserAction: () => () => undefined,
    assetAddress: (path) => `asset://localhost/${encodeURIComponent(path)}`,
    ...overrides,
  }
  return { platform, record }
}
