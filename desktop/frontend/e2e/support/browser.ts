// Headless Chromium (the system's) on a fresh profile, held to loopback,
// with the page bridge of the window wired to a harness.
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import type { BrowserContext, Page } from 'playwright-core'
import type { Harness } from './harness'

export const CHROMIUM_PATH = process.env.TOVRA_CHROMIUM ?? '/usr/bin/chromium'

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-proxy-server',
  // Names never resolve: nothing can leave the machine by a host name.
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
]

export interface Violation {
  directive: string
  blocked: string
}

export interface AppWindow {
  page: Page
  context: BrowserContext
  /** Requests to anything but the test server, refused and recorded. */
  refusedRequests: string[]
  /** Each bridge request the page sent, in order. */
  sent: { cmd: string; args: Record<string, unknown> }[]
  /** Security-policy violations seen by the page, and console reports of them. */
  violations(): Promise<Violation[]>
  close(): Promise<void>
}

declare global {
  interface Window {
    __tovraBridgeSend?: (line: string) => void
    __tovraViolations?: Violation[]
  }
}

export async function openApp(origin: string, harness: Harness): Promise<AppWindow> {
  const profile = mkdtempSync(join(tmpdir(), 'tovra-chromium-'))
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM_PATH,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 1280, height: 800 },
    locale: 'en-GB',
    serviceWorkers: 'block',
  })
  const refusedRequests: string[] = []
  await context.route('**/*', (route) => {
    const url = route.request().url()
    if (url.startsWith(`${origin}/`) || url.startsWith('data:')) return route.continue()
    refusedRequests.push(url)
    return route.abort('blockedbyclient')
  })

  const page = context.pages()[0] ?? (await context.newPage())
  const consoleViolations: Violation[] = []
  page.on('console', (message) => {
    if (/Content Security Policy/i.test(message.text())) {
      consoleViolations.push({ directive: 'console', blocked: message.text() })
    }
  })

  // Page → back end: only the application's own top frame may send.
  const sent: AppWindow['sent'] = []
  await page.exposeBinding('__tovraBridgeSend', ({ frame }, line: unknown) => {
    if (frame !== page.mainFrame() || typeof line !== 'string') return
    const { cmd, args } = JSON.parse(line) as { cmd: string; args: Record<string, unknown> }
    sent.push({ cmd, args })
    harness.write(line)
  })
  await page.addInitScript((appOrigin: string) => {
    window.__tovraViolations = []
    document.addEventListener('securitypolicyviolation', (event) => {
      window.__tovraViolations?.push({ directive: event.effectiveDirective, blocked: event.blockedURI })
    })
    if (window.top !== window || location.origin !== appOrigin) return
    const transport = Object.freeze({
      send(line: string) {
        window.__tovraBridgeSend?.(String(line))
      },
    })
    Object.defineProperty(window, '__tovraTransport', { value: transport, configurable: false, writable: false })
  }, origin)

  // Back end → page, in order; a line that arrives while the page is being
  // replaced has no page to go to, as in the window.
  let delivery = Promise.resolve()
  const unsubscribe = harness.onLine((line) => {
    delivery = delivery.then(() =>
      page
        .evaluate((text) => window.__tovraReceive?.(text), line)
        .then(() => undefined)
        .catch(() => undefined),
    )
  })

  return {
    page,
    context,
    refusedRequests,
    sent,
    async violations() {
      const seen = await page.evaluate(() => window.__tovraViolations ?? [])
      return [...seen, ...consoleViolations]
    },
    async close() {
      unsubscribe()
      await context.close()
      rmSync(profile, { recursive: true, force: true })
    },
  }
}
