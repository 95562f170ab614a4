import { describe, expect, it } from 'vitest'
import { make_snapshot, server } from '../test_support/fake_backend'
import { classify_import_text } from './import_text'
import { format_bytes, format_ping, format_speed, format_uptime } from './format'
import { compute_lan_port } from './lan_port'
import { bars_level, grade_ping, ping_meter_cells } from './ping'
import { filter_servers, flag_image_url, server_display_name, sort_servers } from './servers'
import {
  compute_expiry_notice,
  expiry_notice_text,
  expiry_to_ms,
  headline_text,
  status_word,
  subscription_title,
  traffic_figures,
} from './status'
import { resolve_theme } from './theme'
import { fill_text, resolve_ui_language, text_direction } from './language'
import { next_speed_state, initial_speed_state } from './speed'

const t = (key: string) => `[${key}]`

describe('server lists', () => {
  const list = [
    server('a', { order: 10, country_code: 'DE', ping: 80 }),
    server('b', { order: 9, country_code: 'DE', ping: null }),
    server('c', { order: 2, country_code: 'VPN', ping: 40 }),
    server('d', { order: 1, country_code: 'at', ping: 80 }),
    server('e', { order: 3, country_code: '', ping: 9999 }),
    server('f', { order: 0, country_code: 'eu-west', ping: 80 }),
  ]
  const ids = (servers: { id: string }[]) => servers.map((s) => s.id).join('')

  it.each([
    // By country code, then order as a number; unknown countries last.
    ['country', 'dbafce'],
    ['ping', 'cfdaeb'],
    ['provider', 'fdceba'],
    ['', 'fdceba'],
    ['something else', 'fdceba'],
  ])('sort %j', (sort, expected) => {
    expect(ids(sort_servers(list, sort))).toBe(expected)
  })

  it('keeps the input list as it was', () => {
    sort_servers(list, 'ping')
    expect(ids(list)).toBe('abcdef')
  })

  it('searches the name without its flag, the code, the address and the protocol', () => {
    const servers = [
      server('x', { name: '🇩🇪 Frankfurt', address: 'fra.example', protocol: 'trojan', country_code: 'DE' }),
      server('y', { name: 'Tokyo', address: 'tyo.example', protocol: 'VLESS', country_code: 'JP' }),
    ]
    expect(ids(filter_servers(servers, '  FRANK ', 'en-GB'))).toBe('x')
    expect(ids(filter_servers(servers, 'vless', 'en-GB'))).toBe('y')
    expect(ids(filter_servers(servers, 'de trojan', 'en-GB'))).toBe('')
    expect(ids(filter_servers(servers, 'jp tyo.example', 'en-GB'))).toBe('y')
    expect(ids(filter_servers(servers, '', 'en-GB'))).toBe('xy')
  })

  it('drops flag emoji from names, with or without a variation selector', () => {
    expect(server_display_name(server('x', { name: ' 🇳🇱\uFE0F Amsterdam 🇩🇪' }))).toBe('Amsterdam')
    expect(server_display_name(server('x', { name: undefined }))).toBe('')
  })

  it('shows a flag image only for a two-letter code that has not failed', () => {
    const failed = new Set(['fr'])
    expect(flag_image_url(server('x', { country_code: 'DE' }), failed)).toBe('/flags/de.svg')
    for (const code of ['VPN', 'eu-west', 'FR', '', '../']) {
      expect(flag_image_url(server('x', { country_code: code }), failed)).toBe('')
    }
  })
})

describe('import classification', () => {
  it.each([
    ['http://proxy.example:8080', true],
    ['HTTPS://panel.example/sub/abc', false],
    ['  VLESS://uuid@host:443 ', true],
    ['amnezia-wg://x', true],
    ['ss://abc', true],
    ['sss://abc', false],
    ['# comment\nPrivateKey = x\n  [interface]\nAddress = 10.0.0.2', true],
    ['https://panel.example/[Interface]', false],
  ])('%j → link %s', (text, link) => {
    expect(classify_import_text(text)).toBe(link)
  })
})

