// The interface frame in headless Chromium against the real back end.
import { resolve } from 'node:path'
import { describe, expect, it } from 'vitest'
import { hintText, pageLabel, translate, uiLanguages } from '../src/i18n'
import type { PageId } from '../src/i18n'
import { shots, useSession } from './support/session'

const session = useSession()
const { backEndSnapshot, saveSettings, open } = session

const navLabels = () => session.app.page.locator('.nav-item').allInnerTexts()

// The sidebar's pages, in the order it shows them.
const navPages: readonly PageId[] = ['home', 'servers', 'add', 'routing', 'apps', 'stats', 'catalog', 'logs', 'settings']

describe('interface frame', () => {
  it('greets a first start with no servers, then shows the frame and saves what the user chose', async () => {
    const { page } = session.app
    await open()
    const snap = await backEndSnapshot()
    expect(snap.servers).toEqual([])
    expect(snap.settings.welcome_seen).toBe(false)

    await expect.poll(() => page.locator('#welcome-title').innerText()).toBe(translate('ru', 'dobavit_podpisku_ili_server'))
    await expect(page.getAttribute('.welcome-card', 'role')).resolves.toBe('dialog')
    // Behind the overlay nothing takes clicks or focus.
    expect(await page.locator('aside.sidebar').evaluate((el) => (el as HTMLElement).inert)).toBe(true)
    expect(await page.locator('section.workspace').evaluate((el) => (el as HTMLElement).inert)).toBe(true)
    await expect(page.evaluate(() => document.activeElement?.tagName)).resolves.toBe('INPUT')
    await page.screenshot({ path: resolve(shots, 'welcome-ru.png') })

    await page.keyboard.press('Escape')
    await expect.poll(() => page.locator('.welcome-overlay').count()).toBe(0)
    await expect.poll(async () => (await backEndSnapshot()).settings.welcome_seen).toBe(true)
    expect(await page.locator('aside.sidebar').evaluate((el) => (el as HTMLElement).inert)).toBe(false)

    expect(await navLabels()).toEqual(navPages.map((id) => pageLabel('ru', id)))
    expect(await page.locator('.mini-status').innerText()).toBe(hintText('ru', 'vpnOff'))
    const core = hintText('ru', snap.sing_box_ready ? 'coreReady' : 'coreSetup')
    expect(await page.locator('.version-line').innerText()).toBe(`v0.4.15 · ${core}`)
    expect(await page.title()).toBe('Tovra · Tovra')

    // The mode buttons follow the setting and save it in the back end.
    const tun = page.locator('.seg', { hasText: 'TUN' })
    const proxy = page.locator('.seg', { hasText: translate('ru', 'proksi') })
    await expect.poll(() => tun.getAttribute('class')).toContain('selected')
    await proxy.click()
    await expect.poll(async () => (await backEndSnapshot()).settings.connection_mode).toBe('proxy')
    await expect.poll(() => proxy.getAttribute('class')).toContain('selected')
    expect(await tun.getAttribute('class')).not.toContain('selected')

    // Each page: its label as the heading, one active item, the catalog's subtitle alone.
    for (const id of navPages) {
      await page.locator('.nav-item', { hasText: pageLabel('ru', id) }).click()
      await expect.poll(() => page.locator('.topbar h1').innerText()).toBe(pageLabel('ru', id))
      expect(await page.locator('.nav-item.active').allInnerTexts()).toEqual([pageLabel('ru', id)])
      expect(await page.locator('.topbar p').count()).toBe(id === 'catalog' ? 1 : 0)
    }

    // Dismissed for good: the next start goes straight to the frame.
    await page.reload()
    await expect.poll(() => page.locator('.topbar h1').innerText()).toBe(pageLabel('ru', 'home'))
    expect(await page.locator('.welcome-overlay').count()).toBe(0)
  })

  it('speaks each of the six languages, Persian from right to left', async () => {
    const { page } = session.app
    for (const code of uiLanguages) {
      await saveSettings({ language: code, welcome_seen: true })
      await open()
      await expect.poll(() => page.locator('.topbar h1').innerText()).toBe(pageLabel(code, 'home'))
      const root = page.locator('main.app-shell')
      const rtl = code === 'fa'
      expect(await root.getAttribute('dir')).toBe(rtl ? 'rtl' : 'ltr')
      expect(await root.getAttribute('lang')).toBe(code)
      expect(await page.evaluate(() => document.documentElement.lang)).toBe(code)
      expect(await navLabels()).toEqual(navPages.map((id) => pageLabel(code, id)))
      expect(await page.locator('.mini-status').innerText()).toBe(hintText(code, 'vpnOff'))
      expect(await page.locator('.seg').nth(1).innerText()).toBe(translate(code, 'proksi'))

      // The sidebar stands at the start edge: the right one for Persian.
      const sidebar = await page.locator('aside.sidebar').boundingBox()
      const workspace = await page.locator('section.workspace').boundingBox()
      expect(sidebar && workspace).toBeTruthy()
      if (sidebar && workspace) expect(sidebar.x > workspace.x).toBe(rtl)
      if (code === 'fa' || code === 'zh') await page.screenshot({ path: resolve(shots, `frame-${code}.png`) })
    }
  })

  it('shows the back end’s error text to the user', async () => {
    const { page } = session.app
    await open()
    const input = page.locator('.welcome-card input')
    await expect.poll(() => input.count()).toBe(1)

    // A share link the back end cannot read, and a subscription address on a
    // closed loopback port; the same request straight to the back end gives
    // the text to expect.
    const cases = [
      { text: 'vmess://%%%%', cmd: 'add_link', args: { link: 'vmess://%%%%' } },
      { text: 'https://127.0.0.1:9/sub', cmd: 'fetch_subscription', args: { url: 'https://127.0.0.1:9/sub' } },
    ]
    for (const c of cases) {
      const expected = await session.errorOf(c.cmd, c.args)
      expect(expected, c.text).not.toBe('')
      await input.fill(c.text)
      await input.press('Enter')
      await expect.poll(() => page.locator('.welcome-feedback').innerText()).toBe(expected)
      // The overlay stays, with the text kept for another try.
      expect(await page.locator('.welcome-overlay').count()).toBe(1)
      expect(await input.inputValue()).toBe(c.text)
    }
    expect((await backEndSnapshot()).servers).toEqual([])
    await page.screenshot({ path: resolve(shots, 'welcome-error.png') })
  })

  it('breaks no rule of the security policy on any view of the frame', async () => {
    const { page } = session.app
    await open()
    await expect.poll(() => page.locator('.welcome-overlay').count()).toBe(1)
    await page.locator('.welcome-skip').click()
    await expect.poll(() => page.locator('.welcome-overlay').count()).toBe(0)
    for (const id of navPages) {
      await page.locator('.nav-item').nth(navPages.indexOf(id)).click()
      await expect.poll(() => page.locator('.topbar h1').innerText()).toBe(pageLabel('ru', id))
    }
    // The themes, system light included: the sheet applies without inline style.
    const sidebarColours: Record<string, string> = {
      nova: 'rgb(32, 26, 41)',
      frost: 'rgb(252, 250, 255)',
      amoled: 'rgb(3, 3, 3)',
      graphite: 'rgb(13, 15, 19)',
      system: 'rgb(252, 250, 255)',
    }
    await page.emulateMedia({ colorScheme: 'light' })
    for (const [theme, colour] of Object.entries(sidebarColours)) {
      await saveSettings({ theme })
      await open()
      await expect
        .poll(() => page.locator('aside.sidebar').evaluate((el) => getComputedStyle(el).backgroundColor))
        .toBe(colour)
      if (theme === 'frost') {
        // Let the controls' own hover transitions settle before the picture.
        await page.waitForTimeout(400)
        await page.screenshot({ path: resolve(shots, 'frame-frost.png') })
      }
    }
    expect(await session.app.violations()).toEqual([])
    expect(session.app.refusedRequests).toEqual([])

    // The watch itself works: an inline style attribute is refused and seen.
    await page.evaluate(() => {
      const probe = document.createElement('div')
      probe.setAttribute('style', 'color: red')
      document.body.append(probe)
    })
    await expect.poll(async () => (await session.app.violations()).map((v) => v.directive)).toContain('style-src-attr')

    // A provider's own colours: variables set on the root through the style
    // object, which the policy lets through.
    const branding = {
      title: 'Acme VPN',
      platforms: { windows: { themePreset: 'provider' } },
      theme: { accent: ['#ff5500', '#00aa88'], background: ['#102030', '#203040'], surface: '#334455', radius: 24 },
    }
    await session.restart({
      'subscription.json': JSON.stringify({ title: 'Acme', premium_features: JSON.stringify(branding) }),
    })
    await saveSettings({ welcome_seen: true })
    await open()
    const branded = session.app.page
    await expect
      .poll(() => branded.locator('aside.sidebar').evaluate((el) => getComputedStyle(el).backgroundColor))
      .toBe('rgb(16, 32, 48)')
    expect(await branded.locator('main.app-shell').evaluate((el) => (el as HTMLElement).style.getPropertyValue('--radius'))).toBe('24px')
    expect(await branded.title()).toBe('Acme VPN · Tovra')
    expect(await session.app.violations()).toEqual([])
    expect(session.app.refusedRequests).toEqual([])
  })

  it('fits the frame to the window: sidebar widths, icon-only sidebar and a scrolling low workspace', async () => {
    const { page } = session.app
    await saveSettings({ welcome_seen: true })
    const cases = [
      { width: 1440, height: 900, sidebar: 204, labels: true, scrolls: false },
      { width: 1100, height: 900, sidebar: 180, labels: true, scrolls: false },
      { width: 900, height: 620, sidebar: 64, labels: false, scrolls: true },
      { width: 1280, height: 700, sidebar: 204, labels: true, scrolls: true },
    ]
    for (const c of cases) {
      await page.setViewportSize({ width: c.width, height: c.height })
      await open()
      await expect.poll(() => page.locator('.topbar h1').innerText()).toBe(pageLabel('ru', 'home'))
      const row = `${c.width}x${c.height}`
      expect((await page.locator('aside.sidebar').boundingBox())?.width, row).toBe(c.sidebar)
      expect(await page.locator('.nav-item span').first().isVisible(), row).toBe(c.labels)
      expect(await page.locator('.brand-copy').isVisible(), row).toBe(c.labels)
      const overflow = await page.locator('section.workspace').evaluate((el) => getComputedStyle(el).overflowY)
      expect(overflow, row).toBe(c.scrolls ? 'auto' : 'hidden')
      if (c.width === 900) await page.screenshot({ path: resolve(shots, 'frame-900.png') })
    }
  })
})
