// What the window says this build connects, against the real back end: the
// Add page lists the formats of the programs the back end found, and a
// selected server whose program was not found says so beside the Connect
// button, in the user's language, before Connect is pressed.
import { chmodSync, copyFileSync, mkdirSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { describe, expect, it } from 'vitest'
import { pageLabel, translate } from '../src/i18n'
import { fillText } from '../src/rules/language'
import { connectableFormats } from '../src/rules/connect_formats'
import { shots, useSession } from './support/session'

const session = useSession()

async function openFrame(language: string): Promise<void> {
  await session.saveSettings({ welcome_seen: true, language })
  await session.open()
  await expect.poll(() => session.app.page.locator('.topbar h1').innerText()).toBe(pageLabel(language, 'home'))
}

// A server of each engine, with the program it needs beside sing-box.
const SERVERS = [
  {
    needs: 'Xray',
    link: 'vless://0b6c1d52-aaaa-4bbb-8ccc-123456789abc@alpha.example:443?security=tls&sni=alpha.example&type=xhttp&path=%2F#XHTTP',
  },
  { needs: 'Hysteria', link: 'hysteria2://secret@beta.example:443?sni=beta.example#Hy2' },
] as const

// The pinned sing-box of this build, when the test is told where it is.
const singBoxPath = process.env.TOVRA_SING_BOX_PATH ?? ''

// Adds the server of the first sidecar not found (or the first one), selects
// it, and checks the connect button's note and the Add page in ru, en and fa.
async function checkScreens(label: string): Promise<void> {
  const { page } = session.app
  const found = (await session.backEndSnapshot()).found_cores
  expect(Array.isArray(found)).toBe(true)
  const names = found as string[]
  // With every sidecar found the server has nothing to say.
  const lacking = SERVERS.find((s) => !names.includes(s.needs))
  await session.harness.request('add_link', { link: (lacking ?? SERVERS[0]).link })
  const added = (await session.backEndSnapshot()).servers
  await session.harness.request('select_server', { serverId: added[added.length - 1]!.id })
  const missing = (await session.backEndSnapshot()).selected_server_missing_core ?? null
  const expected = !names.includes('sing-box') ? 'sing-box' : lacking ? lacking.needs : null
  expect(missing).toBe(expected)

  for (const language of ['ru', 'en', 'fa']) {
    await openFrame(language)
    const note = page.locator('.connect-core-missing')
    if (expected) {
      await expect.poll(() => note.innerText()).toBe(fillText(translate(language, 'server_core_missing'), { core: expected }))
      // Under the button, not over it.
      const [button, box] = await Promise.all([page.locator('.connect-btn').boundingBox(), note.boundingBox()])
      expect(button && box && box.y >= button.y + button.height).toBe(true)
    } else {
      expect(await note.count()).toBe(0)
    }
    await page.screenshot({ path: resolve(shots, `core-missing-${label}-${language}.png`) })

    await page.locator('.nav-item', { hasText: pageLabel(language, 'add') }).click()
    await page.locator('.import-formats summary').click()
    const pills = await page.locator('.format-pills span').allInnerTexts()
    expect(pills).toEqual(connectableFormats(names))
    expect(await page.locator('.import-formats-none').count()).toBe(pills.length === 0 ? 1 : 0)
    await page.screenshot({ path: resolve(shots, `supported-formats-${label}-${language}.png`) })
  }
}

describe('what this build connects', () => {
  it('says what the programs found so far connect, and what a selected server lacks', async () => {
    await checkScreens('as-started')
  })

  it.skipIf(!singBoxPath)('lists the sing-box formats once the pinned sing-box is in the core folder', async () => {
    const core = join(session.harness.dataDir, 'core')
    mkdirSync(core, { recursive: true })
    copyFileSync(singBoxPath, join(core, 'sing-box'))
    chmodSync(join(core, 'sing-box'), 0o700)
    // Found at run time: the next snapshot has it, without a restart.
    await expect.poll(async () => (await session.backEndSnapshot()).found_cores).toContain('sing-box')
    await checkScreens('sing-box')
    expect(await session.app.page.locator('.format-pills span').allInnerTexts()).toContain('VLESS')
  })
})
