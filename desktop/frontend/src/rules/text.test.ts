import { describe, expect, it } from 'vitest'
import { cleanText, cutCodePoints, hexColour, pickChoice, safeImageUrl, safeLinkUrl } from './text'

describe('text cleaners', () => {
  it('cut by code points and never split a character', () => {
    expect(cutCodePoints('a😀b', 2)).toBe('a😀')
    expect(cutCodePoints('😀😀😀', 1)).toBe('😀')
    expect(cleanText('  a \n\t b  😀😀', 5)).toBe('a b 😀')
    expect(cleanText('🇩🇪🇩🇪', 1)).toBe('\u{1F1E9}')
    expect(cleanText(12, 10)).toBe('')
  })

  it.each([
    ['https://provider.example/x', 'https://provider.example/x'],
    ['  HTTPS://provider.example ', 'HTTPS://provider.example'],
    ['https://t.me/provider_bot', 'https://t.me/provider_bot'],
    ['tg://resolve?domain=provider_bot', 'tg://resolve?domain=provider_bot'],
    ['tg://resolve?domain=provider_bot&start=ref-42', 'tg://resolve?domain=provider_bot&start=ref-42'],
    ['http://provider.example', ''],
    ['javascript:alert(1)', ''],
    ['tg://msg?text=hi', ''],
    ['tg://resolve?domain=ab', ''],
    ['tg://resolve?domain=1provider', ''],
    ['tg://resolve?domain=provider&domain=other', ''],
    ['tg://resolve?domain=provider&phone=123', ''],
    ['tg://resolve', ''],
    ['https://user:pass@provider.example', ''],
    ['file:///etc/passwd', ''],
    ['', ''],
  ])('link %j opens as %j', (value, expected) => {
    expect(safeLinkUrl(value)).toBe(expected)
  })

  it('takes only https image addresses', () => {
    expect(safeImageUrl('https://cdn.example/logo.png')).toBe('https://cdn.example/logo.png')
    for (const bad of ['http://cdn.example/logo.png', 'data:image/png;base64,AAAA', '//cdn.example/x.png', 7]) {
      expect(safeImageUrl(bad)).toBe('')
    }
  })

  it('takes colours and choices only in their forms', () => {
    expect(['#abc', '#a1b2c3', '#a1b2c3d4', '#abcd', 'abc', '#ggg', ' #fff '].map(hexColour)).toEqual([
      '#ABC',
      '#A1B2C3',
      '#A1B2C3D4',
      '',
      '',
      '',
      '#FFF',
    ])
    expect(pickChoice(' SOFT ', ['solid', 'soft'])).toBe('soft')
    expect(pickChoice('bold', ['solid', 'soft'])).toBe('')
  })
})
