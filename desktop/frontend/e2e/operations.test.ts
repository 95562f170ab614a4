// The interface's operations in headless Chromium against the real back end:
// adding a link, the settings save queue, a refused save, a save made beside
// another client's, and the error of a command the back end does not have.
import { mkdirSync, readFileSync, rmSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import { backendTextIn, pageLabel, translate } from '../src/i18n'
import { useSession } from './support/session'

const session = useSession()
const { backEndSnapshot, saveSettings, open } = session

const LINK = 'vless://0b6c1d52-aaaa-4bbb-8ccc-123456789abc@node.example:443?security=tls#Local%20node'

const modeButton = (mode: 'tun' | 'proxy') =>
  session.app.page.locator('.seg', { hasText: mode === 'tun' ? 'TUN' : translate('ru', 'proksi') })

async function selectedMode(): Promise<string> {
  const tun = (await modeButton('tun').getAttribute('class')) ?? ''
  const proxy = (await modeButton('proxy').getAttribute('class')) ?? ''
  return `${tun.includes('selected') ? 'tun' : ''}${proxy.includes('selected') ? 'proxy' : ''}`
}

// What the back end itself received: the mode of each save, from its log.
function savedModes(): string[] {
  let log = ''
  try {
    log = readFileSync(join(session.harness.dataDir, 'logs', 'tovra.log'), 'utf8')
  } catch {
    return []
  }
  return [...log.matchAll(/save_settings start .*?\bmode=(\S+)/g)].map((m) => m[1])
}

async function openFrame(): Promise<void> {
  await saveSettings({ welcome_seen: true })
  await open()
  await expect.poll(() => session.app.page.locator('.topbar h1').innerText()).toBe(pageLabel('ru', 'home'))
  await expect.poll(selectedMode).toBe('tun')
}

describe('operations', () => {
  it('adds a share link pasted into the welcome overlay', async () => {
    const { page, context } = session.app
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: session.server.origin })
    await open()
    const input = page.locator('.welcome-card input')
    await expect.poll(() => input.count()).toBe(1)

    await page.evaluate((text) => navigator.clipboard.writeText(`  ${text}\n`), LINK)
    await page.locator('.welcome-card .import-actions button.secondary').click()
    await expect.poll(() => input.inputValue()).toBe(LINK)
    await page.locator('.welcome-card .import-actions button.primary').click()

    await expect.poll(async () => (await backEndSnapshot()).servers.length).toBe(1)
    const [added] = (await backEndSnapshot()).servers
    expect(added).toMatchObject({ name: 'Local node', protocol: 'vless', address: 'node.example', port: 443 })
    expect(session.app.sent.filter((r) => r.cmd === 'add_link')).toEqual([{ cmd: 'add_link', args: { link: LINK } }])

    // The overlay goes for good and the servers page opens with the message.
    await expect.poll(() => page.locator('.welcome-overlay').count()).toBe(0)
    await expect.poll(() => page.locator('.topbar h1').innerText()).toBe(pageLabel('ru', 'servers'))
    expect(await page.locator('.toast').innerText()).toBe(translate('ru', 'server_dobavlen'))
    await expect.poll(async () => (await backEndSnapshot()).settings.welcome_seen).toBe(true)
  })

  it('saves a burst of edits once with the last value, and spaced edits each in order', async () => {
    const { page } = session.app
    await openFrame()
    const cases = [
      { gap: 40, clicks: ['proxy', 'tun', 'proxy'] as const, saves: ['proxy'] },
      { gap: 700, clicks: ['tun', 'proxy'] as const, saves: ['tun', 'proxy'] },
    ]
    const proxyLabel = translate('ru', 'proksi')
    for (const c of cases) {
      const before = savedModes().length
      // The clicks and their gaps run in the page, on the clock of the save
      // queue's own timer, so a loaded machine cannot stretch a short gap
      // past the debounce.
      const shown = await page.evaluate(
        async ({ clicks, gap, proxyLabel }) => {
          const button = (mode: string) =>
            [...document.querySelectorAll<HTMLElement>('.seg')].find((b) =>
              mode === 'tun' ? b.innerText.includes('TUN') : b.innerText.includes(proxyLabel),
            )!
          const seen: string[] = []
          for (const [i, mode] of clicks.entries()) {
            if (i > 0) await new Promise((resolve) => setTimeout(resolve, gap))
            button(mode).click()
            // The view updates before a timer due now runs.
            await new Promise((resolve) => setTimeout(resolve, 0))
            seen.push(['tun', 'proxy'].filter((m) => button(m).classList.contains('selected')).join(''))
          }
          return seen
        },
        { clicks: [...c.clicks], gap: c.gap, proxyLabel },
      )
      // Each edit shows at once, before any save.
      expect(shown, `gap ${c.gap}`).toEqual([...c.clicks])
      await expect.poll(() => savedModes().slice(before), `gap ${c.gap}`).toEqual(c.saves)
      // Nothing more follows.
      await page.waitForTimeout(600)
      expect(savedModes().slice(before), `gap ${c.gap}`).toEqual(c.saves)
      expect((await backEndSnapshot()).settings.connection_mode).toBe(c.saves.at(-1))
      expect(await selectedMode()).toBe(c.saves.at(-1))
    }
  })

  it('puts a field back and shows the text when the back end refuses the save', async () => {
    const { page } = session.app
    await openFrame()
    // The settings file cannot be replaced while a folder stands in its place.
    const settingsFile = join(session.harness.dataDir, 'settings.json')
    rmSync(settingsFile)
    mkdirSync(join(settingsFile, 'blocked'), { recursive: true })
    const snap = await backEndSnapshot()
    const expected = await session.errorOf('save_settings', { settings: { ...snap.settings, connection_mode: 'proxy' } })
    expect(expected).not.toBe('')

    await modeButton('proxy').click()
    // In the user's language, part by part.
    await expect.poll(() => page.locator('.toast').innerText()).toBe(backendTextIn('ru', expected))
    expect(await selectedMode()).toBe('tun')
    expect((await backEndSnapshot()).settings.connection_mode).toBe('tun')

    // Once the file can be written, the same edit is saved.
    rmSync(settingsFile, { recursive: true })
    await modeButton('proxy').click()
    await expect.poll(async () => (await backEndSnapshot()).settings.connection_mode).toBe('proxy')
    expect(await selectedMode()).toBe('proxy')
  })

  it('keeps what another client saved while the page still showed the settings before it', async () => {
    await openFrame()
    // Just after one of the page's polls has been answered, so that none
    // shows the page the other client's save before its own goes out.
    const polls = () => session.app.sent.filter((r) => r.cmd === 'refresh_runtime_stats').length
    const before = polls()
    await expect.poll(polls, { timeout: 15_000 }).toBeGreaterThan(before)
    await session.app.page.waitForTimeout(500)
    const shown = (await backEndSnapshot()).settings_version
    expect(typeof shown).toBe('number')

    // Another client writes a whole record; then the user switches the mode.
    await saveSettings({ theme: 'frost' })
    await modeButton('proxy').click()
    await expect.poll(async () => (await backEndSnapshot()).settings.connection_mode).toBe('proxy')
    expect((await backEndSnapshot()).settings.theme).toBe('frost')
    const saves = session.app.sent.filter((r) => r.cmd === 'save_settings')
    expect(saves).toEqual([{ cmd: 'save_settings', args: { settings: { connection_mode: 'proxy' }, settingsVersion: shown } }])
  })

  // Commands the interface calls that the back end has no body for yet: the
  // user sees the back end's text and the frame goes on working.
  // Once the back end has them all, the journeys of probes.test.ts show
  // that none of them is missing.
  it('shows the error of a command the back end lacks and goes on working', async ({ skip }) => {
    const { page } = session.app
    const all = [
      { name: 'ping on start', cmd: 'ping_all_servers', settings: { ping_on_start: true } },
    ]
    const cases = []
    for (const c of all) if ((await session.errorOf(c.cmd)) === `Command ${c.cmd} not found`) cases.push(c)
    if (cases.length === 0) skip('the back end has every command the page calls at start and in the poll')
    await session.harness.request('add_link', { link: LINK })
    for (const c of cases) {
      const expected = await session.errorOf(c.cmd)
      expect(expected, c.name).toMatch(new RegExp(`\\b${c.cmd}\\b`))
      await saveSettings({ welcome_seen: true, ping_on_start: false, ...c.settings })
      await open()
      await expect.poll(() => page.locator('.toast').innerText(), { timeout: 30_000 }).toBe(expected)
      expect(session.app.sent.some((r) => r.cmd === c.cmd), c.name).toBe(true)

      const mode = (await selectedMode()) === 'tun' ? 'proxy' : 'tun'
      await modeButton(mode).click()
      await expect.poll(async () => (await backEndSnapshot()).settings.connection_mode, c.name).toBe(mode)
      await page.locator('.nav-item', { hasText: pageLabel('ru', 'settings') }).click()
      await expect.poll(() => page.locator('.topbar h1').innerText()).toBe(pageLabel('ru', 'settings'))
    }
  })
})
