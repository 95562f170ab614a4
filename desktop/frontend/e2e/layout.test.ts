// The frame's texts at every width the window allows, in every language:
// navigation labels are never cut and the version line keeps one line.
import { resolve } from 'node:path'
import { describe, expect, it } from 'vitest'
import { backendTextIn, tabLabel, translate, uiLanguages } from '../src/i18n'
import { shots, useSession } from './support/session'

const session = useSession()

describe('sidebar texts', () => {
  it('fit at every width with labels, in all six languages', async () => {
    const { page } = session.app
    await session.saveSettings({ welcome_seen: true })
    const problems: string[] = []
    for (const language of uiLanguages) {
      await session.saveSettings({ language })
      for (const width of [921, 1000, 1060, 1120, 1121, 1180, 1440]) {
        await page.setViewportSize({ width, height: 900 })
        await session.open()
        await page.locator('.nav-item span').first().waitFor()
        const found = await page.evaluate(() => {
          const out: string[] = []
          for (const span of document.querySelectorAll<HTMLElement>('.nav-item span')) {
            const item = span.closest('.nav-item') as HTMLElement
            if (span.scrollWidth > span.clientWidth + 1 || span.getBoundingClientRect().right > item.getBoundingClientRect().right + 0.5) {
              out.push(`cut: ${span.innerText}`)
            }
            if (span.getBoundingClientRect().left < item.getBoundingClientRect().left - 0.5) out.push(`cut: ${span.innerText}`)
          }
          const version = document.querySelector<HTMLElement>('.version-line')
          if (version) {
            const lineHeight = parseFloat(getComputedStyle(version).lineHeight) || 16
            if (version.getBoundingClientRect().height > lineHeight * 1.5) out.push('version line wraps')
            if (version.scrollWidth > version.clientWidth + 1) out.push(`version line overflows: ${version.innerText}`)
          }
          return out
        })
        for (const problem of found) problems.push(`${language} ${width}px ${problem}`)
      }
    }
    expect(problems).toEqual([])
  })
})

describe('sidebar tooltips', () => {
  // The page's own tooltip stands beside the item under the pointer, inside
  // the window, and leaves the item below it uncovered; at 900 px the
  // sidebar shows icons only and the tooltip is the label's one place.
  it('stand beside their item and never over the next one, in ru, en and fa', async () => {
    const { page } = session.app
    await session.saveSettings({ welcome_seen: true })
    const problems: string[] = []
    for (const language of ['ru', 'en', 'fa']) {
      await session.saveSettings({ language })
      for (const width of [900, 1440]) {
        await page.setViewportSize({ width, height: 900 })
        await session.open()
        const items = page.locator('.nav-item')
        await items.first().waitFor()
        expect(await page.locator('.nav-item[title]').count()).toBe(0)
        for (const index of [0, 3]) {
          await items.nth(index).hover()
          const tip = page.locator('.nav-tip')
          await tip.waitFor()
          const where = `${language} ${width}px item ${index}`
          const label = await items.nth(index).getAttribute('aria-label')
          expect(label, where).toBeTruthy()
          expect(await tip.innerText(), where).toBe(label)
          const [item, next, box] = await Promise.all([items.nth(index).boundingBox(), items.nth(index + 1).boundingBox(), tip.boundingBox()])
          if (!item || !next || !box) throw new Error(`${where}: no box`)
          const overlaps = (a: typeof box, b: typeof box) =>
            a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height
          if (overlaps(box, next)) problems.push(`${where}: covers the next item`)
          if (overlaps(box, item)) problems.push(`${where}: covers its own item`)
          const besideLtr = box.x >= item.x + item.width
          const besideRtl = box.x + box.width <= item.x
          if (language === 'fa' ? !besideRtl : !besideLtr) problems.push(`${where}: not beside the item`)
          if (box.y < item.y - 1 || box.y + box.height > item.y + item.height + 1) problems.push(`${where}: not on the item's row`)
          if (box.x < 0 || box.x + box.width > width) problems.push(`${where}: outside the window`)
          if (index === 3) await page.screenshot({ path: resolve(shots, `sidebar-tip-${language}-${width}.png`) })
          await page.mouse.move(width / 2, 450)
          await tip.waitFor({ state: 'detached' })
        }
      }
    }
    expect(problems).toEqual([])
  })
})

