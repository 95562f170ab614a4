// How fast the interface takes a large server pool: prints figures, asserts
// no speed. Run with "node e2e/run.mjs --bench HARNESS DIST".
//
// In the page (headless Chromium, the built interface, a snapshot from the
// real back end with its one server cloned to 5,000), on the servers page:
// from the event's line reaching the page to the DOM updated ("adopted") and
// to the next frame painted ("painted"), for the first arrival of the list
// and for an update of one server's ping; for the update also its work
// without the wait for that frame: the page's script and the frame's style,
// layout and paint. The lines are the ones the window sends for these
// snapshots one after another (tovra-harness --page-events): a whole
// snapshot first, then updates that carry the changed server.
// In the client core (Node): the same lines taken by the interface state,
// including the sorted and searched list a server view reads.
import { execFileSync } from 'node:child_process'
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import { createInterface } from '../../src/core/interface'
import { fakePlatform } from '../../src/test_support/fake_backend'
import { pageLabel } from '../../src/i18n'
import { harnessPath, useSession } from '../support/session'
import type { Snapshot } from '../support/session'
import type { EventHandler } from '../../src/core/bridge'

const session = useSession()
const POOL = 5000
const LINK = 'vless://0b6c1d52-aaaa-4bbb-8ccc-123456789abc@node.example:443?security=tls#Node'

function pool(base: Snapshot, changedPing: number | null): Snapshot {
  const [one] = base.servers
  const servers = Array.from({ length: POOL }, (_, i) => ({
    ...one,
    id: `bench-${i}`,
    order: i,
    name: `Node ${i}`,
    address: `n${i}.example`,
    ping: i === 1234 ? changedPing : (i * 37) % 900,
  }))
  return { ...base, servers, selected_server_id: 'bench-0' }
}

const eventLine = (snapshot: Snapshot) => JSON.stringify({ event: 'snapshot', payload: snapshot })

// The lines the window sends for `snapshots` pushed in this order.
function windowLines(snapshots: Snapshot[]): string[] {
  const dir = mkdtempSync(join(tmpdir(), 'tovra-bench-'))
  try {
    const files = snapshots.map((snapshot, i) => {
      const file = join(dir, `${i}.json`)
      writeFileSync(file, JSON.stringify(snapshot))
      return file
    })
    const out = execFileSync(harnessPath, ['--page-events', ...files], { maxBuffer: 1 << 30, encoding: 'utf8' })
    return out.split('\n').filter((line) => line !== '')
  } finally {
    rmSync(dir, { recursive: true, force: true })
  }
}

function stats(values: number[]): string {
  const sorted = [...values].sort((a, b) => a - b)
  const median = sorted[Math.floor(sorted.length / 2)]
  return `median ${median.toFixed(1)} ms, max ${sorted[sorted.length - 1].toFixed(1)} ms (${values.length} runs)`
}

