import { describe, expect, it } from 'vitest'
import {
  catalogEntries,
  normalizeRecommendations,
  noticeText,
  parseBackgroundSpec,
  parseProviderProfile,
  providerBackground,
  providerFeatures,
  hasProviderProfile,
} from './profile'
import { followsProviderTheme, themeClass, themeChoice } from './theme'

const goodBackground = {
  enabled: true,
  url: 'https://cdn.example/bg.webp',
  sha256: 'a'.repeat(64),
  width: 1920,
  height: 1080,
  focalX: 0.5,
  focalY: 0.3,
  scrim: 0.5,
}

describe('provider profile', () => {
  it.each([
    [{ title: '', profileTitle: 'X' }, 'Sub'],
    [{ profileTitle: 'X' }, 'X'],
    [{ title: null, profileTitle: 'X' }, 'X'],
    [{ title: 5, profileTitle: 'X' }, 'X'],
    [{ title: '  A   B  ' }, 'A B'],
    [{}, 'Sub'],
  ])('title of %j is %j', (doc, title) => {
    expect(parseProviderProfile(doc, 'Sub', '').title).toBe(title)
  })

  it('falls back to "Tovra" and keeps a site button from the web page address alone', () => {
    const profile = parseProviderProfile(undefined, '', 'https://provider.example')
    expect(profile.title).toBe('Tovra')
    expect(profile.buttons).toEqual([{ kind: 'site', url: 'https://provider.example' }])
  })

  it('keeps the buttons in their order, each only with an address that may open', () => {
    const profile = parseProviderProfile(
      {
        siteUrl: 'https://site.example',
        appButtons: {
          support: 'tg://resolve?domain=provider_help',
          bot: 'javascript:alert(1)',
          channel: 'https://t.me/provider_news',
        },
      },
      '',
      'https://ignored.example',
    )
    expect(profile.buttons.map((b) => b.kind)).toEqual(['site', 'channel', 'support'])
    expect(profile.buttons[0]?.url).toBe('https://site.example')
  })

  it('sets colours only for the provider preset, and each only when valid', () => {
    const theme = {
      accent: ['#112233', 'red'],
      background: ['#000', '#ffffff'],
      surface: '#123456',
      radius: 4,
      buttonStyle: 'Soft',
      cardStyle: 'neon',
    }
    const custom = parseProviderProfile({ theme, platforms: { windows: { themePreset: 'provider' } } }, '', '')
    expect(custom.styles).toEqual({
      '--blue': '#112233',
      '--bg': '#000',
      '--sidebar': '#000',
      '--provider-bg-b': '#FFFFFF',
      '--panel': '#123456',
      '--panel-strong': '#123456',
      '--card': '#123456',
      '--radius': '8px',
    })
    expect(custom.classes).toEqual(['provider-button-soft'])
    const plain = parseProviderProfile({ theme, platforms: { windows: { themePreset: 'amoled' } } }, '', '')
    expect(plain.styles).toEqual({})
    expect(plain.classes).toEqual([])
  })

  it.each([
    [4, '8px'],
    [100, '30px'],
    ['abc', '18px'],
    ['12', '12px'],
    [0, '18px'],
    [undefined, '18px'],
  ])('radius %j gives %s', (radius, css) => {
    const profile = parseProviderProfile({ theme: { radius }, platforms: { windows: { themePreset: 'provider' } } }, '', '')
    expect(profile.styles['--radius']).toBe(css)
  })

  it('takes only https logo addresses, in their order of preference', () => {
    expect(
      parseProviderProfile(
        { theme: { logoUrl: 'http://a.example/l.png' }, platforms: { windows: { iconUrl: 'https://b.example/i.png' } } },
        '',
        '',
      ).imageUrl,
    ).toBe('https://b.example/i.png')
  })

  it('reads a document only from valid JSON that is not empty', () => {
    expect(providerFeatures('  {"title":"X"} ')).toEqual({ title: 'X' })
    expect(providerFeatures('{oops')).toBeUndefined()
    expect(providerFeatures('')).toBeUndefined()
    expect(['null', 'false', '0', '""'].map((text) => hasProviderProfile(providerFeatures(text)))).toEqual([
      false,
      false,
      false,
      false,
    ])
    expect(hasProviderProfile(providerFeatures('{}'))).toBe(true)
  })

  it('joins the announcement and the banner, without control characters or a repeat', () => {
    expect(noticeText(' News\u0007 ', 'Banner')).toBe('News\n\nBanner')
    expect(noticeText('Same', 'Same')).toBe('Same')
    expect(noticeText(undefined, '')).toBe('')
  })
})

