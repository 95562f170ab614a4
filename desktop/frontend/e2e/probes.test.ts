// The pings, checks and the upkeep poll from the page against the real back
// end. The back end runs with no route out, so every probe and check fails
// here: what is shown is what the back end itself answers and records.
// Journeys whose command this build does not have yet are skipped, naming it.
import { readFileSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { describe, expect, it } from 'vitest'
import { backendTextIn, pageLabel, translate } from '../src/i18n'
import { shots, useSession } from './support/session'

const session = useSession()
const { backEndSnapshot, saveSettings, open } = session

const LINK_A = 'vless://0b6c1d52-aaaa-4bbb-8ccc-123456789abc@alpha.example:443?security=tls#Alpha%20node'
const LINK_B = 'trojan://s3cret-trojan-pass@beta.example:443?sni=beta.example#Beta%20node'
const ru = (key: string) => translate('ru', key)
// A back-end text as a Russian user reads it.
const inRussian = (text: string) => backendTextIn('ru', text)

async function missing(...cmds: string[]): Promise<string[]> {
  const out: string[] = []
  for (const cmd of cmds) if ((await session.errorOf(cmd)) === `Command ${cmd} not found`) out.push(cmd)
  return out
}

async function openPage(id: string): Promise<void> {
  const { page } = session.app
  await page.locator('.nav-item', { hasText: pageLabel('ru', id) }).click()
  await expect.poll(() => page.locator('.topbar h1').innerText()).toBe(pageLabel('ru', id))
}

// Two servers, TCP pings of one second and none at start, on the servers page.
async function openServersOfTwo(): Promise<void> {
  await session.harness.request('add_link', { link: LINK_A })
  await session.harness.request('add_link', { link: LINK_B })
  await saveSettings({ welcome_seen: true, ping_method: 'tcp', ping_timeout_ms: 1000, ping_on_start: false })
  await open()
  await openPage('servers')
  await expect.poll(() => session.app.page.locator('.server-card').count()).toBe(2)
}

// Every text the toast line showed while the page was open.
async function recordToasts(): Promise<() => Promise<string[]>> {
  const { page } = session.app
  await page.evaluate(() => {
    const seen: string[] = []
    ;(window as unknown as { __toasts: string[] }).__toasts = seen
    new MutationObserver(() => {
      const text = document.querySelector<HTMLElement>('.toast')?.innerText ?? ''
      if (text !== '' && seen[seen.length - 1] !== text) seen.push(text)
    }).observe(document.body, { subtree: true, childList: true, characterData: true })
  })
  return () => page.evaluate(() => (window as unknown as { __toasts: string[] }).__toasts)
}

describe('probes and checks', () => {
  it('"Check all" and a single ping write what the back end measured into the list', async ({ skip }) => {
    const lacking = await missing('ping_all_servers', 'ping_server')
    if (lacking.length > 0) skip(`the back end has no ${lacking.join(', ')} yet`)
    const { page } = session.app
    await openServersOfTwo()

    await page.locator('.orbit-batch').click()
    await expect.poll(() => page.locator('.toast').innerText(), { timeout: 30_000 }).toBe(ru('ping_serverov_zavershen'))
    expect(session.app.sent.filter((r) => r.cmd === 'ping_all_servers')).toEqual([
      { cmd: 'ping_all_servers', args: { reuseCachedGet: false } },
    ])
    // Nothing answers here: both are recorded unreachable, and the cards show it.
    const after = await backEndSnapshot()
    expect(after.servers.map((s) => [s.ping, s.available])).toEqual([
      [9999, false],
      [9999, false],
    ])
    expect(await page.locator('.server-card .ping').allInnerTexts()).toEqual([ru('net_otveta'), ru('net_otveta')])
    // Auto-select says that none answered.
    expect(await page.locator('.orbit-auto small').innerText()).toBe(ru('ni_odin_server_ne_otvetil'))

    // A single ping that fails shows the back end's own text.
    const id = String(after.servers[0]!.id)
    const expected = await session.errorOf('ping_server', { serverId: id })
    expect(expected).not.toBe('')
    await page.locator('.server-card .ping').first().click()
    await expect.poll(() => page.locator('.toast').innerText(), { timeout: 30_000 }).toBe(inRussian(expected))
    expect(session.app.sent.filter((r) => r.cmd === 'ping_server')).toEqual([{ cmd: 'ping_server', args: { serverId: id } }])
  })

  it('shows a server nothing could measure as unmeasured, not as unreachable', async () => {
    // No core in this data folder: the HTTP GET pings (the default method,
    // and the background measurement's) cannot be made at all.
    const { page } = session.app
    await session.harness.request('add_link', { link: LINK_A })
    await session.harness.request('add_link', { link: LINK_B })
    await saveSettings({ welcome_seen: true, ping_on_start: false })
    await open()
    await openPage('servers')
    await expect.poll(() => page.locator('.server-card').count()).toBe(2)
    const log = () => readFileSync(join(session.harness.dataDir, 'logs', 'tovra.log'), 'utf8')
    await expect.poll(log, { timeout: 20_000 }).toContain('fastest sweep start')
    await page.locator('.orbit-batch').click()
    await expect.poll(() => page.locator('.toast').innerText(), { timeout: 30_000 }).toBe(ru('ping_serverov_zavershen'))
    const after = await backEndSnapshot()
    expect(after.servers.map((s) => s.ping ?? null)).toEqual([null, null])
    expect(await page.locator('.server-card .ping').allInnerTexts()).toEqual([ru('ping'), ru('ping')])
    // A single ping says why, and measures nothing either.
    const why = await session.errorOf('ping_server', { serverId: String(after.servers[0]!.id) })
    expect(why).toMatch(/^sing-box not found: /)
    await page.locator('.server-card .ping').first().click()
    await expect.poll(() => page.locator('.toast').innerText(), { timeout: 30_000 }).toBe(inRussian(why))
    expect(await page.locator('.server-card .ping').first().innerText()).toBe(ru('ping'))
    await page.screenshot({ path: resolve(shots, 'unmeasured-servers-ru.png') })
  })

  it('shows a ping the back end pushes through an update of the list', async ({ skip }) => {
    const lacking = await missing('ping_server')
    if (lacking.length > 0) skip(`the back end has no ${lacking.join(', ')} yet`)
    const { page } = session.app
    await openServersOfTwo()
    const shownPing = (card: number) => page.locator('.server-card .ping').nth(card).innerText()
    const unmeasured = await shownPing(1)
    expect(unmeasured).not.toBe(ru('net_otveta'))
    // The test's own requests: their replies come to the test, not the page,
    // which learns the results only from what the back end pushes. The first
    // push after the page asked for the whole snapshot is whole itself.
    const [first, second] = (await backEndSnapshot()).servers.map((s) => String(s.id))
    expect(await session.errorOf('ping_server', { serverId: first })).not.toBe('')
    await expect.poll(() => shownPing(0), { timeout: 10_000 }).toBe(ru('net_otveta'))

    // Per line that reaches the page: its kind, and the second card's ping
    // once the page has drawn what the line changed.
    await page.evaluate(() => {
      const seen: { kind: string; ping: string }[] = []
      ;(window as unknown as { __seen: typeof seen }).__seen = seen
      const receive = window.__tovraReceive
      window.__tovraReceive = (line: string) => {
        receive?.(line)
        const message = JSON.parse(line) as { event?: string }
        void Promise.resolve().then(() => {
          const ping = document.querySelectorAll<HTMLElement>('.server-card .ping')[1]?.innerText ?? ''
          seen.push({ kind: message.event ?? 'reply', ping })
        })
      }
    })
    expect(await session.errorOf('ping_server', { serverId: second })).not.toBe('')
    await expect.poll(() => shownPing(1), { timeout: 10_000 }).toBe(ru('net_otveta'))
    const seen = await page.evaluate(() => (window as unknown as { __seen: { kind: string; ping: string }[] }).__seen)
    expect(seen.find((s) => s.ping !== unmeasured)?.kind).toBe('snapshot_update')
  })

  it('shows the health, address and configuration checks as the back end answers them', async ({ skip }) => {
    const lacking = await missing('connection_health', 'check_ip', 'validate_selected_config')
    if (lacking.length > 0) skip(`the back end has no ${lacking.join(', ')} yet`)
    const { page } = session.app
    await session.harness.request('add_link', { link: LINK_A })
    await saveSettings({ welcome_seen: true })
    await open()

    // Entering the page reads the history, then runs the health check. Its
    // reply is a report, or an error (no core in this test's data folder).
    await openPage('stats')
    const health = await session.harness.request('connection_health').then(
      (reply) => ({ report: reply as Record<string, unknown>, error: '' }),
      (error: Error) => ({ report: null, error: error.message }),
    )
    await expect
      .poll(() => session.app.sent.filter((r) => r.cmd === 'connection_health').length, { timeout: 20_000 })
      .toBe(1)
    const entered = session.app.sent.map((r) => r.cmd).filter((c) => c === 'get_connection_history' || c === 'connection_health')
    expect(entered).toEqual(['get_connection_history', 'connection_health'])
    if (health.report) {
      const report = health.report
      await expect.poll(() => page.locator('.health-card').count(), { timeout: 20_000 }).toBe(1)
      expect(await page.locator('.health-card').getAttribute('class')).toBe(report.ok === true ? 'health-card ok' : 'health-card')
      const line = await page.locator('.health-card p').innerText()
      expect(line).toContain(`${ru('expr_core_label')}: ${ru(report.core_alive === true ? 'expr_running' : 'expr_stopped')}`)
      expect(line).toContain(`${ru('expr_config_label')}: ${ru(report.config_ok === true ? 'expr_config_ok' : 'expr_with_error')}`)
    } else {
      await expect.poll(() => page.locator('.toast').innerText(), { timeout: 20_000 }).toBe(inRussian(health.error))
      expect(await page.locator('.health-card').count()).toBe(0)
    }

    // The address check: offline, every endpoint fails and the toast says so.
    const ipError = await session.errorOf('check_ip')
    expect(ipError).not.toBe('')
    await page.locator('.tile-grid .tile').nth(0).click()
    await expect.poll(() => page.locator('.toast').innerText(), { timeout: 30_000 }).toBe(inRussian(ipError))

    // The configuration check: its verdict line, or the back end's refusal.
    const config = await session.harness.request('validate_selected_config').then(
      (reply) => ({ reply: reply as Record<string, unknown>, error: '' }),
      (error: Error) => ({ reply: null, error: error.message }),
    )
    await page.locator('.tile-grid .tile').nth(1).click()
    if (config.reply) {
      const verdict = `${config.reply.ok === true ? 'OK' : 'ERROR'}: ${String(config.reply.message)}`
      await expect.poll(() => page.locator('pre.config-check').last().innerText(), { timeout: 20_000 }).toBe(verdict)
    } else {
      await expect.poll(() => page.locator('.toast').innerText(), { timeout: 20_000 }).toBe(inRussian(config.error))
    }
  })

  it('polls every five seconds with the statistics, and no command the page calls is missing', async ({ skip }) => {
    const lacking = await missing('ensure_connection', 'refresh_runtime_stats', 'ping_all_servers')
    if (lacking.length > 0) skip(`the back end has no ${lacking.join(', ')} yet`)
    const { page } = session.app
    await session.harness.request('add_link', { link: LINK_A })
    await saveSettings({ welcome_seen: true, ping_on_start: true, ping_method: 'tcp', ping_timeout_ms: 1000 })
    await open()
    const toasts = await recordToasts()
    for (const id of ['servers', 'stats', 'catalog', 'logs', 'home']) await openPage(id)
    // Three poll cycles: a failing poll shows its error on the third.
    await expect
      .poll(() => session.app.sent.filter((r) => r.cmd === 'refresh_runtime_stats').length, { timeout: 25_000, interval: 500 })
      .toBeGreaterThanOrEqual(3)
    const polled = session.app.sent.map((r) => r.cmd).filter((c) => c === 'ensure_connection' || c === 'refresh_runtime_stats')
    expect(polled.slice(0, 6)).toEqual([
      'ensure_connection',
      'refresh_runtime_stats',
      'ensure_connection',
      'refresh_runtime_stats',
      'ensure_connection',
      'refresh_runtime_stats',
    ])
    expect(session.app.sent.some((r) => r.cmd === 'ping_all_servers' && r.args.reuseCachedGet === true)).toBe(true)
    expect((await toasts()).filter((text) => /^Command \S+ not found$/.test(text))).toEqual([])
    // The statistics the page shows are the back end's.
    const stats = (await backEndSnapshot()).stats as Record<string, unknown>
    expect(stats).toHaveProperty('upload_bytes')
    await openPage('stats')
    expect(await page.locator('.stats-grid .stat-tile').nth(10).innerText()).toContain(String(stats.active_connections ?? 0))
  })
})
