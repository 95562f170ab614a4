// The real back end for a test: tovra-harness on a fresh data folder, with
// its own configuration folder and locale, driven line by line, its events
// as the window sends them. It runs in a
// network namespace of its own with no route out: what the page asks of the
// network (the catalog, a subscription) fails on this machine and leaves it
// never.
import { spawn } from 'node:child_process'
import type { ChildProcessWithoutNullStreams } from 'node:child_process'
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { createInterface } from 'node:readline'

type Waiter = { resolve(value: unknown): void; reject(error: Error): void }

export class Harness {
  readonly root: string
  readonly dataDir: string
  private readonly child: ChildProcessWithoutNullStreams
  private readonly waiters = new Map<string, Waiter>()
  private readonly listeners = new Set<(line: string) => void>()
  private readonly exited: Promise<number | null>
  private stderr = ''
  private nextId = 1

  // `seed`: files put into the data folder before the back end starts, as an
  // earlier run would have left them.
  constructor(harnessPath: string, locale = 'ru_RU.UTF-8', seed: Record<string, string> = {}) {
    this.root = mkdtempSync(join(tmpdir(), 'tovra-e2e-'))
    this.dataDir = join(this.root, 'data')
    mkdirSync(this.dataDir)
    for (const [name, text] of Object.entries(seed)) writeFileSync(join(this.dataDir, name), text)
    const env = {
      PATH: process.env.PATH ?? '/usr/bin:/bin',
      HOME: this.root,
      XDG_CONFIG_HOME: join(this.root, 'config'),
      LANG: locale,
      // A sanitizer build of the harness keeps the run's settings.
      ...(process.env.ASAN_OPTIONS ? { ASAN_OPTIONS: process.env.ASAN_OPTIONS } : {}),
      ...(process.env.UBSAN_OPTIONS ? { UBSAN_OPTIONS: process.env.UBSAN_OPTIONS } : {}),
    }
    // Events go out as the window sends them to its page: numbered whole
    // snapshots and updates of the line before.
    this.child = spawn('unshare', ['--net', '--', harnessPath, '--window-events', this.dataDir], {
      env,
      stdio: ['pipe', 'pipe', 'pipe'],
    })
    this.child.stderr.setEncoding('utf8').on('data', (chunk: string) => (this.stderr += chunk))
    this.exited = new Promise((resolve) => this.child.on('exit', (code) => resolve(code)))
    const lines = createInterface({ input: this.child.stdout })
    lines.on('line', (line) => this.dispatch(line))
  }

  /** Every output line the test itself did not ask for: page replies and events. */
  onLine(listener: (line: string) => void): () => void {
    this.listeners.add(listener)
    return () => this.listeners.delete(listener)
  }

  /** Passes a request line from the page through unchanged. */
  write(line: string): void {
    if (line.includes('\n')) throw new Error('a bridge message is one line')
    this.child.stdin.write(`${line}\n`)
  }

  /** A request of the test's own, told apart by its string id. */
  request(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    const id = `test-${this.nextId++}`
    return new Promise((resolve, reject) => {
      this.waiters.set(id, { resolve, reject })
      this.write(JSON.stringify({ cmd, args, id }))
    })
  }

  async close(): Promise<void> {
    this.child.stdin.end()
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 10_000)
    const code = await this.exited
    clearTimeout(timer)
    rmSync(this.root, { recursive: true, force: true })
    if (code !== 0) throw new Error(`tovra-harness exited with ${code}: ${this.stderr}`)
  }

  private dispatch(line: string) {
    let id: unknown
    try {
      id = (JSON.parse(line) as { id?: unknown }).id
    } catch {
      id = undefined
    }
    const waiter = typeof id === 'string' ? this.waiters.get(id) : undefined
    if (waiter && typeof id === 'string') {
      this.waiters.delete(id)
      const reply = JSON.parse(line) as { ok?: unknown; err?: string }
      if ('err' in reply) waiter.reject(new Error(reply.err))
      else waiter.resolve(reply.ok)
      return
    }
    for (const listener of this.listeners) listener(line)
  }
}
