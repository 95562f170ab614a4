import { describe, expect, it } from 'vitest'
import { UI_LANGUAGES, fillText, localeOf, resolveUiLanguage, textDirection } from '../rules/language'
import { hintText, pageLabel, tabLabel, translate, uiLanguages, uiTexts } from './index'

const tableNames = ['strings', 'pages', 'tabs', 'hints'] as const
const placeholders = (text: string) => (text.match(/\{[a-z]+\}/g) ?? []).sort()

describe('language tables', () => {
  const { ru } = uiTexts

  it.each(uiLanguages)('%s has exactly the Russian keys in every table', (code) => {
    const lang = uiTexts[code]
    expect(Object.keys(lang).sort()).toEqual([...tableNames].sort())
    for (const name of tableNames) {
      expect(Object.keys(lang[name]).sort(), `${code}.${name}`).toEqual(Object.keys(ru[name]).sort())
    }
  })

  it.each(uiLanguages)('%s keeps every placeholder and leaves no text empty', (code) => {
    const lang = uiTexts[code]
    for (const name of tableNames) {
      const reference = ru[name] as Record<string, string>
      for (const [key, text] of Object.entries(lang[name] as Record<string, string>)) {
        expect(text.trim(), `${code}.${name}.${key}`).not.toBe('')
        expect(placeholders(text), `${code}.${name}.${key}`).toEqual(placeholders(reference[key] ?? ''))
      }
    }
  })

  it('writes the language buttons in their own script in every language', () => {
    for (const code of uiLanguages) {
      expect(uiTexts[code].strings.russkiy).toBe('Русский')
      expect(uiTexts[code].strings.ukra_nska).toBe('Українська')
    }
  })

  it('gives the loading, connecting and download-speed states keys of their own', () => {
    for (const code of uiLanguages) {
      const s = uiTexts[code].strings
      const texts = [s.expr_loading, s.expr_connecting, s.expr_download_speed]
      expect(new Set(texts).size, code).toBe(3)
    }
  })
})

describe('lookups', () => {
  it('falls back to Russian for an unknown language and to the key itself last', () => {
    expect(translate('de', 'podpiska')).toBe('Подписка')
    expect(translate('en', 'podpiska')).toBe('Subscription')
    expect(translate('en', 'no_such_key')).toBe('no_such_key')
    // Inherited object members are not texts.
    expect(translate('en', 'constructor')).toBe('constructor')
    expect(translate('__proto__', 'podpiska')).toBe('Подписка')
  })

  it('shows a page or tab id that has no label as the id', () => {
    expect(pageLabel('zh', 'catalog')).toBe('VPN 目录')
    expect(pageLabel('zh', 'nowhere')).toBe('nowhere')
    expect(tabLabel('uk', 'about')).toBe('Про програму')
    expect(tabLabel('xx', 'about')).toBe('about')
    expect(hintText('xx', 'vpnOn')).toBe('VPN включён')
  })

  it('reads the Ukrainian switch message with the server name in place', () => {
    const text = fillText(translate('uk', 'server_switch_kept'), { server: 'Амстердам #1' })
    expect(text).toBe('Перемкнутися не вдалося. Ви підключені до сервера «Амстердам #1».')
  })

  it('has a table for exactly the languages the interface can choose, each with its locale', () => {
    expect([...uiLanguages].sort()).toEqual([...UI_LANGUAGES].sort())
    for (const code of uiLanguages) {
      expect(resolveUiLanguage(code, '', 'en')).toBe(code)
      expect(localeOf(code).startsWith(`${code}-`)).toBe(true)
    }
    expect(uiLanguages.filter((code) => textDirection(code) === 'rtl')).toEqual(['fa'])
  })

  it('has every text key that the interface looks up', () => {
    // The interface's own sources, tests left out: a misspelt key would show
    // the key itself on screen.
    const sources = import.meta.glob(['../**/*.ts', '../**/*.vue', '!../**/*.test.ts', '!../test_support/**'], {
      query: '?raw',
      import: 'default',
      eager: true,
    }) as Record<string, string>
    const used = new Set<string>()
    for (const text of Object.values(sources)) {
      for (const m of text.matchAll(/\bt\('([a-z0-9_]+)'\)|translate\([^,()]+, *'([a-z0-9_]+)'\)/g)) used.add((m[1] ?? m[2])!)
    }
    expect(used.size).toBeGreaterThan(20)
    expect([...used].filter((key) => !(key in uiTexts.ru.strings))).toEqual([])
  })
})
