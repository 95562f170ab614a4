// What the user reads and answers, in headless Chromium against the real
// back end: the message line, the user's language, the LAN question, the
// support report's failure, pasting a configuration text, right to left,
// and the first frame.
import { resolve } from 'node:path'
import { describe, expect, it } from 'vitest'
import { backendTextIn, pageLabel, tabLabel, translate } from '../src/i18n'
import { shots, useSession } from './support/session'

const session = useSession()
const { backEndSnapshot, saveSettings, open } = session

const WIREGUARD = [
  '[Interface]',
  'PrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=',
  'Address = 10.0.0.2/32',
  '',
  '[Peer]',
  'PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=',
  'AllowedIPs = 0.0.0.0/0',
  'Endpoint = wg.example:51820',
].join('\n')

async function openFrame(language: string): Promise<void> {
  await saveSettings({ welcome_seen: true, language })
  await open()
  await expect.poll(() => session.app.page.locator('.topbar h1').innerText()).toBe(pageLabel(language, 'home'))
}

async function openPage(language: string, id: string): Promise<void> {
  const { page } = session.app
  await page.locator('.nav-item', { hasText: pageLabel(language, id) }).click()
  await expect.poll(() => page.locator('.topbar h1').innerText()).toBe(pageLabel(language, id))
}

