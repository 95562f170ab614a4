import { mount, flushPromises } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { Component } from 'vue'
import { createInterface, INTERFACE_KEY, type TovraInterface } from '../core/interface'
import type { AppSnapshot } from '../core/types'
import { translate, uiTextLookup } from '../i18n'
import { fillText } from '../rules/language'
import { FakeBackend, fakePlatform, makeSnapshot, server } from '../test_support/fake_backend'
import HomePage from './home/HomePage.vue'
import AddPage from './add/AddPage.vue'
import ServerList from './servers/ServerList.vue'
import StatsPage from './stats/StatsPage.vue'
import CatalogPage from './catalog/CatalogPage.vue'
import SettingsPage from './settings/SettingsPage.vue'
import { SETTINGS_TABS, TAB_ROWS } from './settings/settings_rows'
import { rowWindow } from './servers/virtual_rows'
import { shellBinding } from '../core/shell_binding'

const en = (key: string) => translate('en', key)
let running: TovraInterface | null = null

async function mountView(view: Component, snapshot: AppSnapshot, setup: (backend: FakeBackend) => void = () => {}) {
  const backend = new FakeBackend()
  backend.on('get_snapshot', () => structuredClone(snapshot))
  setup(backend)
  const ui = createInterface({ bridge: backend, platform: fakePlatform().platform, texts: uiTextLookup })
  running = ui
  await ui.start()
  const wrapper = mount(view, { global: { provide: { [INTERFACE_KEY as symbol]: ui } } })
  await flushPromises()
  return { ui, wrapper, backend }
}

afterEach(() => {
  running?.stop()
  running = null
})

const english = (fields: Partial<AppSnapshot> = {}, settings: Record<string, unknown> = {}) =>
  makeSnapshot(fields, { language: 'en', ...settings })

describe('server list', () => {
  it('without servers shows only the empty box, whose button opens the Add page', async () => {
    const { ui, wrapper } = await mountView(ServerList, english())
    expect(wrapper.find('.orbit-empty').text()).toContain(en('empty_server_list'))
    for (const absent of ['.orbit-auto', '.catalog-search', '.orbit-batch']) expect(wrapper.find(absent).exists()).toBe(false)
    await wrapper.find('.orbit-empty button').trigger('click')
    expect(ui.currentPage.value).toBe('add')
  })

  it('shows the search only from two servers, and the auto card pressed with no card selected while fastest is on', async () => {
    const one = await mountView(ServerList, english({ servers: [server('a')] }))
    expect(one.wrapper.find('.catalog-search').exists()).toBe(false)
    one.ui.stop()
    const { wrapper } = await mountView(
      ServerList,
      english({ servers: [server('a'), server('b')], selected_server_id: 'a' }, { fastest_enabled: true }),
    )
    expect(wrapper.find('.catalog-search').exists()).toBe(true)
    expect(wrapper.find('.orbit-auto').attributes('aria-pressed')).toBe('true')
    expect(wrapper.findAll('.server-card.selected')).toHaveLength(0)
  })

  it.each([
    ['a latency of 9999 or more: an empty meter and no answer, unlike one never measured', 9999, 0, 'No answer'],
    ['a very good latency: every cell lit and the value', 40, 4, '40 ms'],
  ])('%s', async (_, ping, lit, text) => {
    const { wrapper } = await mountView(ServerList, english({ servers: [server('a', { ping })] }))
    expect(wrapper.findAll('.ping-meter i[data-lit="true"]')).toHaveLength(lit)
    expect(wrapper.find('.ping').text()).toBe(text)
  })

  it('auto-select says when no server answered, and says nothing before a measurement', async () => {
    const none = await mountView(
      ServerList,
      english({ servers: [server('a', { ping: 9999 }), server('b', { ping: 9999 })] }, { fastest_enabled: true }),
    )
    expect(none.wrapper.find('.orbit-auto small').text()).toBe('No server answered')
    const unmeasured = await mountView(ServerList, english({ servers: [server('a'), server('b', { ping: 9999 })] }))
    expect(unmeasured.wrapper.find('.orbit-auto small').exists()).toBe(false)
  })

  it('draws only the rows in view of a long list', () => {
    expect(rowWindow(5000, 58, 0, 600)).toEqual({ start: 0, end: 18 })
    expect(rowWindow(5000, 58, 58 * 1000, 600)).toEqual({ start: 994, end: 1018 })
    expect(rowWindow(5000, 58, 58 * 6000, 600)).toEqual({ start: 4993, end: 5000 })
    expect(rowWindow(0, 58, 0, 600)).toEqual({ start: 0, end: 0 })
  })
})

