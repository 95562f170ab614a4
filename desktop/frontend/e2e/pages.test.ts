// Each page's main journey in headless Chromium against the real back end.
// Journeys whose back-end command this build does not have yet are skipped,
// naming the command.
import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'
import { describe, expect, it } from 'vitest'
import { pageLabel, tabLabel, translate } from '../src/i18n'
import { shots, useSession } from './support/session'

const session = useSession()
const { backEndSnapshot, saveSettings, open } = session

const LINK_A = 'vless://0b6c1d52-aaaa-4bbb-8ccc-123456789abc@alpha.example:443?security=tls#Alpha%20node'
const LINK_B = 'trojan://s3cret-trojan-pass@beta.example:443?sni=beta.example#Beta%20node'

const ru = (key: string) => translate('ru', key)

async function openPage(id: string): Promise<void> {
  const { page } = session.app
  await page.locator('.nav-item', { hasText: pageLabel('ru', id) }).click()
  await expect.poll(() => page.locator('.topbar h1').innerText()).toBe(pageLabel('ru', id))
}

async function openFrame(): Promise<void> {
  await saveSettings({ welcome_seen: true })
  await open()
  await expect.poll(() => session.app.page.locator('.topbar h1').innerText()).toBe(pageLabel('ru', 'home'))
}

async function addLink(link: string): Promise<void> {
  const { page } = session.app
  await openPage('add')
  await page.locator('.add-page input').fill(link)
  await page.locator('.add-page .import-actions button.primary').click()
  await expect.poll(() => page.locator('.topbar h1').innerText()).toBe(pageLabel('ru', 'servers'))
}

// Whether the back end of this build has a command (it answers anything but
// "not found").
async function hasCommand(cmd: string): Promise<boolean> {
  const error = await session.errorOf(cmd)
  return error !== `Command ${cmd} not found`
}