describe('messages and language', () => {
  it('shows a refused import in the user\'s language and in the error colours', async () => {
    const { page } = session.app
    const link = 'vless://not-a-link'
    const said = await session.errorOf('add_link', { link })
    expect(said).not.toBe('')
    for (const language of ['en', 'fa']) {
      const shown = backendTextIn(language, said)
      expect(shown, 'the table knows the import\'s refusal').not.toBe(said)
      await openFrame(language)
      await openPage(language, 'add')
      await page.locator('.add-page input').fill(link)
      await page.locator('.add-page .import-actions button.primary').click()
      await expect.poll(() => page.locator('.toast').innerText()).toBe(shown)
      expect(await page.locator('.toast').getAttribute('class')).toContain('error')
    }
  })

  it('refuses in the back end a LAN listener it cannot open, and the page asks for the password first', async () => {
    const { page } = session.app
    // The back end says why and keeps the switch as it was.
    const refused = await session.errorOf('save_settings', {
      settings: { ...(await backEndSnapshot()).settings, connection_mode: 'proxy', allow_lan: true, socks_auth_required: false },
    })
    expect(refused).toBe('sharing the proxy with the local network requires a username and password')
    expect((await backEndSnapshot()).settings.allow_lan).toBe(false)

    await saveSettings({ connection_mode: 'proxy' })
    await openFrame('en')
    await openPage('en', 'settings')
    await page.locator('.settings-nav button', { hasText: tabLabel('en', 'lan') }).click()
    await page.locator('.settings-row input[type="checkbox"]').click()
    const question = page.locator('.lan-question')
    await expect.poll(() => question.count()).toBe(1)
    expect(await question.innerText()).toContain('0.0.0.0:2081')
    const open = question.locator('button.primary')
    expect(await open.innerText()).toBe(translate('en', 'lan_open_with_password'))
    expect(await open.isDisabled()).toBe(true)
    await question.locator('input[name="lan-username"]').fill('lan-user')
    await question.locator('input[name="lan-password"]').fill('lan-pass-7f3k-x')
    await page.screenshot({ path: resolve(shots, 'lan-question-en.png') })
    await open.click()
    await expect
      .poll(async () => {
        const s = (await backEndSnapshot()).settings
        return [s.allow_lan, s.socks_auth_required, s.socks_username]
      })
      .toEqual([true, true, 'lan-user'])
    expect(await question.count()).toBe(0)
  })

  it('shows a support report that did not go out inside its dialog', async () => {
    const { page } = session.app
    // The panel cannot be reached from the test's namespace.
    await saveSettings({ subscription_url: 'https://sub.example.com/s/token' })
    await openFrame('ru')
    await openPage('ru', 'logs')
    await page.locator('button', { hasText: translate('ru', 'otpravit_v_tovra') }).click()
    const dialog = page.locator('.report-consent')
    await expect.poll(() => dialog.count()).toBe(1)
    await dialog.locator('button.primary').click()
    const failure = dialog.locator('.report-error')
    await expect.poll(() => failure.count(), { timeout: 30_000 }).toBe(1)
    expect(await failure.innerText()).toMatch(/^Не удалось отправить отчет: /)
    await page.screenshot({ path: resolve(shots, 'report-failed-ru.png') })
  })

  it('keeps the line breaks of a configuration text pasted with Ctrl+V', async () => {
    const { page, context } = session.app
    await context.grantPermissions(['clipboard-read', 'clipboard-write'])
    await openFrame('en')
    await openPage('en', 'add')
    await page.evaluate((text) => navigator.clipboard.writeText(text), WIREGUARD)
    await page.locator('.add-page input').focus()
    await page.keyboard.press('Control+V')
    const field = page.locator('.add-page textarea')
    await expect.poll(() => field.count()).toBe(1)
    expect(await field.inputValue()).toBe(WIREGUARD)
    await page.screenshot({ path: resolve(shots, 'pasted-config-en.png') })
  })

  it('says "Start at login" on Linux, and dates the connection history in the user\'s locale', async () => {
    await session.restart({
      'connection-history.json': JSON.stringify([
        { time: '1797414426.334', event: 'connected', server_id: 'a', server_name: 'Alpha', mode: 'proxy' },
      ]),
    })
    const { page } = session.app
    for (const language of ['ru', 'en']) {
      await openFrame(language)
      await openPage(language, 'settings')
      expect(await page.locator('.settings-row').first().innerText()).not.toContain('Windows')
      await expect
        .poll(() => page.locator('.settings-list').innerText())
        .toContain(translate(language, 'zapusk_pri_vhode_v_sistemu'))
      await openPage(language, 'stats')
      const row = page.locator('.history-row')
      await expect.poll(() => row.count()).toBe(1)
      const text = await row.innerText()
      expect(text).not.toContain('1797414426')
      expect(text).toContain('2026')
    }
  })

  it('isolates sizes in Persian and keeps Skip clear of the brand', async () => {
    await session.restart({
      'subscription.json': JSON.stringify({ title: 'Acme', upload: 10737418240, download: 0, total: 10737418240 }),
    })
    const { page } = session.app
    await saveSettings({ language: 'fa', subscription_url: 'https://sub.example.com/s/token' })
    await open()
    // The welcome card: its Skip button stays clear of the brand mark.
    const skip = await page.locator('.welcome-skip').boundingBox()
    const brand = await page.locator('.welcome-brand').boundingBox()
    expect(skip && brand).toBeTruthy()
    const overlaps =
      skip!.x < brand!.x + brand!.width && brand!.x < skip!.x + skip!.width &&
      skip!.y < brand!.y + brand!.height && brand!.y < skip!.y + skip!.height
    expect(overlaps).toBe(false)
    await page.screenshot({ path: resolve(shots, 'welcome-fa.png') })
    await page.locator('.welcome-skip').click()
    await expect.poll(() => page.locator('.traffic-line bdi').count()).toBe(2)
    expect(await page.locator('.traffic-line bdi').allInnerTexts()).toEqual(['10.0 گیگابایت', '10.0 گیگابایت'])
    expect(await page.locator('.traffic-line strong').evaluate((el) => getComputedStyle(el).direction)).toBe('rtl')
    await page.screenshot({ path: resolve(shots, 'home-fa.png') })
  })

  it('keeps the ping meter rising toward the right in Persian', async () => {
    const { page } = session.app
    await session.harness.request('add_link', { link: 'vless://0b6c1d52-aaaa-4bbb-8ccc-123456789abc@alpha.example:443?security=tls#Alpha' })
    await openFrame('fa')
    await openPage('fa', 'servers')
    // Nothing can be measured from here: the page is handed the snapshot as
    // the back end sends it after a good ping.
    const snapshot = await backEndSnapshot()
    snapshot.servers[0]!.ping = 80
    // Handed and measured in one go, before the next poll's reply (without
    // the ping) can take its place.
    const measure = () =>
      page.evaluate(async (line) => {
        window.__tovraReceive?.(line)
        await new Promise((resolve) => requestAnimationFrame(resolve))
        return [...document.querySelectorAll('.server-card .ping-meter i')].map((cell) => {
          const box = cell.getBoundingClientRect()
          return { x: box.x, height: box.height }
        })
      }, JSON.stringify({ event: 'snapshot', payload: snapshot }))
    let boxes: { x: number; height: number }[] = []
    await expect.poll(async () => (boxes = await measure()).length).toBe(4)
    // The shortest bar at the left, each next one taller and further right.
    for (let i = 1; i < boxes.length; i++) {
      expect(boxes[i]!.x, `bar ${i + 1}`).toBeGreaterThan(boxes[i - 1]!.x)
      expect(boxes[i]!.height, `bar ${i + 1}`).toBeGreaterThan(boxes[i - 1]!.height)
    }
    await measure()
    await page.locator('.server-card').first().screenshot({ path: resolve(shots, 'ping-meter-fa.png') })
  })

  // A user's pointer stays where they aimed: a message that comes, or goes
  // on the pointer's press, must not move the page under it, or the click
  // lands on nothing or on another control.
  it('lands a click made right after each kind of message on what it names', async () => {
    const { page } = session.app
    const center = async (selector: string, hasText?: string) => {
      const box = await page.locator(selector, hasText ? { hasText } : undefined).first().boundingBox()
      expect(box, selector).toBeTruthy()
      return { x: box!.x + box!.width / 2, y: box!.y + box!.height / 2 }
    }
    const sentOf = (cmd: string) => session.app.sent.filter((r) => r.cmd === cmd).length
    const address = 'https://sub.example.com/s/token'

    // The welcome card: a failed subscription address, then Skip.
    await saveSettings({ welcome_seen: false, language: 'ru' })
    await open()
    await page.locator('.welcome-card input').fill(address)
    await page.locator('.welcome-card .import-actions button.primary').click()
    await expect.poll(() => page.locator('.welcome-feedback').count(), { timeout: 30_000 }).toBe(1)
    await page.screenshot({ path: resolve(shots, 'click-after-welcome-message-ru.png') })
    const skip = await center('.welcome-skip')
    await page.mouse.click(skip.x, skip.y)
    await expect.poll(() => page.locator('.welcome-card').count()).toBe(0)

    // The Add page: a failed subscription address says so until the user
    // acts; Import pressed again right away imports again.
    await openPage('ru', 'add')
    await page.locator('.add-page input').fill(address)
    await page.locator('.add-page .import-actions button.primary').click()
    await expect.poll(() => page.locator('.toast').count(), { timeout: 30_000 }).toBe(1)
    const fetches = sentOf('fetch_subscription')
    const again = await center('.add-page .import-actions button.primary')
    await page.mouse.click(again.x, again.y)
    await expect.poll(() => sentOf('fetch_subscription')).toBe(fetches + 1)

    // Settings: "Language updated" comes, and the next click on a language
    // chooses that language, not the theme above it.
    await saveSettings({ theme: 'amoled' })
    await openPage('ru', 'settings')
    await page.locator('.settings-nav button', { hasText: tabLabel('ru', 'appearance') }).click()
    // The rows keep their place when the message comes (a language's own
    // captions may wrap the buttons differently, the row's top stays).
    const rowTop = async () => (await page.locator('.choice-group:not(.theme-choice)').boundingBox())?.y
    const before = await rowTop()
    await page.locator('.choice-group:not(.theme-choice) .choice', { hasText: 'English' }).click()
    await expect.poll(() => page.locator('.toast').innerText()).toBe('Language updated')
    expect(await rowTop()).toBe(before)
    await page.screenshot({ path: resolve(shots, 'click-after-language-message-en.png') })
    await page.locator('.choice-group:not(.theme-choice) .choice', { hasText: 'فارسی' }).click()
    await expect.poll(() => page.locator('.toast').innerText()).toBe(translate('fa', 'yazyk_obnovlen'))
    expect(await rowTop()).toBe(before)
    await page.screenshot({ path: resolve(shots, 'click-after-language-message-fa.png') })
    const target = await center('.choice-group:not(.theme-choice) .choice', 'Türkçe')
    await page.mouse.click(target.x, target.y)
    await expect.poll(async () => (await backEndSnapshot()).settings.language).toBe('tr')
    expect((await backEndSnapshot()).settings.theme).toBe('amoled')
    await expect.poll(() => page.locator('.toast').innerText()).toBe(translate('tr', 'yazyk_obnovlen'))
  })

  it('draws a new user\'s first frame with the welcome card already in it', async () => {
    const { page } = session.app
    // Records what the page shows the first time its frame is drawn.
    await page.addInitScript(() => {
      const seen: string[] = []
      ;(window as unknown as { __firstFrame: string[] }).__firstFrame = seen
      const observer = new MutationObserver(() => {
        if (seen.length > 0 || !document.querySelector('.app-shell')) return
        seen.push(document.querySelector('.welcome-card') ? 'welcome' : 'frame-without-welcome')
        observer.disconnect()
      })
      observer.observe(document, { childList: true, subtree: true })
    })
    await open()
    await expect
      .poll(() => page.evaluate(() => (window as unknown as { __firstFrame: string[] }).__firstFrame))
      .toEqual(['welcome'])
  })
})