// The views of the probe, check and statistics commands, fed the replies
// and events those commands give.
describe('pings in the server list', () => {
  const pinged = (pings: Record<string, number>, fastest: string | null, fields: Partial<AppSnapshot> = {}) =>
    english({
      servers: [server('a', { name: 'Alpha', ping: pings.a ?? null }), server('b', { name: 'Beta', ping: pings.b ?? null })],
      stats: fastest ? { fastest_server_id: fastest, fastest_ping: pings[fastest] } : {},
      ...fields,
    })
  const pingOf = (wrapper: Awaited<ReturnType<typeof mountView>>['wrapper'], name: string) =>
    wrapper.findAll('.server-card').find((card) => card.find('strong').text() === name)!.find('.ping')

  it('"Check all" spins and locks the ping buttons until the event brings the results, then names the fastest', async () => {
    let finish: () => void = () => {}
    const { ui, wrapper, backend } = await mountView(ServerList, pinged({}, null), (backend) => {
      backend.on('ping_all_servers', () => new Promise((resolve) => {
        finish = () => {
          const result = pinged({ a: 85, b: 9999 }, 'a')
          backend.emit('snapshot', result)
          // The reply is not taken: the event above is.
          resolve(pinged({}, null))
        }
      }))
    })
    expect(wrapper.find('.orbit-auto small').exists()).toBe(false)
    await wrapper.find('.orbit-batch').trigger('click')
    await flushPromises()
    expect(wrapper.find('.orbit-batch .spin').exists()).toBe(true)
    expect(wrapper.find('.orbit-batch').attributes('disabled')).toBeDefined()
    expect(pingOf(wrapper, 'Alpha').attributes('disabled')).toBeDefined()
    expect(backend.of('ping_all_servers')).toEqual([{ reuseCachedGet: false }])

    finish()
    await flushPromises()
    expect(pingOf(wrapper, 'Alpha').text()).toBe('85 ms')
    expect(pingOf(wrapper, 'Beta').text()).toBe(en('net_otveta'))
    expect(pingOf(wrapper, 'Beta').findAll('[data-lit="true"]')).toHaveLength(0)
    expect(wrapper.find('.orbit-auto small').text()).toBe('Alpha · HTTP GET · 85 ms')
    expect(wrapper.find('.orbit-batch').attributes('disabled')).toBeUndefined()
    expect(ui.store.toastText.value).toBe(en('ping_serverov_zavershen'))
  })

  it('a failed single ping shows the back end\'s text, and the event marks the server unreachable', async () => {
    const refusal = 'Server data-plane probe failed; the server was marked unavailable'
    // Shown in the user's language.
    const shown = 'The server’s data check failed; the server was marked unavailable'
    const { ui, wrapper } = await mountView(ServerList, pinged({ a: 120 }, 'a'), (backend) => {
      backend.on('ping_server', () => {
        backend.emit('snapshot', pinged({ a: 9999 }, null))
        throw new Error(refusal)
      })
    })
    expect(pingOf(wrapper, 'Alpha').text()).toBe('120 ms')
    await pingOf(wrapper, 'Alpha').trigger('click')
    await flushPromises()
    expect(ui.store.toastText.value).toBe(shown)
    expect(ui.store.toastIsError.value).toBe(true)
    expect(pingOf(wrapper, 'Alpha').text()).toBe(en('net_otveta'))
    expect(wrapper.find('.orbit-auto small').exists()).toBe(false)
  })

  it('shows the latency in seconds when the unit says so', async () => {
    const { wrapper } = await mountView(ServerList, english({ servers: [server('a', { ping: 1234 }), server('b', { ping: 85 })] }, { ping_display_unit: 'seconds', ping_display_style: 'VALUE' }))
    expect(wrapper.findAll('.ping').map((p) => p.text())).toEqual(['1.23 s', '0.085 s'])
    expect(wrapper.find('.ping-meter').exists()).toBe(false)
  })
})

