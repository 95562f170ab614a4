import { describe, expect, it } from 'vitest'
import { clean_text, cut_code_points, hex_colour, pick_choice, safe_image_url, safe_link_url } from './text'

describe('text cleaners', () => {
  it('cut by code points and never split a character', () => {
    expect(cut_code_points('a😀b', 2)).toBe('a😀')
    expect(cut_code_points('😀😀😀', 1)).toBe('😀')
    expect(clean_text('  a \n\t b  😀😀', 5)).toBe('a b 😀')
    expect(clean_text('🇩🇪🇩🇪', 1)).toBe('\u{1F1E9}')
    expect(clean_text(12, 10)).toBe('')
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
    expect(safe_link_url(value)).toBe(expected)
  })

  it('takes only https image addresses', () => {
    expect(safe_image_url('https://cdn.example/logo.png')).toBe('https://cdn.example/logo.png')
    for (const bad of ['http://cdn.example/logo.png', 'data:image/png;base64,AAAA', '//cdn.example/x.png', 7]) {
      expect(safe_image_url(bad)).toBe('')
    }
  })

  it('takes colours and choices only in their forms', () => {
    expect(['#abc', '#a1b2c3', '#a1b2c3d4', '#abcd', 'abc', '#ggg', ' #fff '].map(hex_colour)).toEqual([
      '#ABC',
      '#A1B2C3',
      '#A1B2C3D4',
      '',
      '',
      '',
      '#FFF',
    ])
    expect(pick_choice(' SOFT ', ['solid', 'soft'])).toBe('soft')
    expect(pick_choice('bold', ['solid', 'soft'])).toBe('')
  })
})