describe('speed with 5,000 servers', () => {
  it('prints the time to adopt and paint a large snapshot', async () => {
    const { page } = session.app
    await session.harness.request('add_link', { link: LINK })
    await session.saveSettings({ welcome_seen: true })
    const base = await session.backEndSnapshot()
    const empty = eventLine({ ...base, servers: [] })
    const UPDATES = 21
    const [full, ...oneChanged] = windowLines([
      pool(base, 100),
      ...Array.from({ length: UPDATES }, (_, run) => pool(base, run % 2 === 0 ? 200 : 300)),
    ])
    expect(JSON.parse(full).event).toBe('snapshot')
    for (const line of oneChanged) expect(JSON.parse(line).event).toBe('snapshot_update')

    // Inside the page: the line handed to the bridge as the window hands it.
    const measure = (line: string) =>
      page.evaluate(async (text) => {
        const macrotask = () =>
          new Promise<void>((done) => {
            const channel = new MessageChannel()
            channel.port1.onmessage = () => done()
            channel.port2.postMessage(null)
          })
        const start = performance.now()
        window.__tovraReceive?.(text)
        await macrotask()
        const adopted = performance.now() - start
        // The frame's own work (style, layout, paint) runs after its
        // animation callbacks and before the next task.
        const frameStart = await new Promise<number>((done) => requestAnimationFrame(() => done(performance.now())))
        await macrotask()
        const end = performance.now()
        return { adopted, painted: end - start, work: adopted + (end - frameStart) }
      }, line)

    const first: { adopted: number; painted: number; work: number }[] = []
    for (let run = 0; run < 7; run++) {
      await session.open()
      await expect.poll(() => page.locator('.topbar h1').innerText()).toBe(pageLabel('ru', 'home'))
      await page.locator('.nav-item', { hasText: pageLabel('ru', 'servers') }).click()
      await expect.poll(() => page.locator('.topbar h1').innerText()).toBe(pageLabel('ru', 'servers'))
      await measure(empty)
      first.push(await measure(full))
    }
    // The list draws the cards in view, not all of them.
    const drawn = await page.locator('.server-card').count()
    expect(drawn).toBeGreaterThan(0)
    expect(drawn).toBeLessThan(100)
    // Each update is based on the line before it, the first on the whole one.
    const asked = () => session.app.sent.filter((r) => r.cmd === 'get_snapshot').length
    const askedBefore = asked()
    const changed: { adopted: number; painted: number; work: number }[] = []
    for (const line of oneChanged) changed.push(await measure(line))
    // Every update was applied: none sent the page for a whole snapshot.
    expect(asked()).toBe(askedBefore)
    expect(await page.locator('.server-card').count()).toBe(drawn)
    expect(await page.evaluate(() => document.body.innerText)).toContain('Node 0')

    // The client core on its own, with the list a server view reads.
    const listeners: { event: string; handler: EventHandler }[] = []
    const ui = createInterface({
      bridge: {
        invoke: () => Promise.resolve(JSON.parse(empty).payload),
        listen: (event, handler) => {
          listeners.push({ event, handler })
          return () => undefined
        },
      },
      platform: fakePlatform().platform,
    })
    await ui.start()
    const core = (line: string) => {
      const start = performance.now()
      const message = JSON.parse(line) as { event: string; payload: unknown }
      for (const { event, handler } of listeners) if (event === message.event) handler(message.payload, message)
      const shown = ui.derived.visibleServers.value.length
      return { ms: performance.now() - start, shown }
    }
    const coreFirst: number[] = []
    for (let run = 0; run < 7; run++) {
      core(empty)
      const { ms, shown } = core(full)
      expect(shown).toBe(POOL)
      coreFirst.push(ms)
    }
    const coreChanged: number[] = []
    core(full)
    for (const line of oneChanged) {
      const { ms, shown } = core(line)
      expect(shown).toBe(POOL)
      coreChanged.push(ms)
    }
    expect(ui.store.currentSnapshot.value?.servers[1234]?.ping).toBe(UPDATES % 2 === 1 ? 200 : 300)
    ui.stop()

    const kib = (line: string) => `${Math.round(line.length / 1024)} KiB`
    console.log(
      [
        `servers page, snapshot of ${POOL} servers (${kib(full)} line, ${drawn} cards drawn):`,
        `  first arrival, adopted: ${stats(first.map((r) => r.adopted))}`,
        `  first arrival, painted: ${stats(first.map((r) => r.painted))}   (goal: under 100 ms)`,
        `  one server changed (${kib(oneChanged[0])} update line), adopted: ${stats(changed.map((r) => r.adopted))}`,
        `  one server changed, painted: ${stats(changed.map((r) => r.painted))}   (goal: under 16 ms; includes the wait for the next frame, up to 16.7 ms at 60 Hz)`,
        `  one server changed, work (the page's script, then the frame's style, layout and paint): ${stats(changed.map((r) => r.work))}`,
        `  client core with the sorted list, first arrival: ${stats(coreFirst)}`,
        `  client core with the sorted list, one server changed: ${stats(coreChanged)}`,
      ].join('\n'),
    )
  })
})