describe('latency', () => {
  it.each([
    [59, 'tcp', 'good', 4],
    [59, 'http_get', 'good', 4],
    [130, 'tcp', 'fair', 3],
    [130, ' HTTP_GET ', 'fair', 3],
    [310, 'http_get', 'poor', 2],
    [610, 'http_get', 'poor', 1],
    [199, 'core', 'good', 4],
    [199, undefined, 'fair', 3],
    [9999, 'tcp', 'unknown', 0],
    [0, 'tcp', 'unknown', 0],
    [null, 'tcp', 'unknown', 0],
  ])('%j ms with %j is %s with %i bars', (ping, method, grade, bars) => {
    expect(grade_ping(ping, method)).toBe(grade)
    expect(bars_level(ping, method)).toBe(bars)
  })

  it('lights the meter cells of the style', () => {
    expect(ping_meter_cells(130, 'tcp', 'bars_value')).toEqual([true, true, true, false])
    expect(ping_meter_cells(130, 'tcp', ' dots ')).toEqual([true, true, false])
    expect(ping_meter_cells(9999, 'tcp', 'bogus')).toEqual([false, false, false, false])
  })
})

describe('formats', () => {
  it.each([
    [format_bytes(1536), '2 KB'],
    [format_bytes(1572864), '1.5 MB'],
    [format_bytes(0), '0 B'],
    [format_bytes(-1), '—'],
    [format_bytes(Number.NaN), '—'],
    [format_bytes(5 * 1024 ** 5), '5120.0 TB'],
    [format_speed(1536), '1.5 KB/s'],
    [format_speed(0), '0 B/s'],
    [format_speed(900), '900 B/s'],
    [format_uptime(3725), '1:02:05'],
    [format_uptime(125), '02:05'],
    [format_uptime(-4), '00:00'],
    [format_ping(1234, 'seconds'), '1.23 s'],
    [format_ping(85, 'seconds'), '0.085 s'],
    [format_ping(85.6, 'ms'), '86 ms'],
    [format_ping(9999, 'ms'), '—'],
  ])('%s', (got, expected) => {
    expect(got).toBe(expected)
  })
})

describe('subscription figures', () => {
  const now = Date.UTC(2026, 0, 1)
  const day = 86400000

  it('reads expiry values as seconds or milliseconds', () => {
    expect(expiry_to_ms(1.7e9)).toBe(1.7e12)
    expect(expiry_to_ms(1.7e12)).toBe(1.7e12)
    expect(expiry_to_ms(0)).toBeNull()
    expect(expiry_to_ms(1e300)).toBeNull()
    expect(expiry_to_ms('1700000000')).toBeNull()
  })

  it.each([
    [2.5 * day, true, 3, { state: 'soon', daysRemaining: 3 }],
    [3.5 * day, true, 3, null],
    [-1000, true, 3, { state: 'expired', daysRemaining: 0 }],
    [2.5 * day, false, 3, null],
    [20 * day, true, 45, { state: 'soon', daysRemaining: 20 }],
    [2 * day, true, 0.5, null],
    [2.5 * day, true, Number.NaN, { state: 'soon', daysRemaining: 3 }],
  ])('an expiry %j ms ahead with notify %s and %j days gives %j', (ahead, notify, days, expected) => {
    const notice = compute_expiry_notice(now + ahead, notify, days, now)
    if (expected === null) expect(notice).toBeNull()
    else expect(notice).toMatchObject(expected)
  })

  it('writes the soon notice with the days inside its table text', () => {
    const texts = (key: string) => (key === 'expr_expires_in_days' ? 'Подписка истекает через {days} дн.' : key)
    expect(expiry_notice_text({ state: 'soon', expiresAtMs: 0, daysRemaining: 2 }, texts)).toBe(
      'Подписка истекает через 2 дн.',
    )
  })

  it.each([
    [{ subscription: { title: '', profile_title: 'Profile' } }, {}, 'Profile'],
    [{ subscription: {} }, { subscription_url: 'https://panel.example:8443/sub/x' }, 'panel.example:8443'],
    [{ subscription: {} }, { subscription_url: 'not an address' }, '[sohranennaya_podpiska]'],
    [{ servers: [server('a')] }, {}, '[lokalnye_servery]'],
    [{}, {}, '[podpiska_ne_zagruzhena]'],
  ])('title of %j with %j is %j', (fields, settings, expected) => {
    expect(subscription_title(make_snapshot(fields, settings), t)).toBe(expected)
  })

  it.each([
    [{ upload: 10, download: 20, total: 100 }, 30, '100 B'],
    [{ upload: 60, download: 60, total: 100 }, 100, '100 B'],
    [{ upload: 999, total: 1000 }, 99, '1000 B'],
    [{ total: 100 }, null, '100 B'],
    [{ upload: 5, total: 0 }, null, '[bez_limita]'],
    [{ upload: 5 }, null, '—'],
  ])('traffic of %j is %j percent of %s', (subscription, percent, total_text) => {
    const figures = traffic_figures(make_snapshot({ subscription }), t)
    expect(figures.percent).toBe(percent)
    expect(figures.total_text).toBe(total_text)
  })
})