describe('traffic on the home page', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it("moves with the upkeep poll's statistics: speeds from the counters' change, time online and the session total", async () => {
    let bytes = { up: 0, down: 0, uptime: 0 }
    const live = () =>
      english({
        connected: true,
        servers: [server('a')],
        active_server_id: 'a',
        stats: { upload_bytes: bytes.up, download_bytes: bytes.down, uptime_seconds: bytes.uptime },
      })
    const { wrapper, backend } = await mountView(HomePage, live(), (backend) => {
      backend.on('ensure_connection', () => live())
      backend.on('refresh_runtime_stats', () => live())
    })
    const cells = () => wrapper.findAll('.session-cell strong').map((cell) => cell.text())
    expect(cells()).toEqual(['0 B/s', '0 B/s', '00:00', '0 B'])

    bytes = { up: 51200, down: 1048576, uptime: 5 }
    await vi.advanceTimersByTimeAsync(5000)
    bytes = { up: 102400, down: 2097152, uptime: 10 }
    await vi.advanceTimersByTimeAsync(5000)
    await flushPromises()
    expect(backend.names().filter((n) => n === 'refresh_runtime_stats').length).toBeGreaterThanOrEqual(2)
    // 1 MiB and 50 KiB more over the five seconds between the two polls.
    expect(cells()).toEqual(['204.8 KB/s', '10.0 KB/s', '00:10', '2.1 MB'])
  })
})

describe('checks on the statistics page', () => {
  it('shows a failed health check with its reason and time, the address reply and the configuration verdict', async () => {
    const echo = '{"ip":"203.0.113.7","country":"NL"}'
    const { ui, wrapper } = await mountView(StatsPage, english({ stats: { upload_bytes: 2048, download_bytes: 1572864, active_connections: 3 } }), (backend) => {
      backend.on('connection_health', () => ({ ok: false, core_alive: false, config_ok: true, public_ip: '', latency_ms: 412, message: 'connect refused, timeout' }))
      backend.on('check_ip', () => echo)
      backend.on('validate_selected_config', () => ({ ok: true, message: 'sing-box check passed', config_path: '/data/config/config.json' }))
    })
    const grid = wrapper.find('.stats-grid').text()
    for (const text of ['2 KB', '1.5 MB', '3']) expect(grid).toContain(text)

    await ui.tools.checkHealth()
    await flushPromises()
    const card = wrapper.find('.health-card')
    expect(card.classes()).not.toContain('ok')
    expect(card.find('strong').text()).toBe(en('expr_problem_found'))
    expect(card.find('p').text()).toBe(
      `${en('expr_core_label')}: ${en('expr_stopped')} · ${en('expr_config_label')}: ${en('expr_config_ok')} · 412 ${en('expr_ms_short')}`,
    )
    expect(card.find('small').text()).toBe('connect refused, timeout')
    expect(ui.store.toastText.value).toBe('connect refused, timeout')

    await ui.tools.checkPublicIp()
    await ui.tools.checkConfig()
    await flushPromises()
    const blocks = wrapper.findAll('.config-check')
    expect(blocks.map((b) => b.text())).toEqual([echo, 'OK: sing-box check passed'])
    expect(blocks[0]!.attributes('dir')).toBe('ltr')
    expect(ui.store.toastText.value).toBe(en('konfiguraciya_ispravna'))
  })

  it('a check that fails keeps the last result and shows the back end\'s text', async () => {
    let reply: () => unknown = () => 'first'
    const { ui, wrapper } = await mountView(StatsPage, english(), (backend) => {
      backend.on('check_ip', () => reply())
    })
    await ui.tools.checkPublicIp()
    reply = () => {
      throw new Error('https://a.example/?format=json: timeout; https://b.example/json: timeout')
    }
    await ui.tools.checkPublicIp()
    await flushPromises()
    expect(wrapper.find('.config-check').text()).toBe('first')
    expect(ui.store.toastText.value).toBe('https://a.example/?format=json: timeout; https://b.example/json: timeout')
  })
})

