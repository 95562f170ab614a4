import { mount } from '@vue/test-utils'
import { describe, expect, it } from 'vitest'
import AppShell from './AppShell.vue'
import SubscriptionImport from './SubscriptionImport.vue'
import type { ShellSnapshot, ShellState } from './shell_model'

function snapshot(over: Partial<ShellSnapshot> = {}): ShellSnapshot {
  return {
    version: '0.4.15',
    connected: false,
    connecting: false,
    sing_box_ready: true,
    servers: [],
    settings: { connection_mode: 'tun', welcome_seen: true, language: 'en' },
    ...over,
  }
}

function state(over: Partial<ShellState> = {}): ShellState {
  return {
    snapshot: snapshot(),
    language: 'en',
    direction: 'ltr',
    themeClass: 'theme-nova',
    providerThemeClasses: [],
    providerThemeStyles: {},
    brandTitle: 'Tovra',
    brandSubtitle: 'Desktop 0.4.15',
    brandLogo: 'logo.svg',
    productLogo: 'logo.svg',
    interfaceVersion: '0.4.15',
    currentPage: 'home',
    welcomeVisible: false,
    toastText: '',
    toastIsError: false,
    messageText: '',
    importText: '',
    operationBusy: false,
    ...over,
  }
}

describe('frame', () => {
  it('shows nothing chosen and the engine as missing before the first snapshot', () => {
    const w = mount(AppShell, { props: { state: state({ snapshot: null }) } })
    expect(w.find('.welcome-overlay').exists()).toBe(false)
    expect(w.find('.mini-status').text()).toBe('VPN off')
    expect(w.find('.mini-status').classes()).not.toContain('on')
    expect(w.find('.version-line').text()).toBe('v0.4.15 · engine unavailable')
    expect(w.findAll('.seg.selected')).toHaveLength(0)
    expect(w.find('main').classes()).not.toContain('connected')
  })

  it('marks the connected state, the chosen mode and the provider colours on the root', () => {
    const w = mount(AppShell, {
      props: {
        state: state({
          snapshot: snapshot({ connected: true, settings: { connection_mode: 'proxy' } }),
          providerThemeClasses: ['provider-custom-theme', 'provider-button-soft', 'provider-card-flat'],
          providerThemeStyles: { '--blue': '#ff0066', '--radius': '22px' },
        }),
      },
    })
    const root = w.find('main').element as HTMLElement
    expect([...root.classList]).toEqual(
      expect.arrayContaining(['app-shell', 'theme-nova', 'connected', 'provider-custom-theme', 'provider-button-soft']),
    )
    // Set through the style object, so the page needs no inline-style permission.
    expect(root.style.getPropertyValue('--blue')).toBe('#ff0066')
    expect(root.style.getPropertyValue('--radius')).toBe('22px')
    expect(w.find('.mini-status').classes()).toContain('on')
    // A Proxy-mode connection is no VPN: it says so.
    expect(w.find('.mini-status').text()).toBe('Proxy on')
    expect(w.findAll('.seg.selected').map((b) => b.text())).toEqual(['Proxy'])
    const tun = mount(AppShell, { props: { state: state({ snapshot: snapshot({ connected: true, settings: { connection_mode: 'tun' } }) }) } })
    expect(tun.find('.mini-status').text()).toBe('VPN on')
  })

  it('gives the catalog page its subtitle and its own section', () => {
    const w = mount(AppShell, { props: { state: state({ currentPage: 'catalog' }) } })
    expect(w.find('.topbar h1').text()).toBe('VPN catalog')
    expect(w.find('.topbar p').text()).toBe('Top 10 providers this week')
    expect(w.find('[data-page]').classes()).toEqual(['content-card', 'recommendations-page'])
    expect(w.find('.nav-item.active').text()).toBe('VPN catalog')
  })

  it('shows a page id without a label as itself', () => {
    const w = mount(AppShell, { props: { state: state({ currentPage: 'nowhere' }) } })
    expect(w.find('.topbar h1').text()).toBe('nowhere')
    expect(w.find('[data-page]').classes()).toEqual(['content-card'])
    expect(w.findAll('.nav-item.active')).toHaveLength(0)
  })

  it('colours the toast as an error only for the back end’s last error', async () => {
    const w = mount(AppShell, { props: { state: state({ toastText: 'Server added' }) } })
    expect(w.find('.toast').classes()).not.toContain('error')
    expect(w.find('.toast').attributes('role')).toBe('status')
    await w.setProps({ state: state({ toastText: 'core failed', toastIsError: true }) })
    expect(w.find('.toast').classes()).toContain('error')
    await w.setProps({ state: state({ toastText: '' }) })
    expect(w.find('.toast').exists()).toBe(false)
  })

  it('asks for the page, the mode and a failed brand image, and nothing else', async () => {
    const w = mount(AppShell, { props: { state: state() } })
    await w.findAll('.nav-item')[3]!.trigger('click')
    await w.findAll('.seg')[1]!.trigger('click')
    await w.find('.brand-mark img').trigger('error')
    expect(w.emitted('navigate')).toEqual([['routing']])
    expect(w.emitted('set-connection-mode')).toEqual([['proxy']])
    expect(w.emitted('brand-image-failed')).toHaveLength(1)
    expect(w.emitted('dismiss-welcome')).toBeUndefined()
  })

  it('keeps the rest of the window inert under the welcome overlay and leaves it on Escape or Skip', async () => {
    const w = mount(AppShell, {
      props: { state: state({ welcomeVisible: true, messageText: 'Supported servers not found.' }) },
      attachTo: document.body,
    })
    expect((w.find('aside.sidebar').element as HTMLElement).hasAttribute('inert')).toBe(true)
    expect((w.find('section.workspace').element as HTMLElement).hasAttribute('inert')).toBe(true)
    expect(w.find('.welcome-card').attributes()).toMatchObject({
      role: 'dialog',
      'aria-modal': 'true',
      'aria-labelledby': 'welcome-title',
    })
    expect(w.find('#welcome-title').text()).toBe('Add subscription or server')
    expect(w.find('.welcome-feedback').text()).toBe('Supported servers not found.')
    await w.find('.welcome-card').trigger('keydown', { key: 'Escape' })
    await w.find('.welcome-skip').trigger('click')
    expect(w.emitted('dismiss-welcome')).toHaveLength(2)
    w.unmount()
  })
})