describe('LAN port', () => {
  it.each([
    [{ proxy_port: 65535, clash_api_enabled: false }, 1024],
    [{ proxy_port: 2080, clash_api_enabled: true, clash_api_port: 2081 }, 2082],
    [{ proxy_port: 2080, clash_api_enabled: false, clash_api_port: 2081 }, 2081],
    [{ proxy_port: 65535, clash_api_enabled: true, clash_api_port: 1024 }, 1025],
    [{ proxy_port: 80 }, 1025],
  ])('%j gives %i', (settings, port) => {
    expect(compute_lan_port(settings)).toBe(port)
  })

  it('is 2081 without settings', () => {
    expect(compute_lan_port(null)).toBe(2081)
  })
})

describe('themes and languages', () => {
  it.each([
    ['midnight', 'graphite'],
    ['provider', 'nova'],
    [' Light ', 'frost'],
    ['', 'nova'],
    [42, 'nova'],
    ['system', 'system'],
  ])('theme %j resolves to %s', (setting, theme) => {
    expect(resolve_theme(setting)).toBe(theme)
  })

  it.each([
    ['EN', 'ru-RU', 'fa-IR', 'en'],
    ['system', 'uk-UA', 'en-US', 'uk'],
    ['system', '', 'fa-IR', 'fa'],
    ['system', 'de-DE', 'ru-RU', 'en'],
    [undefined, undefined, 'zh-CN', 'zh'],
    ['de', 'tr_TR', '', 'tr'],
  ])('setting %j with locale %j and view %j speaks %s', (setting, locale, view, language) => {
    expect(resolve_ui_language(setting, locale, view)).toBe(language)
  })

  it('writes Persian right to left only', () => {
    expect(text_direction('fa')).toBe('rtl')
    expect(['ru', 'en', 'uk', 'tr', 'zh'].map(text_direction)).toEqual(['ltr', 'ltr', 'ltr', 'ltr', 'ltr'])
  })

  it('fills the first placeholder of each name, literally and in one pass', () => {
    expect(fill_text('«{server}» {server} {days}', { server: '$& {days}' })).toBe('«$& {days}» {server} {days}')
    expect(fill_text('{port}/{port}', { port: 2081 })).toBe('2081/{port}')
  })
})

describe('traffic speeds', () => {
  it('follow the counters and stay when they do not change', () => {
    let s = initial_speed_state()
    s = next_speed_state(s, true, 1000, 2000, 0)
    s = next_speed_state(s, true, 1000, 2000, 5000)
    expect(s.sample?.at_ms).toBe(0)
    s = next_speed_state(s, true, 6000, 12000, 10000)
    expect([s.upload_speed, s.download_speed]).toEqual([500, 1000])
    // A counter that went back (a new core) starts a new sample, speeds stay.
    s = next_speed_state(s, true, 10, 10, 11000)
    expect([s.upload_speed, s.download_speed, s.sample?.upload]).toEqual([500, 1000, 10])
    s = next_speed_state(s, false, 10, 10, 12000)
    expect([s.upload_speed, s.download_speed, s.sample]).toEqual([0, 0, null])
  })
})

describe('status and headline', () => {
  const servers = [server('s1', { name: '🇩🇪 Berlin' }), server('s2', { name: 'Oslo' })]
  it.each([
    [null, '[expr_loading]', ''],
    [make_snapshot({ connecting: true, servers }), '[expr_connecting]', '🇩🇪 Berlin'],
    [make_snapshot({ connected: true, servers, active_server_id: 's2' }), '[zaschischeno]', 'Oslo'],
    [make_snapshot({ connected: true, servers }), '[zaschischeno]', '[vpn_aktiven]'],
    [make_snapshot({ servers }, { fastest_enabled: true }), '[otklyuchen]', '[auto_select]'],
    [make_snapshot({ servers, selected_server_id: 's2' }), '[otklyuchen]', 'Oslo'],
    [make_snapshot({}, { fastest_enabled: true }), '[otklyuchen]', '[vyberite_server_ili_dobavte_podpisku]'],
  ])('%# reads %s / %s', (snapshot, word, headline) => {
    expect(status_word(snapshot, t)).toBe(word)
    expect(headline_text(snapshot, t)).toBe(headline)
  })
})
