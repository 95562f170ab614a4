import { describe, expect, it } from 'vitest'
import { browserPlatform } from './platform'

// A window whose clipboard reader answers `page`, with the shell's own
// reader when `shell` is given.
function windowWith(page: () => Promise<string>, shell?: string) {
  const asked = { shell: 0 }
  const win = {
    navigator: { clipboard: { readText: page } },
    __tovraShell:
      shell === undefined
        ? undefined
        : {
            readClipboard: () => {
              asked.shell += 1
              return Promise.resolve(shell)
            },
          },
  } as unknown as Window
  return { platform: browserPlatform(win), asked }
}

describe('reading the clipboard', () => {
  it.each([
    ['the page reads it: the shell is not asked', () => Promise.resolve('vless://a'), 'from-shell', 'vless://a', 0],
    // WebKitGTK reads nothing while another program owns the clipboard.
    ['the page reads nothing: the shell reads it', () => Promise.resolve(''), 'vless://owned-elsewhere', 'vless://owned-elsewhere', 1],
    ['the page may not read: the shell reads it', () => Promise.reject(new Error('denied')), 'vless://b', 'vless://b', 1],
    ['the page reads nothing and no shell is there', () => Promise.resolve(''), undefined, '', 0],
  ])('%s', async (_, page, shell, expected, shellAsked) => {
    const { platform, asked } = windowWith(page, shell)
    expect(await platform.readClipboard()).toBe(expected)
    expect(asked.shell).toBe(shellAsked)
  })

  it('passes the refusal on when there is no shell to ask', async () => {
    const { platform } = windowWith(() => Promise.reject(new Error('denied')))
    await expect(platform.readClipboard()).rejects.toThrow('denied')
  })
})