describe('page area', () => {
  // Below 1180 px the top bar takes two lines, and a message adds a line
  // above the page: the page's foot still sits inside the window.
  it('keeps every page inside the window, with a two-line top bar and a message', async () => {
    const { page } = session.app
    await session.saveSettings({ welcome_seen: true, language: 'ru' })
    const problems: string[] = []
    for (const width of [900, 1100, 1440]) {
      await page.setViewportSize({ width, height: 900 })
      await session.open()
      for (let i = 0; i < 9; i++) {
        await page.locator('.nav-item').nth(i).click()
        // A connect with no server fails at once: the back end's error, put
        // up afresh on each page so it outlasts a slow machine, one of two
        // texts in turn so the page's own is waited for (a click would take
        // a message that tells the user what to do away).
        await session.errorOf('connect', { serverId: i % 2 === 0 ? null : 'none-such' })
        const error = String((await session.backEndSnapshot()).last_error)
        await expect.poll(() => page.locator('.toast').innerText()).toBe(backendTextIn('ru', error))
        const found = await page.evaluate(() => {
          const area = document.querySelector<HTMLElement>('.workspace > section[data-page]')
          if (!area) return 'no page area'
          if (!document.querySelector('.toast')) return `${area.dataset.page}: the message went before the check`
          // The page and every panel in it.
          const panels = [area, ...area.querySelectorAll<HTMLElement>('.content-card, .settings-shell-card, .glass')]
          const bottom = Math.max(...panels.map((panel) => panel.getBoundingClientRect().bottom))
          return bottom > window.innerHeight + 0.5 ? `${area.dataset.page} ends at ${Math.round(bottom)}` : ''
        })
        if (found) problems.push(`${width}px ${found}`)
      }
    }
    expect(problems).toEqual([])
  })
})

describe('settings tabs', () => {
  it('are all in sight at the narrowest window', async () => {
    const { page } = session.app
    await session.saveSettings({ welcome_seen: true })
    await page.setViewportSize({ width: 900, height: 700 })
    await session.open()
    await page.locator('.nav-item').nth(8).click()
    const tabs = page.locator('.settings-nav button')
    await expect.poll(() => tabs.count()).toBe(12)
    const pane = await page.locator('.settings-shell-card').boundingBox()
    for (let i = 0; i < 12; i++) {
      const box = await tabs.nth(i).boundingBox()
      expect(box && pane && box.x >= pane.x && box.x + box.width <= pane.x + pane.width, `tab ${i}`).toBe(true)
    }
  })
})

describe('right to left', () => {
  it('keeps outside texts in their own direction and the sidebar border toward the workspace', async () => {
    const branding = {
      title: 'Acme VPN Premium Worldwide Network',
      subtitle: 'Fast servers in forty countries.',
      platforms: { windows: { themePreset: 'provider' } },
      theme: { accent: ['#ff5500', '#00aa88'], background: ['#102030', '#203040'], surface: '#334455' },
    }
    await session.restart({
      'subscription.json': JSON.stringify({ title: 'Acme', premium_features: JSON.stringify(branding) }),
    })
    await session.saveSettings({ welcome_seen: true, language: 'fa' })
    const { page } = session.app
    await page.setViewportSize({ width: 1440, height: 900 })
    await session.open()
    await expect.poll(() => page.locator('main.app-shell').getAttribute('dir')).toBe('rtl')
    await expect.poll(() => page.locator('.brand-title').innerText()).toBe('Acme VPN Premium Worldwide Network')
    // A left-to-right title is laid out left to right (cut at its end) inside the right-to-left frame.
    for (const selector of ['.brand-title', '.brand-sub']) {
      expect(await page.locator(selector).evaluate((el) => getComputedStyle(el).direction), selector).toBe('ltr')
    }
    const border = await page
      .locator('aside.sidebar')
      .evaluate((el) => [getComputedStyle(el).borderLeftWidth, getComputedStyle(el).borderRightWidth])
    expect(border).toEqual(['1px', '0px'])
    // A back-end text in the toast (the support report refused: no
    // subscription address) comes in Persian, laid out right to left.
    await page.locator('.nav-item').nth(7).click()
    await page.locator('.tile-grid button').nth(4).click()
    await expect.poll(() => page.locator('.toast').innerText()).toBe(backendTextIn('fa', 'Сначала добавьте подписку провайдера'))
    expect(await page.locator('.toast').evaluate((el) => getComputedStyle(el).direction)).toBe('rtl')
  })
})