describe('pages', () => {
  it('adds links on the Add page, lists them, searches, and connects from a card', async () => {
    const { page } = session.app
    await saveSettings({ fastest_enabled: false })
    await openFrame()
    // The home page without servers offers the way to the Add page.
    await expect.poll(() => page.locator('.connect-btn').innerText()).toBe(ru('add_subscription'))
    expect(await page.locator('.orbit-empty').count()).toBe(1)
    await addLink(LINK_A)
    await expect.poll(() => page.locator('.server-card').allInnerTexts()).toEqual([expect.stringContaining('Alpha node')])
    // One server: no search box yet.
    expect(await page.locator('.catalog-search').count()).toBe(0)
    await addLink(LINK_B)
    await expect.poll(() => page.locator('.server-card strong').allInnerTexts()).toEqual(['Alpha node', 'Beta node'])
    expect(await page.locator('.server-count').innerText()).toBe('2')

    await page.locator('.catalog-search input').fill('beta')
    await expect.poll(() => page.locator('.server-card strong').allInnerTexts()).toEqual(['Beta node'])
    expect(await page.locator('.orbit-auto').count()).toBe(0)
    await page.locator('.catalog-search input').fill('nothing like it')
    await expect.poll(() => page.locator('.orbit-empty').innerText()).toContain(ru('no_search_matches'))
    await page.locator('.orbit-empty button').click()
    await expect.poll(() => page.locator('.server-card').count()).toBe(2)

    // The home page: the selected (first) server in the headline and a connect button.
    await openPage('home')
    await expect.poll(() => page.locator('.connect-stage h2').innerText()).toBe('Alpha node')
    expect(await page.locator('.connect-btn').innerText()).toBe(ru('expr_connect'))
    expect(await page.locator('.server-card.selected strong').innerText()).toBe('Alpha node')

    // A card connects to its server; here the server's name does not resolve
    // (no route out), so the back end refuses and says why.
    const beta = (await backEndSnapshot()).servers.find((s) => s.name === 'Beta node')
    await page.locator('.server-card', { hasText: 'Beta node' }).locator('.orbit-endpoint').click()
    await expect.poll(() => session.app.sent.filter((r) => r.cmd === 'connect')).toEqual([
      { cmd: 'connect', args: { serverId: beta?.id } },
    ])
    await expect.poll(() => page.locator('.toast').count()).toBe(1)
    await expect.poll(() => page.locator('.orbit-endpoint[disabled]').count()).toBe(0)
    expect((await backEndSnapshot()).connected).toBe(false)
  })

  it('edits the routing: a switch saved, a preset applied, a blank profile import sends nothing', async () => {
    const { page } = session.app
    await saveSettings({ dns_hijack: false, bypass_lan: true })
    await openFrame()
    await openPage('routing')
    const dns = page.locator('.switch-list label', { hasText: ru('perehvat_dns') }).locator('input')
    await expect.poll(() => dns.isChecked()).toBe(false)
    await dns.check()
    await expect.poll(async () => (await backEndSnapshot()).settings.dns_hijack).toBe(true)

    await page.locator('.route-card', { hasText: ru('bez_reklamy') }).click()
    await expect.poll(async () => (await backEndSnapshot()).settings.routing_profile).toBe('ads_block')
    await expect.poll(() => page.locator('.route-card.active strong').innerText()).toBe(ru('bez_reklamy'))
    await expect.poll(() => page.locator('.toast').innerText()).toBe(ru('profil_marshrutizacii_primenen'))

    await page.locator('.backup-tools textarea').fill('   ')
    await page.locator('.backup-tools button', { hasText: ru('importirovat_profil') }).click()
    await page.waitForTimeout(300)
    expect(session.app.sent.filter((r) => r.cmd === 'import_routing_profile_from_json')).toEqual([])
  })

  it('adds an application rule from the scan', async ({ skip }) => {
    if (!(await hasCommand('scan_apps'))) skip('the back end has no scan_apps yet')
    const { page } = session.app
    await openFrame()
    await openPage('apps')
    const rows = page.locator('.app-row')
    await expect.poll(() => rows.count(), { timeout: 15000 }).toBeGreaterThan(0)
    const first = rows.first()
    const path = await first.locator('small').innerText()
    await first.locator('.app-actions button', { hasText: ru('napryamuyu') }).click()
    await expect
      .poll(async () => (await backEndSnapshot()).settings.app_rules)
      .toEqual([expect.objectContaining({ path, mode: 'direct', source: 'desktop-scan' })])
    await first.locator('.app-actions button', { hasText: 'VPN' }).click()
    await expect
      .poll(async () => (await backEndSnapshot()).settings.app_rules)
      .toEqual([expect.objectContaining({ path, mode: 'proxy' })])
  })

  it('reads the logs and clears them after asking', async ({ skip }) => {
    if (!(await hasCommand('read_logs'))) skip('the back end has no read_logs yet')
    const { page } = session.app
    await openFrame()
    await openPage('logs')
    await expect.poll(() => page.locator('.log-text').inputValue()).toContain('--- tovra.log ---')
    const questions: string[] = []
    page.on('dialog', (dialog) => {
      questions.push(dialog.message())
      void dialog.accept()
    })
    await page.locator('.tile-grid button', { hasText: ru('ochistit') }).click()
    await expect.poll(() => page.locator('.toast').innerText()).toBe(ru('logi_ochischeny'))
    expect(questions).toEqual([ru('confirm_clear_logs')])
    expect(await page.locator('.log-text').inputValue()).toBe('')
  })

  it('exports a support bundle that holds none of the secrets in the settings and servers', async ({ skip }) => {
    if (!(await hasCommand('export_support_bundle'))) skip('the back end has no export_support_bundle yet')
    const { page } = session.app
    await saveSettings({
      socks_password: 'lan-pass-7f3k',
      socks_username: 'lan-user-x9',
      subscription_url: 'https://sub.example/s/token-5d7e9a',
    })
    await openFrame()
    await addLink(LINK_A)
    await addLink(LINK_B)
    await openPage('stats')
    await page.locator('.tile-grid button', { hasText: ru('otchet') }).click()
    await expect.poll(() => page.locator('.toast').innerText()).toContain('Отчёт сохранён: ')
    const path = (await page.locator('.toast').innerText()).replace('Отчёт сохранён: ', '')
    const bundle = readFileSync(path, 'utf8')
    expect(bundle).toContain('TOVRA SUPPORT BUNDLE')
    const hwid = (await backEndSnapshot()).hwid as string
    for (const secret of ['lan-pass-7f3k', 'lan-user-x9', 'token-5d7e9a', '0b6c1d52-aaaa-4bbb-8ccc-123456789abc', 's3cret-trojan-pass', hwid]) {
      expect(bundle, secret).not.toContain(secret)
    }
  })

  it('shows the support report as it will go out and sends nothing the user did not agree to', async ({ skip }) => {
    if (!(await hasCommand('prepare_support_report'))) skip('the back end has no prepare_support_report yet')
    const { page } = session.app
    await saveSettings({ subscription_url: 'https://Sub.Example./s/token-5d7e9a', socks_password: 'lan-pass-7f3k' })
    await openFrame()
    await openPage('logs')
    await page.locator('.tile-grid button', { hasText: ru('otpravit_v_tovra') }).click()
    const dialog = page.locator('.report-consent')
    await expect.poll(() => dialog.count()).toBe(1)
    await page.screenshot({ path: resolve(shots, 'report-consent.png') })
    const shown = await dialog.innerText()
    // The fields of the request, with the host of the subscription only.
    expect(shown).toContain('sub.example')
    expect(shown).toContain('Tovra Desktop support report')
    for (const secret of ['token-5d7e9a', 'lan-pass-7f3k']) expect(shown, secret).not.toContain(secret)
    await dialog.locator('button', { hasText: ru('otmena') }).click()
    await expect.poll(() => dialog.count()).toBe(0)
    expect(session.app.sent.filter((r) => r.cmd === 'send_support_report')).toEqual([])
    // Agreed: the draft the user saw goes out (here it cannot leave the machine).
    await page.locator('.tile-grid button', { hasText: ru('otpravit_v_tovra') }).click()
    await expect.poll(() => dialog.count()).toBe(1)
    await dialog.locator('button', { hasText: ru('report_send') }).click()
    await expect.poll(() => session.app.sent.filter((r) => r.cmd === 'send_support_report').length).toBe(1)
    const [prepared] = session.app.sent.filter((r) => r.cmd === 'prepare_support_report')
    expect(prepared?.args).toEqual({ message: 'Tovra Desktop support report' })
    // Its failure is shown in the dialog, which stays for another try.
    await expect.poll(() => dialog.locator('.report-error').innerText(), { timeout: 30000 }).toContain('Не удалось отправить отчет')
  })

  it('changes every kind of setting and the back end keeps it', async () => {
    const { page } = session.app
    await saveSettings({
      socks_auth_required: false,
      allow_lan: false,
      connection_mode: 'proxy',
      socks_username: 'user',
      socks_password: 'pass-7f3k-2x9q',
    })
    await openFrame()
    await openPage('settings')
    const tab = async (id: string) => page.locator('.settings-nav button', { hasText: tabLabel('ru', id) }).click()
    const row = (caption: string) => page.locator('.settings-row', { hasText: caption })
    const saved = async () => (await backEndSnapshot()).settings

    // A check box.
    await tab('general')
    await row(ru('svorachivat_v_trey')).locator('input').setChecked(false)
    await expect.poll(async () => (await saved()).minimize_to_tray).toBe(false)
    // A text box, taken on change.
    await tab('dns')
    const remote = row(ru('udalennyy_dns')).locator('input')
    await remote.fill('https://9.9.9.9/dns-query')
    await remote.press('Enter')
    await expect.poll(async () => (await saved()).remote_dns).toBe('https://9.9.9.9/dns-query')
    // A choice.
    await tab('latency')
    await row(ru('metod')).locator('button', { hasText: 'TCP' }).click()
    await expect.poll(async () => (await saved()).ping_method).toBe('tcp')
    // The day count is clamped.
    await tab('subscriptions')
    const days = row(ru('hint_notify_days_range')).locator('input')
    for (const [typed, kept] of [['45', 30], ['-2', 1], ['0', 3]] as const) {
      await days.fill(typed)
      await days.press('Enter')
      await expect.poll(async () => (await saved()).subscription_expire_days).toBe(kept)
    }
    // A read-only value cannot be edited.
    await tab('advanced')
    expect(await row(ru('port_proksi')).locator('input').count()).toBe(0)
    // The LAN listener asks first, and opens only with its password.
    await tab('lan')
    await row(ru('hint_separate_lan_port')).locator('input').click()
    const question = page.locator('.lan-question')
    await expect.poll(() => question.count()).toBe(1)
    // Both are set already: nothing to fill in.
    expect(await question.locator('input').count()).toBe(0)
    await question.locator('button.primary').click()
    await expect.poll(async () => [(await saved()).allow_lan, (await saved()).socks_auth_required]).toEqual([true, true])
    expect(await question.count()).toBe(0)
    // The tab is kept when the page is left and entered again.
    await openPage('home')
    await openPage('settings')
    expect(await page.locator('.settings-nav button.active').innerText()).toBe(tabLabel('ru', 'lan'))
    // The language: "Language updated" for English.
    await tab('appearance')
    await row(ru('yazyk')).locator('button', { hasText: 'English' }).click()
    await expect.poll(() => page.locator('.toast').innerText()).toBe('Language updated')
    await expect.poll(async () => (await saved()).language).toBe('en')
  })
})