describe('home page', () => {
  it.each([
    ['expire 0 and total 0: no expiry and no limit, no bar', { expire: 0, total: 0, upload: 10, download: 20 }, [en('no_expiry'), `30 B / ${en('bez_limita')}`], false, false],
    ['used equals total: a full bar and the traffic-limit badge', { total: 100, upload: 40, download: 60 }, [], true, true],
  ])('subscription card with %s', async (_, subscription, texts, bar, badge) => {
    const { wrapper } = await mountView(
      HomePage,
      english({ subscription, servers: [server('a')] }, { subscription_url: 'https://sub.example/s' }),
    )
    const card = wrapper.find('.subscription-card').text()
    for (const text of texts) expect(card).toContain(text)
    expect(wrapper.find('.traffic-bar').exists()).toBe(bar)
    if (bar) expect(wrapper.find('.traffic-bar i').attributes('style')).toContain('width: 100%')
    expect(wrapper.find('.sub-heading .expiry-warning').exists()).toBe(badge)
    if (badge) expect(wrapper.find('.sub-heading .expiry-warning').text()).toBe(en('limit_trafika'))
  })

  it('keeps local servers that carry the connection, and adds a subscription without the power sign', async () => {
    const local = english({ connected: true, servers: [server('a')], active_server_id: 'a' })
    const connected = await mountView(HomePage, local)
    const remove = connected.wrapper.find('.danger-btn')
    expect(remove.text()).toBe(en('udalit'))
    expect(remove.attributes('disabled')).toBeDefined()
    connected.ui.stop()
    const idle = await mountView(HomePage, english({ servers: [server('a')] }))
    expect(idle.wrapper.find('.danger-btn').attributes('disabled')).toBeUndefined()
    expect(idle.wrapper.find('.connect-btn svg').exists()).toBe(true)
    idle.ui.stop()
    const empty = await mountView(HomePage, english())
    expect(empty.wrapper.find('.connect-btn').text()).toBe(en('add_subscription'))
    expect(empty.wrapper.find('.connect-btn svg').exists()).toBe(false)
  })

  it('gives sizes and speeds the units of the language', async () => {
    const { wrapper } = await mountView(
      HomePage,
      makeSnapshot(
        { connected: true, servers: [server('a')], active_server_id: 'a', stats: { download_bytes: 1536, upload_bytes: 0 }, subscription: { upload: 1536, total: 10 * 1024 ** 3 } },
        { language: 'ru', subscription_url: 'https://sub.example/s' },
      ),
    )
    expect(wrapper.find('.traffic-line strong').text()).toBe('2 КБ / 10.0 ГБ')
    expect(wrapper.findAll('.traffic-line bdi').map((b) => b.text())).toEqual(['2 КБ', '10.0 ГБ'])
    expect(wrapper.findAll('.session-cell strong').map((c) => c.text())).toContain('0 Б/с')
  })

  it('names the provider buttons in English with the short words', async () => {
    const features = JSON.stringify({ title: 'Acme', appButtons: { site: 'https://acme.example', support: 'https://acme.example/help' } })
    const { wrapper } = await mountView(HomePage, english({ subscription: { title: 'Acme', premium_features: features } }))
    expect(wrapper.findAll('.provider-buttons button').map((b) => b.text())).toEqual(['Site', 'Support'])
  })

  it('while connected without real-time statistics shows only the time online, as minutes and seconds', async () => {
    const { wrapper } = await mountView(
      HomePage,
      english(
        { connected: true, servers: [server('a')], active_server_id: 'a', stats: { uptime_seconds: 125 } },
        { clash_api_enabled: false },
      ),
    )
    const cells = wrapper.findAll('.session-cell')
    expect(cells).toHaveLength(1)
    expect(cells[0]!.text()).toContain('02:05')
    expect(wrapper.find('.connect-btn').text()).toBe(en('expr_disconnect'))
  })
})

describe('what this build connects', () => {
  it.each([
    ['the selected server lacks Xray', { selected_server_id: 'a' }, 'This server needs Xray, which was not found: it cannot connect yet.'],
    ['the selection has no server of the list', { selected_server_id: 'gone' }, null],
    ['connected', { selected_server_id: 'a', active_server_id: 'a', connected: true }, null],
  ])('the connect button\'s area when %s', async (_, fields, note) => {
    const { wrapper } = await mountView(
      HomePage,
      english({ servers: [server('a')], selected_server_missing_core: 'Xray', ...fields }),
    )
    const shown = wrapper.find('.connect-core-missing')
    expect(shown.exists() ? shown.text() : null).toBe(note)
  })

  it('says so in the language of the page', async () => {
    const { wrapper } = await mountView(
      HomePage,
      makeSnapshot({ servers: [server('a')], selected_server_id: 'a', selected_server_missing_core: 'sing-box' }, { language: 'fa' }),
    )
    expect(wrapper.find('.connect-core-missing').text()).toBe(
      fillText(translate('fa', 'server_core_missing'), { core: 'sing-box' }),
    )
  })

  it.each([
    [['sing-box'], true, false],
    [[], false, true],
  ])('the Add page with %j found lists VLESS: %s, says nothing was found: %s', async (found, vless, none) => {
    const { wrapper } = await mountView(AddPage, english({ found_cores: found }))
    const pills = wrapper.findAll('.format-pills span').map((pill) => pill.text())
    expect(pills.includes('VLESS')).toBe(vless)
    expect(pills.includes('XHTTP')).toBe(false)
    expect(wrapper.find('.import-formats-none').exists()).toBe(none)
  })
})