describe('a long server list', () => {
  it('draws the cards in view wherever it is scrolled', async () => {
    const { page } = session.app
    await session.harness.request('add_link', {
      link: 'vless://0b6c1d52-aaaa-4bbb-8ccc-123456789abc@node.example:443?security=tls#Node',
    })
    await session.saveSettings({ welcome_seen: true, fastest_enabled: false })
    await page.setViewportSize({ width: 1440, height: 900 })
    await session.open()
    await page.locator('.nav-item').nth(1).click()
    await expect.poll(() => page.locator('.server-card').count()).toBe(1)
    const base = await session.backEndSnapshot()
    const [one] = base.servers
    const servers = Array.from({ length: 3000 }, (_, i) => ({ ...one, id: `s-${i}`, order: i, name: `Node ${i}` }))
    await page.evaluate(
      (line) => (window as unknown as { __tovraReceive?: (text: string) => void }).__tovraReceive?.(line),
      JSON.stringify({ event: 'snapshot', payload: { ...base, servers } }),
    )
    await expect.poll(() => page.locator('.server-count').innerText()).toBe('3000')
    const list = page.locator('.server-list')
    const inView = async () =>
      list.evaluate((el) => {
        const box = el.getBoundingClientRect()
        return [...el.querySelectorAll<HTMLElement>('.server-card')]
          .filter((card) => {
            const r = card.getBoundingClientRect()
            return r.bottom > box.top + 60 && r.top < box.bottom
          })
          .map((card) => card.querySelector('strong')?.textContent ?? '')
      })
    for (const index of [0, 1500, 2999]) {
      await list.evaluate((el, i) => {
        el.scrollTop = i * 58
      }, index)
      await expect.poll(async () => (await inView()).includes(`Node ${index}`), `Node ${index}`).toBe(true)
    }
    expect(await page.locator('.server-card').count()).toBeLessThan(60)
  })
})

