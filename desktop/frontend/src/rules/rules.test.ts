import { describe, expect, it } from 'vitest'
import { makeSnapshot, server } from '../test_support/fake_backend'
import { classifyImportText } from './import_text'
import { connectableFormats } from './connect_formats'
import { formatBytes, formatPing, formatSpeed, formatUptime } from './format'
import { computeLanPort } from './lan_port'
import { barsLevel, gradePing, pingMeterCells } from './ping'
import { filterServers, flagImageUrl, serverDisplayName, sortServers } from './servers'
import {
  computeExpiryNotice,
  expiryNoticeText,
  expiryToMs,
  headlineText,
  statusWord,
  subscriptionTitle,
  trafficFigures,
} from './status'
import { resolveTheme } from './theme'
import { fillText, resolveUiLanguage, textDirection } from './language'
import { nextSpeedState, initialSpeedState } from './speed'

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
    expect(ids(sortServers(list, sort))).toBe(expected)
  })

  it('keeps the input list as it was', () => {
    sortServers(list, 'ping')
    expect(ids(list)).toBe('abcdef')
  })

  it('searches the name without its flag, the code, the address and the protocol', () => {
    const servers = [
      server('x', { name: '🇩🇪 Frankfurt', address: 'fra.example', protocol: 'trojan', country_code: 'DE' }),
      server('y', { name: 'Tokyo', address: 'tyo.example', protocol: 'VLESS', country_code: 'JP' }),
    ]
    expect(ids(filterServers(servers, '  FRANK ', 'en-GB'))).toBe('x')
    expect(ids(filterServers(servers, 'vless', 'en-GB'))).toBe('y')
    expect(ids(filterServers(servers, 'de trojan', 'en-GB'))).toBe('')
    expect(ids(filterServers(servers, 'jp tyo.example', 'en-GB'))).toBe('y')
    expect(ids(filterServers(servers, '', 'en-GB'))).toBe('xy')
  })

  it('drops flag emoji from names, with or without a variation selector', () => {
    expect(serverDisplayName(server('x', { name: ' 🇳🇱\uFE0F Amsterdam 🇩🇪' }))).toBe('Amsterdam')
    expect(serverDisplayName(server('x', { name: undefined }))).toBe('')
  })

  it('shows a flag image only for a two-letter code that has not failed', () => {
    const failed = new Set(['fr'])
    expect(flagImageUrl(server('x', { country_code: 'DE' }), failed)).toBe('/flags/de.svg')
    for (const code of ['VPN', 'eu-west', 'FR', '', '../']) {
      expect(flagImageUrl(server('x', { country_code: code }), failed)).toBe('')
    }
  })
})

describe('import classification', () => {
  it.each([
    ['http://proxy.example:8080', 'link'],
    ['HTTPS://panel.example/sub/abc', 'subscription'],
    ['  VLESS://uuid@host:443 ', 'link'],
    ['amnezia-wg://x', 'link'],
    ['ss://abc', 'link'],
    ['sss://abc', 'neither'],
    // An https link with a user and password is a proxy, not a subscription.
    ['https://user:pass@proxy.example:443', 'link'],
    ['https://panel.example/s?u=a@b', 'subscription'],
    ['# comment\nPrivateKey = x\n  [interface]\nAddress = 10.0.0.2', 'link'],
    ['https://panel.example/[Interface]', 'subscription'],
    ['{"outbounds":[]}', 'link'],
    ['dmxlc3M6Ly9pZEBob3N0OjQ0Mw==', 'link'],
    ['hello', 'neither'],
    ['panel.example/sub', 'neither'],
    ['ftp://files.example/', 'neither'],
  ])('%j is %s', (text, kind) => {
    expect(classifyImportText(text)).toBe(kind)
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
    expect(gradePing(ping, method)).toBe(grade)
    expect(barsLevel(ping, method)).toBe(bars)
  })

  it('lights the meter cells of the style', () => {
    expect(pingMeterCells(130, 'tcp', 'bars_value')).toEqual([true, true, true, false])
    expect(pingMeterCells(130, 'tcp', ' dots ')).toEqual([true, true, false])
    expect(pingMeterCells(9999, 'tcp', 'bogus')).toEqual([false, false, false, false])
  })
})

describe('formats', () => {
  it.each([
    [formatBytes(1536), '2 KB'],
    [formatBytes(1572864), '1.5 MB'],
    [formatBytes(0), '0 B'],
    [formatBytes(-1), '—'],
    [formatBytes(Number.NaN), '—'],
    [formatBytes(5 * 1024 ** 5), '5120.0 TB'],
    [formatSpeed(1536), '1.5 KB/s'],
    [formatSpeed(0), '0 B/s'],
    [formatSpeed(900), '900 B/s'],
    [formatUptime(3725), '1:02:05'],
    [formatUptime(125), '02:05'],
    [formatUptime(-4), '00:00'],
    [formatPing(1234, 'seconds'), '1.23 s'],
    [formatPing(85, 'seconds'), '0.085 s'],
    [formatPing(85.6, 'ms'), '86 ms'],
    [formatPing(9999, 'ms'), '—'],
  ])('%s', (got, expected) => {
    expect(got).toBe(expected)
  })
})

describe('formats this build connects', () => {
  it.each([
    // Nothing said yet is not "nothing found"; both list nothing.
    [undefined, []],
    [[], []],
    [['AmneziaWG'], ['AmneziaWG v3']],
    // XHTTP runs in Xray behind sing-box: Xray alone is not enough.
    [['Xray', 'Hysteria'], []],
  ])('%j lists %j', (found, labels) => {
    expect(connectableFormats(found)).toEqual(labels)
  })

  it('lists XHTTP only with Xray and AmneziaWG only with its helper', () => {
    const singBox = connectableFormats(['sing-box'])
    expect(singBox).toContain('VLESS')
    expect(singBox).toContain('WireGuard')
    expect(singBox).not.toContain('XHTTP')
    expect(singBox).not.toContain('AmneziaWG v3')
    const all = connectableFormats(['sing-box', 'Xray', 'Hysteria', 'AmneziaWG'])
    expect(all.filter((label) => !singBox.includes(label))).toEqual(['AmneziaWG v3', 'XHTTP'])
  })
})