describe('statistics page', () => {
  it('shows the uptime in seconds, the newest 20 of 30 history entries first, and a route code as its note', async () => {
    const history = Array.from({ length: 30 }, (_, i) => ({ time: `${1700000000 + i}.000`, event: `e${i}`, server_name: 'A', mode: 'proxy' }))
    const { wrapper } = await mountView(StatsPage, english({ stats: { uptime_seconds: 125 } }), (backend) => {
      backend.on('get_connection_history', () => history)
      backend.on('connection_health', () => ({ ok: true, core_alive: true, config_ok: true, message: 'wireguard_interface_ready' }))
    })
    await wrapper.vm.$nextTick()
    running!.tools.enterPage('stats')
    await flushPromises()
    expect(wrapper.find('.stats-grid').text()).toContain(`125 ${en('expr_seconds_short')}`)
    const rows = wrapper.findAll('.history-row strong').map((row) => row.text())
    expect(rows).toHaveLength(20)
    expect(rows[0]).toBe('e29')
    expect(rows[19]).toBe('e10')
    expect(wrapper.find('.health-card strong').text()).toBe(en('wireguard_interface_ready'))
    expect(wrapper.find('.health-card small').exists()).toBe(false)
  })
})

describe('catalog page', () => {
  it('puts top-tier entries on the podium and the rest in the list, and counts them', async () => {
    const items = [1, 2, 4, 5, 6, 7, 8].map((rank) => ({ id: `p${rank}`, title: `P${rank}`, rank, siteUrl: 'https://p.example' }))
    const { wrapper } = await mountView(CatalogPage, english(), (backend) => {
      backend.on('fetch_recommendations', () => items)
      backend.on('track_recommendation_event', () => null)
    })
    running!.currentPage.value = 'catalog'
    await flushPromises()
    expect(wrapper.findAll('.recommendation-featured')).toHaveLength(2)
    expect(wrapper.findAll('.recommendation-row')).toHaveLength(5)
    expect(wrapper.find('.catalog-count').text()).toBe('7/10')
  })

  it("shows a logo only from the back end's local copy, and the shield otherwise", async () => {
    const items = [
      { id: 'a', title: 'A', rank: 1, logoUrl: 'https://a.example/logo.png' },
      { id: 'b', title: 'B', rank: 5, logoUrl: 'https://b.example/logo.png' },
      { id: 'c', title: 'C', rank: 6 },
    ]
    let bAnswer: string | null = null
    const { wrapper, backend } = await mountView(CatalogPage, english(), (backend) => {
      backend.on('fetch_recommendations', () => structuredClone(items))
      backend.on('track_recommendation_event', () => null)
      backend.on('resolve_logo_image', (args) =>
        args.url === 'https://a.example/logo.png' ? '/data/logos/a.png' : bAnswer,
      )
    })
    running!.currentPage.value = 'catalog'
    await running!.branding.enterCatalogPage()
    await flushPromises()
    const logo = (title: string) =>
      wrapper.findAll('article').find((article) => article.find('h3').text() === title)!.find('.recommendation-logo')
    expect(logo('A').find('img').attributes()).toMatchObject({ src: 'asset://localhost/%2Fdata%2Flogos%2Fa.png', alt: 'A' })
    expect(logo('B').find('img').exists()).toBe(false)
    expect(logo('B').find('svg').exists()).toBe(true)
    expect(logo('C').find('svg').exists()).toBe(true)
    // Only addresses are asked for; an entry without one asks nothing.
    expect([...new Set(backend.of('resolve_logo_image').map((a) => a.url))].sort()).toEqual([
      'https://a.example/logo.png',
      'https://b.example/logo.png',
    ])

    // A local copy that fails to load gives way to the shield.
    await logo('A').find('img').trigger('error')
    expect(logo('A').find('img').exists()).toBe(false)

    // A logo the back end could not get is asked for again when the
    // entries change; one it answered is not.
    bAnswer = '/data/logos/b.png'
    await running!.branding.loadCatalog(true)
    await flushPromises()
    expect(logo('B').find('img').attributes('src')).toBe('asset://localhost/%2Fdata%2Flogos%2Fb.png')
    expect(backend.of('resolve_logo_image').filter((a) => a.url === 'https://a.example/logo.png')).toHaveLength(1)
  })
})