describe('provider background', () => {
  it('is read with every bound checked', () => {
    expect(parseBackgroundSpec({ theme: { backgroundImage: goodBackground } })).toMatchObject(goodBackground)
  })

  it.each([
    ['an upper-case digest', { sha256: 'A'.repeat(64) }],
    ['a width of 2561', { width: 2561 }],
    ['a fractional height', { height: 10.5 }],
    ['a scrim of 0.3', { scrim: 0.3 }],
    ['an http address', { url: 'http://cdn.example/bg.webp' }],
    ['an address with a password', { url: 'https://u:p@cdn.example/bg.webp' }],
    ['a focal point out of range', { focalX: 1.2 }],
    ['enabled as text', { enabled: 'true' }],
  ])('is absent with %s', (_, change) => {
    expect(parseBackgroundSpec({ theme: { backgroundImage: { ...goodBackground, ...change } } })).toBeNull()
  })

  it('is shown from the resolved local address with its focal point and scrim', () => {
    const spec = parseBackgroundSpec({ theme: { backgroundImage: goodBackground } })
    expect(providerBackground(spec, 'asset://localhost/x')).toEqual({
      url: 'asset://localhost/x',
      position: '50% 30%',
      scrim: 'rgba(0, 0, 0, 0.5)',
    })
    expect(providerBackground(spec, '')).toBeNull()
  })
})

describe('theme selection', () => {
  const profile = (themePreset: string) =>
    parseProviderProfile({ platforms: { windows: { themePreset } } }, '', '')

  it.each([
    [{ theme: 'frost' }, 'amoled', false, 'theme-frost'],
    [{ theme: 'nova' }, 'amoled', true, 'theme-amoled'],
    [{ theme: 'nova', follow_provider_theme: false }, 'amoled', false, 'theme-nova'],
    [{ theme: 'frost', follow_provider_theme: true }, 'amoled', true, 'theme-amoled'],
    [{ theme: 'amoled' }, 'amoled', true, 'theme-amoled'],
    [{ theme: 'midnight' }, '', false, 'theme-graphite'],
  ])('settings %j with preset %j: following %s, class %s', (settings, preset, following, css) => {
    const p = profile(preset)
    const follows = followsProviderTheme(settings, p)
    expect(follows).toBe(following)
    expect(themeClass(follows, p, themeChoice(settings, follows), false)).toBe(css)
  })

  it('follows the system colour scheme for the system preset', () => {
    const p = profile('system')
    expect(themeClass(true, p, 'provider', true)).toBe('theme-light')
    expect(themeClass(true, p, 'provider', false)).toBe('theme-dark')
  })
})

describe('catalog', () => {
  const item = (id: string, rank: unknown, extra: Record<string, unknown> = {}) => ({ id, title: `T ${id}`, rank, ...extra })

  it('keeps the first of a repeated id and the ten lowest ranks', () => {
    const items = [item('a', 5), item('a', 1)]
    for (let i = 0; i < 12; i += 1) items.push(item(`n${i}`, 20 + i))
    const entries = normalizeRecommendations({ recommendedVpns: items }, 'Открыть')
    expect(entries).toHaveLength(10)
    expect(entries[0]).toMatchObject({ id: 'a', rank: 5 })
    expect(entries.at(-1)?.id).toBe('n8')
  })

  it.each([
    [0, 999, false],
    [-5, 1, true],
    ['2', 2, true],
    [0.3, 1, true],
    ['', 999, false],
    [3.6, 4, false],
  ])('rank %j sorts as %i, top tier %s', (rank, expected, top) => {
    const [entry] = normalizeRecommendations([item('x', rank)], 'Открыть')
    expect(entry?.rank).toBe(expected)
    expect(entry?.topTier).toBe(top)
  })

  it('reads items from their nested ad, with the item keys on top, and keeps only safe links', () => {
    const [entry] = normalizeRecommendations(
      {
        ads: {
          recommendedVpns: [
            {
              ad: { trackingId: 'ad-1', title: 'From ad', siteUrl: 'http://plain.example', logoUrl: 'https://cdn.example/l.png' },
              title: 'Own title',
              telegramUrl: 'tg://resolve?domain=catalog_vpn',
            },
          ],
        },
      },
      'Открыть',
    )
    expect(entry).toMatchObject({
      id: 'ad-1',
      title: 'Own title',
      ctaLabel: 'Открыть',
      siteUrl: '',
      telegramUrl: 'tg://resolve?domain=catalog_vpn',
      logoUrl: 'https://cdn.example/l.png',
    })
  })

  it('puts provider entries first and lets them win over a fetched entry with the same id', () => {
    const provider = normalizeRecommendations([item('p', 2), item('same', 5, { title: 'Provider' })], 'O')
    const fetched = normalizeRecommendations([item('f', 2), item('same', 1, { title: 'Fetched' })], 'O')
    expect(catalogEntries(provider, fetched).map((e) => `${e.id}:${e.title}`)).toEqual([
      'p:T p',
      'f:T f',
      'same:Provider',
    ])
  })
})