describe('import form', () => {
  const texts = { label: 'Paste', placeholder: 'https://...', paste: 'From clipboard', submit: 'Import' }

  it.each([
    ['', false, false],
    ['   ', false, false],
    ['vless://x', false, true],
    ['vless://x', true, false],
  ])('with %j and busy %s submits: %s', async (value, busy, submits) => {
    const w = mount(SubscriptionImport, { props: { ...texts, busy, modelValue: value } })
    const button = w.find('button[type=submit]')
    expect(button.attributes('disabled') === undefined).toBe(submits)
    await w.find('form').trigger('submit')
    expect(w.emitted('submit')?.length ?? 0).toBe(submits ? 1 : 0)
    expect(w.find('.spin').exists()).toBe(busy)
    expect(w.find('button.secondary').attributes('disabled') !== undefined).toBe(busy)
  })

  it('keeps the address out of spell check and completion and reports each edit', async () => {
    const w = mount(SubscriptionImport, { props: { ...texts, busy: false, modelValue: '' } })
    const input = w.find('input')
    expect(input.attributes()).toMatchObject({ autocomplete: 'off', spellcheck: 'false', dir: 'ltr', autocapitalize: 'off' })
    await input.setValue('https://example.test/sub')
    expect(w.emitted('update:modelValue')).toEqual([['https://example.test/sub']])
    await w.find('button.secondary').trigger('click')
    expect(w.emitted('paste')).toHaveLength(1)
  })
})