describe('provider logo', () => {
  it("is the back end's local copy until it fails to load, then the product logo; a new address is tried again", async () => {
    const doc = (logoUrl: string) => JSON.stringify({ title: 'Acme', theme: { logoUrl } })
    const { ui, backend } = await mountView(HomePage, english({ subscription: { premium_features: doc('https://acme.example/a.png') } }), (backend) => {
      backend.on('resolve_logo_image', (args) => `/data/logos/${String(args.url).slice(-5)}`)
    })
    const { state, actions } = shellBinding(ui, 'product.svg')
    expect(state.brandLogo).toBe('asset://localhost/%2Fdata%2Flogos%2Fa.png')
    actions.brandImageFailed()
    expect(state.brandLogo).toBe('product.svg')
    backend.emit('snapshot', english({ subscription: { premium_features: doc('https://acme.example/b.png') } }))
    await flushPromises()
    expect(state.brandLogo).toBe('asset://localhost/%2Fdata%2Flogos%2Fb.png')
    expect(backend.of('resolve_logo_image').map((a) => a.url)).toEqual(['https://acme.example/a.png', 'https://acme.example/b.png'])
  })
})

describe('welcome card', () => {
  it('shows a start-up error that the toast line under it would show', async () => {
    const startup = 'settings.json could not be read; defaults are used until it is replaced: expected value at line 1 column 1'
    const { ui, backend } = await mountView(HomePage, english({ servers: [], last_error: startup }, { welcome_seen: false }))
    const { state } = shellBinding(ui, 'product.svg')
    expect(state.welcomeVisible).toBe(true)
    expect(state.messageText).toBe(state.toastText)
    expect(state.messageText).toContain('settings.json could not be read')
    backend.emit('snapshot', english({ servers: [], last_error: '' }, { welcome_seen: false }))
    await flushPromises()
    expect(state.messageText).toBe('')
  })
})

describe('settings page', () => {
  const openTab = async (wrapper: Awaited<ReturnType<typeof mountView>>['wrapper'], label: string) => {
    const tab = wrapper.findAll('.settings-nav button').find((button) => button.text() === label)
    await tab!.trigger('click')
  }
  const row = (wrapper: Awaited<ReturnType<typeof mountView>>['wrapper'], caption: string) =>
    wrapper.findAll('.settings-row').find((r) => r.text().startsWith(caption))!

  it('locks what can only be turned on under its condition, and never what is already on', async () => {
    const { wrapper } = await mountView(
      SettingsPage,
      english({ admin: false }, { connection_mode: 'proxy', dns_hijack: true, tls_fragment_enabled: false, fake_dns: false }),
    )
    await openTab(wrapper, 'Tunnel')
    expect(row(wrapper, en('fragmentaciya_tls')).find('input').attributes('disabled')).toBeDefined()
    await openTab(wrapper, 'DNS')
    expect(row(wrapper, 'FakeDNS').find('input').attributes('disabled')).toBeDefined()
    await openTab(wrapper, 'LAN access')
    expect(row(wrapper, en('hint_separate_lan_port')).find('input').attributes('disabled')).toBeUndefined()

    const on = await mountView(SettingsPage, english({ admin: false }, { connection_mode: 'tun', tls_fragment_enabled: true }))
    await openTab(on.wrapper, 'Tunnel')
    expect(row(on.wrapper, en('fragmentaciya_tls')).find('input').attributes('disabled')).toBeUndefined()
    await openTab(on.wrapper, 'LAN access')
    expect(row(on.wrapper, en('hint_separate_lan_port')).find('input').attributes('disabled')).toBeDefined()
  })

  it('lights the core method for "http" and the provider theme only with a provider preset', async () => {
    const { wrapper } = await mountView(SettingsPage, english({}, { ping_method: 'http' }))
    await openTab(wrapper, 'Latency test')
    expect(row(wrapper, en('metod')).find('.choice.selected').text()).toBe(en('cherez_yadro'))
    await openTab(wrapper, 'Appearance')
    expect(wrapper.find('.theme-choice').text()).not.toContain(en('theme_from_provider'))
  })

  it('every caption and hint of the rows has a text in the tables', () => {
    const keys = SETTINGS_TABS.flatMap((tab) => TAB_ROWS[tab] ?? []).flatMap((r) => [
      r.label,
      'hint' in r && r.hint ? r.hint : '=',
      ...(r.kind === 'choice' ? r.options.map((o) => o.label) : []),
    ])
    const missing = keys.filter((key) => !key.startsWith('=') && translate('ru', key) === key)
    expect(missing).toEqual([])
  })
})