describe('the message line', () => {
  // The back end's longest message, four lines in the narrowest window.
  const LONG_MESSAGE =
    'local proxy opened, but a full HTTPS request through it failed; desktop proxy setting was not changed: ' +
    'www.gstatic.com:443: proxy request failed: TLS handshake failed; error:0A000086:SSL routines::certificate ' +
    'verify failed; changes undone and the previous connection restored'

  // The page is handed the snapshot with the message (none for '') as the
  // back end sends it.
  async function showMessage(text: string): Promise<void> {
    const { page } = session.app
    const base = await session.backEndSnapshot()
    await page.evaluate(
      (line) => (window as unknown as { __tovraReceive?: (text: string) => void }).__tovraReceive?.(line),
      JSON.stringify({ event: 'snapshot', payload: { ...base, last_error: text } }),
    )
    await expect.poll(() => page.locator('.toast').count()).toBe(text ? 1 : 0)
  }

  // The parts inside `selector` (its controls unless told) that the message
  // line covers, and whether the line leaves the window.
  function coveredIn(selector: string, parts = 'button, input, textarea, select'): Promise<string[]> {
    return session.app.page.evaluate(
      ([selector, parts]) => {
        const line = document.querySelector('.toast')?.getBoundingClientRect()
        if (!line) return ['no message line']
        const covered: string[] = []
        if (line.top < 0 || line.bottom > window.innerHeight) covered.push("the window's edge")
        for (const part of document.querySelectorAll<HTMLElement>(`${selector} :is(${parts})`)) {
          const box = part.getBoundingClientRect()
          if (box.width === 0 || box.height === 0) continue
          if (box.bottom > line.top && box.top < line.bottom && box.right > line.left && box.left < line.right) {
            covered.push((part.innerText || part.getAttribute('name') || part.tagName).trim().slice(0, 60))
          }
        }
        return covered
      },
      [selector, parts],
    )
  }

  it('leaves the settings card room to scroll its foot clear of a long message, and moves nothing', async () => {
    const { page } = session.app
    await session.saveSettings({ welcome_seen: true, language: 'ru' })
    const problems: string[] = []
    for (const [width, height] of [[900, 620], [1366, 700]]) {
      await page.setViewportSize({ width, height })
      await session.open()
      await page.locator('.nav-item').nth(8).click()
      const tabs = page.locator('.settings-nav button')
      await expect.poll(() => tabs.count()).toBe(12)
      for (let i = 0; i < 12; i++) {
        await tabs.nth(i).click()
        const where = `${width}x${height} ${await tabs.nth(i).innerText()}`
        // Wherever the card was scrolled, the message leaves its rows where they were.
        const rows = page.locator('.settings-shell-card .settings-row')
        const tops = () => rows.evaluateAll((els) => els.map((el) => Math.round(el.getBoundingClientRect().top)).join(' '))
        const before = await tops()
        await showMessage(LONG_MESSAGE)
        if ((await tops()) !== before) problems.push(`${where}: the rows moved when the message came`)
        // Scrolled to its end, the card's last row stands above the message.
        await page.evaluate(() => {
          for (const el of document.querySelectorAll<HTMLElement>('.settings-shell-card, .settings-pane')) el.scrollTop = el.scrollHeight
        })
        for (const control of await coveredIn('.settings-shell-card')) problems.push(`${where}: covers ${control}`)
        if (width === 900 && i === 10) await page.screenshot({ path: resolve(shots, 'settings-foot-message-ru.png') })
        // Nor when it goes, the card still scrolled to its end.
        const scrolled = await tops()
        await showMessage('')
        if ((await tops()) !== scrolled) problems.push(`${where}: the rows moved when the message went`)
      }
    }
    expect(problems).toEqual([])
  })

  // The questions the page asks over the window, each opened as a user does.
  const questions: { name: string; settings: Record<string, unknown>; open: () => Promise<void> }[] = [
    {
      name: 'report-consent',
      settings: { subscription_url: 'https://sub.example.com/s/token' },
      open: async () => {
        const { page } = session.app
        await page.locator('.nav-item').nth(7).click()
        await page.locator('button', { hasText: translate('ru', 'otpravit_v_tovra') }).click()
      },
    },
    {
      name: 'lan-question',
      settings: { connection_mode: 'proxy', allow_lan: false, socks_auth_required: false },
      open: async () => {
        const { page } = session.app
        await page.locator('.nav-item').nth(8).click()
        await page.locator('.settings-nav button', { hasText: tabLabel('ru', 'lan') }).click()
        await page.locator('.settings-row input[type="checkbox"]').first().click()
      },
    },
  ]

  it('covers neither the heading, the text nor the buttons of an open question', async () => {
    const { page } = session.app
    const problems: string[] = []
    for (const question of questions) {
      await session.saveSettings({ welcome_seen: true, language: 'ru', ...question.settings })
      for (const [width, height] of [[900, 620], [1366, 700]]) {
        await page.setViewportSize({ width, height })
        await session.open()
        await question.open()
        await expect.poll(() => page.locator('.modal-card').count()).toBe(1)
        await showMessage(LONG_MESSAGE)
        for (const part of await coveredIn('.modal-card', '.modal-question, p, dl, label, button, input')) {
          problems.push(`${question.name} ${width}x${height}: covers ${part}`)
        }
        if (width === 900) await page.screenshot({ path: resolve(shots, `${question.name}-message-ru.png`) })
      }
    }
    expect(problems).toEqual([])
  })
})