describe('subscription figures', () => {
  const now = Date.UTC(2026, 0, 1)
  const day = 86400000

  it('reads expiry values as seconds or milliseconds', () => {
    expect(expiryToMs(1.7e9)).toBe(1.7e12)
    expect(expiryToMs(1.7e12)).toBe(1.7e12)
    expect(expiryToMs(0)).toBeNull()
    expect(expiryToMs(1e300)).toBeNull()
    expect(expiryToMs('1700000000')).toBeNull()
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
    const notice = computeExpiryNotice(now + ahead, notify, days, now)
    if (expected === null) expect(notice).toBeNull()
    else expect(notice).toMatchObject(expected)
  })

  it('writes the soon notice with the days inside its table text', () => {
    const texts = (key: string) => (key === 'expr_expires_in_days' ? 'Подписка истекает через {days} дн.' : key)
    expect(expiryNoticeText({ state: 'soon', expiresAtMs: 0, daysRemaining: 2 }, texts)).toBe(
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
    expect(subscriptionTitle(makeSnapshot(fields, settings), t)).toBe(expected)
  })

  it.each([
    // The unit in the user's language.
    [{ upload: 10, download: 20, total: 100 }, 30, '100 [unit_b]'],
    [{ upload: 60, download: 60, total: 100 }, 100, '100 [unit_b]'],
    [{ upload: 999, total: 1000 }, 99, '1000 [unit_b]'],
    [{ total: 100 }, null, '100 [unit_b]'],
    [{ upload: 5, total: 0 }, null, '[bez_limita]'],
    [{ upload: 5 }, null, '—'],
  ])('traffic of %j is %j percent of %s', (subscription, percent, totalText) => {
    const figures = trafficFigures(makeSnapshot({ subscription }), t)
    expect(figures.percent).toBe(percent)
    expect(figures.totalText).toBe(totalText)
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
    expect(computeLanPort(settings)).toBe(port)
  })

  it('is 2081 without settings', () => {
    expect(computeLanPort(null)).toBe(2081)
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
    expect(resolveTheme(setting)).toBe(theme)
  })

  it.each([
    ['EN', 'ru-RU', 'fa-IR', 'en'],
    ['system', 'uk-UA', 'en-US', 'uk'],
    ['system', '', 'fa-IR', 'fa'],
    ['system', 'de-DE', 'ru-RU', 'en'],
    [undefined, undefined, 'zh-CN', 'zh'],
    ['de', 'tr_TR', '', 'tr'],
  ])('setting %j with locale %j and view %j speaks %s', (setting, locale, view, language) => {
    expect(resolveUiLanguage(setting, locale, view)).toBe(language)
  })

  it('writes Persian right to left only', () => {
    expect(textDirection('fa')).toBe('rtl')
    expect(['ru', 'en', 'uk', 'tr', 'zh'].map(textDirection)).toEqual(['ltr', 'ltr', 'ltr', 'ltr', 'ltr'])
  })

  it('fills the first placeholder of each name, literally and in one pass', () => {
    expect(fillText('«{server}» {server} {days}', { server: '$& {days}' })).toBe('«$& {days}» {server} {days}')
    expect(fillText('{port}/{port}', { port: 2081 })).toBe('2081/{port}')
  })
})

describe('traffic speeds', () => {
  it('follow the counters and stay when they do not change', () => {
    let s = initialSpeedState()
    s = nextSpeedState(s, true, 1000, 2000, 0)
    s = nextSpeedState(s, true, 1000, 2000, 5000)
    expect(s.sample?.atMs).toBe(0)
    s = nextSpeedState(s, true, 6000, 12000, 10000)
    expect([s.uploadSpeed, s.downloadSpeed]).toEqual([500, 1000])
    // A counter that went back (a new core) starts a new sample, speeds stay.
    s = nextSpeedState(s, true, 10, 10, 11000)
    expect([s.uploadSpeed, s.downloadSpeed, s.sample?.upload]).toEqual([500, 1000, 10])
    s = nextSpeedState(s, false, 10, 10, 12000)
    expect([s.uploadSpeed, s.downloadSpeed, s.sample]).toEqual([0, 0, null])
  })
})

describe('status and headline', () => {
  const servers = [server('s1', { name: '🇩🇪 Berlin' }), server('s2', { name: 'Oslo' })]
  it.each([
    [null, '[expr_loading]', ''],
    [makeSnapshot({ connecting: true, servers }), '[expr_connecting]', '🇩🇪 Berlin'],
    [makeSnapshot({ connected: true, servers, active_server_id: 's2' }), '[zaschischeno]', 'Oslo'],
    [makeSnapshot({ connected: true, servers }), '[zaschischeno]', '[vpn_aktiven]'],
    [makeSnapshot({ servers }, { fastest_enabled: true }), '[otklyuchen]', '[auto_select]'],
    [makeSnapshot({ servers, selected_server_id: 's2' }), '[otklyuchen]', 'Oslo'],
    [makeSnapshot({}, { fastest_enabled: true }), '[otklyuchen]', '[vyberite_server_ili_dobavte_podpisku]'],
  ])('%# reads %s / %s', (snapshot, word, headline) => {
    expect(statusWord(snapshot, t)).toBe(word)
    expect(headlineText(snapshot, t)).toBe(headline)
  })
})
