// One test's world: the built interface served as the window serves it, a
// fresh back end and a fresh browser for each test, and the requests a test
// makes of the back end itself.
import { mkdirSync } from 'node:fs'
import { resolve } from 'node:path'
import { afterAll, afterEach, beforeAll, beforeEach, expect } from 'vitest'
import { openApp } from './browser'
import type { AppWindow } from './browser'
import { Harness } from './harness'
import { serveInterface } from './static_server'
import type { StaticServer } from './static_server'

export const harnessPath = process.env.TOVRA_HARNESS_PATH ?? ''
export const distDir = process.env.TOVRA_INTERFACE_DIST ?? resolve(__dirname, '..', '..', 'dist')
export const shots = process.env.TOVRA_E2E_SHOTS ?? resolve(__dirname, '..', '..', 'test-results')

export type Snapshot = {
  sing_box_ready: boolean
  settings: Record<string, unknown>
  servers: Record<string, unknown>[]
  [key: string]: unknown
}

export interface Session {
  readonly server: StaticServer
  readonly harness: Harness
  readonly app: AppWindow
  /** The snapshot straight from the back end. */
  backEndSnapshot(): Promise<Snapshot>
  /** Changes settings in the back end, as another window or an earlier run would. */
  saveSettings(patch: Record<string, unknown>): Promise<void>
  /** Loads the page, checking that it came with the window's policy. */
  open(): Promise<void>
  /** The back end's answer to a request: its error text, or '' when it succeeds. */
  errorOf(cmd: string, args?: Record<string, unknown>): Promise<string>
  /** A new back end on a data folder holding `seed`, and a new browser. */
  restart(seed: Record<string, string>): Promise<void>
}

// Registers the hooks of a test file; the fields are valid inside its tests.
export function useSession(locale?: string): Session {
  let server: StaticServer | undefined
  let harness: Harness | undefined
  let app: AppWindow | undefined
  const need = <T>(value: T | undefined, what: string): T => {
    if (value === undefined) throw new Error(`${what} is only there inside a test`)
    return value
  }

  beforeAll(async () => {
    if (!harnessPath) throw new Error('TOVRA_HARNESS_PATH names no harness (run through e2e/run.mjs)')
    server = await serveInterface(distDir)
    mkdirSync(shots, { recursive: true })
  })
  afterAll(async () => {
    await server?.close()
  })
  async function start(seed: Record<string, string> = {}) {
    harness = new Harness(harnessPath, locale, seed)
    app = await openApp(need(server, 'the server').origin, harness)
  }
  async function stop() {
    await app?.close()
    await harness?.close()
    app = undefined
    harness = undefined
  }
  beforeEach(() => start())
  afterEach(stop)

  const session: Session = {
    get server() {
      return need(server, 'the server')
    },
    get harness() {
      return need(harness, 'the harness')
    },
    get app() {
      return need(app, 'the browser')
    },
    async backEndSnapshot() {
      return (await session.harness.request('get_snapshot')) as Snapshot
    },
    async saveSettings(patch) {
      const snap = await session.backEndSnapshot()
      await session.harness.request('save_settings', { settings: { ...snap.settings, ...patch } })
    },
    async open() {
      const response = await session.app.page.goto(`${session.server.origin}/`)
      expect(response?.headers()['content-security-policy']).toBe(session.server.policy)
    },
    async restart(seed) {
      await stop()
      await start(seed)
    },
    errorOf(cmd, args = {}) {
      return session.harness.request(cmd, args).then(
        () => '',
        (error: Error) => error.message,
      )
    },
  }
  return session
}
