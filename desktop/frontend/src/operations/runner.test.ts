import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { deferred, FakeBackend, makeSnapshot } from '../test_support/fake_backend'
import { settle, startedInterface } from '../test_support/interface'
import { conditionalControlEnabled, OPERATION_TIME_LIMIT_MS, SETTINGS_SAVE_TIME_LIMIT_MS } from './runner'
import type { TovraSettings } from '../core/types'

// A back end that keeps the settings it was sent, like save_settings does.
function savingBackend(first = makeSnapshot()) {
  const backend = new FakeBackend()
  let stored = structuredClone(first)
  backend.on('get_snapshot', () => structuredClone(stored))
  backend.on('save_settings', (args) => {
    stored = { ...stored, settings: args.settings as TovraSettings }
    return structuredClone(stored)
  })
  return { backend, stored: () => stored }
}

describe('settings edits', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('show at once and reach the back end as one whole record, in order', async () => {
    const { backend } = savingBackend(makeSnapshot({}, { unknownKey: 'kept' }))
    const { ui } = await startedInterface(backend, null)
    ui.runner.updateSettings({ proxy_port: 3000 })
    expect(ui.store.currentSnapshot.value?.settings.proxy_port).toBe(3000)
    await settle(100)
    ui.runner.updateSettings({ theme: 'frost' })
    await settle(260)
    ui.runner.updateSettings({ theme: 'amoled' })
    await settle(260)
    const saved = backend.of('save_settings').map((args) => args.settings as TovraSettings)
    expect(saved.map((s) => [s.proxy_port, s.theme])).toEqual([
      [3000, 'frost'],
      [3000, 'amoled'],
    ])
    // Keys the interface does not know travel back unchanged.
    expect(saved[1]?.unknownKey).toBe('kept')
    ui.stop()
  })

  it('a refused save puts the field back and shows the back end text', async () => {
    const backend = new FakeBackend()
    backend.on('save_settings', () => {
      throw new Error('TUN MTU must be between 1280 and 9000')
    })
    const { ui } = await startedInterface(backend, makeSnapshot({}, { tun_mtu: 9000 }))
    ui.runner.updateSettings({ tun_mtu: 1300 })
    expect(ui.store.currentSnapshot.value?.settings.tun_mtu).toBe(1300)
    await settle(260)
    expect(ui.store.currentSnapshot.value?.settings.tun_mtu).toBe(9000)
    expect(ui.store.toastText.value).toBe('TUN MTU must be between 1280 and 9000')
    ui.stop()
  })

  it.each([
    ['an empty field', ''],
    ['not a number', Number.NaN],
    ['a fraction', 2080.5],
    ['below the range', 80],
    ['a text that is not a number', '20a0'],
  ])('refuse %s in the field and still save the other edits', async (_, value) => {
    const { backend } = savingBackend()
    const { ui } = await startedInterface(backend, null)
    ui.runner.updateSettings({ theme: 'frost' })
    expect(ui.runner.updateSettings({ proxy_port: value })).toBe('refused-invalid')
    expect(ui.store.currentSnapshot.value?.settings.proxy_port).toBe(2080)
    expect(ui.store.toastText.value).toBe('listener ports must be between 1024 and 65535')
    await settle(260)
    const saved = backend.of('save_settings').map((args) => args.settings as TovraSettings)
    expect(saved).toHaveLength(1)
    expect(saved[0]).toMatchObject({ theme: 'frost', proxy_port: 2080 })
    ui.stop()
  })

  it('accept a number typed as text and send it as a number', async () => {
    const { backend } = savingBackend()
    const { ui } = await startedInterface(backend, null)
    expect(ui.runner.updateSettings({ proxy_port: ' 3128 ' })).toBe('accepted')
    await settle(260)
    expect((backend.of('save_settings')[0]?.settings as TovraSettings).proxy_port).toBe(3128)
    ui.stop()
  })

  it('stay on screen when a snapshot event arrives before their save has answered', async () => {
    const { backend } = savingBackend()
    const save = deferred()
    backend.on('save_settings', () => save.promise)
    const { ui } = await startedInterface(backend, null)
    ui.runner.updateSettings({ theme: 'frost' })
    // The back end's older settings in an event, while the edit waits…
    backend.emit('snapshot', makeSnapshot({ connected: true }, { theme: 'nova' }))
    expect(ui.store.currentSnapshot.value?.settings.theme).toBe('frost')
    expect(ui.store.currentSnapshot.value?.connected).toBe(true)
    await settle(260)
    // …and while it is being saved.
    backend.emit('snapshot', makeSnapshot({}, { theme: 'nova' }))
    expect(ui.store.currentSnapshot.value?.settings.theme).toBe('frost')
    save.resolve(makeSnapshot({}, { theme: 'frost' }))
    await settle(0)
    // Once saved, a later event is shown as it comes.
    backend.emit('snapshot', makeSnapshot({}, { theme: 'graphite' }))
    expect(ui.store.currentSnapshot.value?.settings.theme).toBe('graphite')
    ui.stop()
  })

  it('save the settings as shown when the save goes out, not as they were at the edit', async () => {
    const { backend } = savingBackend(makeSnapshot({}, { fastest_enabled: true, subscription_url: '' }))
    const { ui } = await startedInterface(backend, null)
    ui.runner.updateSettings({ theme: 'frost' })
    // The back end changes other settings before the save (a selection, a
    // subscription refresh) and pushes them.
    backend.emit('snapshot', makeSnapshot({}, { fastest_enabled: false, subscription_url: 'https://p.example/s' }))
    await settle(260)
    const saved = backend.of('save_settings').map((args) => args.settings as TovraSettings)
    expect(saved).toHaveLength(1)
    expect(saved[0]).toMatchObject({ theme: 'frost', fastest_enabled: false, subscription_url: 'https://p.example/s' })
    ui.stop()
  })

  it('send only the edits and the version of the snapshot under them', async () => {
    const backend = new FakeBackend()
    const { ui } = await startedInterface(backend, makeSnapshot({ settings_version: 7 }, { theme: 'nova' }))
    backend.on('save_settings', () => makeSnapshot({ settings_version: 8 }, { theme: 'frost' }))
    ui.runner.updateSettings({ theme: 'frost' })
    await settle(260)
    // A refresh the page has seen: the next save is made from its version.
    backend.emit('snapshot', makeSnapshot({ settings_version: 12 }, { theme: 'frost', tun_mtu: 1400 }))
    ui.runner.updateSettings({ proxy_port: 3000, theme: 'amoled' })
    await settle(260)
    expect(backend.of('save_settings')).toEqual([
      { settings: { theme: 'frost' }, settingsVersion: 7 },
      { settings: { proxy_port: 3000, theme: 'amoled' }, settingsVersion: 12 },
    ])
    ui.stop()
  })

  it('give up on a save that never answers, and keep saving and polling afterwards', async () => {
    const { backend } = savingBackend()
    const hanging = deferred()
    backend.on('save_settings', () => hanging.promise)
    backend.on('ensure_connection', () => makeSnapshot())
    backend.on('refresh_runtime_stats', () => makeSnapshot())
    const { ui } = await startedInterface(backend, null)
    ui.runner.updateSettings({ theme: 'frost' })
    await settle(260 + SETTINGS_SAVE_TIME_LIMIT_MS)
    expect(ui.store.toastText.value).toContain('timeout after 20s')
    expect(ui.store.currentSnapshot.value?.settings.theme).not.toBe('frost')
    backend.on('save_settings', (args) => makeSnapshot({}, args.settings as TovraSettings))
    backend.forget()
    ui.runner.updateSettings({ theme: 'amoled' })
    await settle(260)
    expect(backend.of('save_settings')).toHaveLength(1)
    await settle(5000)
    expect(backend.names()).toContain('ensure_connection')
    ui.stop()
  })

  it('keep an edit made while a refused save is read back, and save it after', async () => {
    const { backend } = savingBackend(makeSnapshot({}, { proxy_port: 2080, theme: 'nova' }))
    const reread = deferred()
    let saves = 0
    backend.on('save_settings', (args) => {
      saves += 1
      if (saves === 1) throw new Error('listener ports must be between 1024 and 65535')
      return makeSnapshot({}, args.settings as TovraSettings)
    })
    const { ui } = await startedInterface(backend, null)
    backend.on('get_snapshot', () => reread.promise)
    ui.runner.updateSettings({ proxy_port: 1500 })
    await settle(260)
    // The refusal is being read back when the user edits again.
    expect(ui.runner.updateSettings({ theme: 'frost' })).toBe('accepted')
    reread.resolve(makeSnapshot({}, { proxy_port: 2080, theme: 'nova' }))
    await settle(260)
    const saved = backend.of('save_settings').map((args) => args.settings as TovraSettings)
    expect(saved.map((s) => [s.proxy_port, s.theme])).toEqual([
      [1500, 'nova'],
      [2080, 'frost'],
    ])
    expect(ui.store.currentSnapshot.value?.settings).toMatchObject({ proxy_port: 2080, theme: 'frost' })
    ui.stop()
  })

  it('are refused while an operation runs, language included', async () => {
    const { backend } = savingBackend()
    const connect = deferred()
    backend.on('connect', () => connect.promise)
    const { ui } = await startedInterface(backend, null)
    const running = ui.connection.connectToServer('s1')
    await settle(0)
    expect(ui.runner.setLanguage('en')).toBe('refused-busy')
    expect(ui.store.currentSnapshot.value?.settings.language).toBe('system')
    expect(ui.store.toastText.value).toBe('Дождитесь завершения текущей операции перед изменением настроек.')
    connect.resolve(makeSnapshot())
    await running
    ui.stop()
  })

  it.each([
    ['en', 'Language updated'],
    ['fa', 'زبان به\u200cروز شد'],
  ])('change the language to %s and say so in the new language', async (code, said) => {
    const { backend } = savingBackend()
    const { ui } = await startedInterface(backend, makeSnapshot({}, { language: 'ru' }))
    expect(ui.runner.setLanguage(code)).toBe('accepted')
    expect(ui.derived.language.value).toBe(code)
    expect(ui.store.toastText.value).toBe(said)
    ui.stop()
  })

  it.each([
    [
      'with no password set: the question takes them and the listener opens with them',
      { socks_auth_required: false, socks_username: '', socks_password: '' },
      { username: 'lan', password: ' p ' },
      { allow_lan: true, socks_auth_required: true, socks_username: 'lan', socks_password: ' p ' },
    ],
    [
      'with a password set but not required: opening requires it',
      { socks_auth_required: false, socks_username: 'u', socks_password: 'p' },
      { username: 'u', password: 'p' },
      { allow_lan: true, socks_auth_required: true, socks_username: 'u', socks_password: 'p' },
    ],
    [
      'declining changes nothing',
      { socks_auth_required: false, socks_username: '', socks_password: '' },
      null,
      { allow_lan: false, socks_auth_required: false },
    ],
  ])('the LAN listener opens only with a password; %s', async (_, stored, answer, expected) => {
    const { backend } = savingBackend()
    const { ui } = await startedInterface(
      backend,
      makeSnapshot({}, { proxy_port: 2080, clash_api_enabled: true, clash_api_port: 2081, allow_lan: false, ...stored }),
    )
    expect(ui.runner.setAllowLan(true)).toBe('asked')
    expect(ui.runner.lanQuestion.value).toEqual({
      port: 2082,
      username: stored.socks_username,
      password: stored.socks_password,
      askCredentials: stored.socks_username === '' || stored.socks_password === '',
    })
    const answered = ui.runner.answerLanQuestion(answer)
    expect(ui.runner.lanQuestion.value).toBeNull()
    await settle(300)
    await expect(answered).resolves.toBe(answer ? 'accepted' : 'declined')
    expect(ui.store.currentSnapshot.value?.settings).toMatchObject(expected)
    expect(backend.of('save_settings')).toHaveLength(answer ? 1 : 0)
    ui.stop()
  })

  it('asks again with what was typed when the back end refuses the password', async () => {
    const { backend } = savingBackend(makeSnapshot({}, { allow_lan: false, socks_username: '', socks_password: '' }))
    backend.on('save_settings', () => {
      throw new Error('LAN proxy password must have at least 12 characters')
    })
    const { ui } = await startedInterface(backend, null)
    expect(ui.runner.setAllowLan(true)).toBe('asked')
    const answered = ui.runner.answerLanQuestion({ username: 'me', password: 'short' })
    await settle(300)
    await expect(answered).resolves.toBe('refused-invalid')
    expect(ui.runner.lanQuestion.value).toMatchObject({ username: 'me', password: 'short', askCredentials: true })
    expect(ui.store.toastText.value).toContain('12')
    expect(ui.store.currentSnapshot.value?.settings.allow_lan).toBe(false)
    ui.stop()
  })

  it('opens the LAN listener at once when its password is required and set, and closes it without asking', async () => {
    const { backend } = savingBackend()
    const { ui } = await startedInterface(
      backend,
      makeSnapshot({}, { allow_lan: false, socks_auth_required: true, socks_username: 'u', socks_password: 'p' }),
    )
    expect(ui.runner.setAllowLan(true)).toBe('accepted')
    expect(ui.runner.lanQuestion.value).toBeNull()
    expect(ui.runner.setAllowLan(false)).toBe('accepted')
    ui.stop()
  })
})

describe('run_operation', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('saves pending settings before its command, and a failed save keeps the command from running', async () => {
    const { backend } = savingBackend()
    backend.on('disconnect', () => makeSnapshot())
    const { ui } = await startedInterface(backend, null)
    backend.forget()
    ui.runner.updateSettings({ theme: 'frost' })
    await ui.connection.disconnectNow()
    expect(backend.names()).toEqual(['save_settings', 'disconnect'])

    backend.on('save_settings', () => {
      throw new Error('save refused')
    })
    ui.runner.updateSettings({ theme: 'amoled' })
    expect(await ui.connection.disconnectNow()).toBe(false)
    expect(backend.names().filter((n) => n === 'disconnect')).toHaveLength(1)
    expect(ui.store.toastText.value).toBe('save refused')
    ui.stop()
  })

  it('refuses a second operation while one runs', async () => {
    const backend = new FakeBackend()
    const connect = deferred()
    backend.on('connect', () => connect.promise)
    const { ui } = await startedInterface(backend, makeSnapshot())
    const first = ui.connection.connectToServer('s1')
    await settle(0)
    expect(ui.runner.operationKind.value).toBe('connect')
    expect(await ui.runner.runOperation(() => Promise.resolve(null), '', 'disconnect')).toBe(false)
    expect(ui.store.toastText.value).toBe('Операция уже выполняется. Дождитесь завершения.')
    connect.resolve(makeSnapshot({ connected: true }))
    expect(await first).toBe(true)
    expect(ui.store.currentSnapshot.value?.connected).toBe(true)
    expect(ui.runner.operationBusy.value).toBe(false)
    ui.stop()
  })

  it('on failure reads the snapshot again and shows the back end error as it is', async () => {
    const backend = new FakeBackend()
    backend.on('add_link', () => {
      throw new Error('Command add_link not found')
    })
    const { ui } = await startedInterface(backend, makeSnapshot())
    backend.forget()
    ui.connection.importText.value = ' vless://abc '
    expect(await ui.connection.submitImport()).toBe(false)
    expect(backend.names()).toEqual(['add_link', 'get_snapshot'])
    expect(ui.store.toastText.value).toBe('Command add_link not found')
    expect(ui.connection.importText.value).toBe('vless://abc')
    ui.stop()
  })

  it('stops waiting after 120 s: message, controls free, the late reply dropped', async () => {
    const backend = new FakeBackend()
    const connect = deferred()
    backend.on('connect', () => connect.promise)
    const { ui } = await startedInterface(backend, makeSnapshot())
    const running = ui.connection.connectToServer('s1')
    await settle(OPERATION_TIME_LIMIT_MS - 1)
    expect(ui.runner.operationBusy.value).toBe(true)
    await settle(1)
    expect(await running).toBe(false)
    expect(ui.runner.operationBusy.value).toBe(false)
    expect(ui.store.toastText.value).toBe('Подключиться: нет ответа за 120 с')
    // The controls work again, and the old command's answer changes nothing.
    connect.resolve(makeSnapshot({ connected: true }))
    await settle(0)
    expect(ui.store.currentSnapshot.value?.connected).toBe(false)
    expect(ui.runner.updateSettings({ theme: 'frost' })).toBe('accepted')
    ui.stop()
  })

  it('after the time limit sends nothing once the settings save it waited for ends', async () => {
    const backend = new FakeBackend()
    // Each save takes 15 s and the user keeps editing, so the saves run on
    // past the operation's own limit.
    backend.on('save_settings', (args) => new Promise((done) => setTimeout(() => done(makeSnapshot({}, args.settings as TovraSettings)), 15000)))
    backend.on('clear_subscription', () => makeSnapshot())
    const { ui } = await startedInterface(backend, makeSnapshot())
    ui.runner.updateSettings({ proxy_port: 3000 })
    await settle(260)
    const removing = ui.connection.removeSubscription()
    const keepEditing = async (times: number) => {
      for (let i = 1; i <= times; i++) {
        await settle(10000)
        ui.store.applyEdit({ proxy_port: 3000 + i })
        ui.runner.queue.schedule(true, 0)
      }
    }
    await keepEditing(12)
    await settle(100)
    expect(await removing).toBe(false)
    expect(ui.store.toastText.value).toBe('Удалить подписку: нет ответа за 120 с')
    await keepEditing(2)
    await settle(60000)
    expect(backend.names()).toContain('save_settings')
    expect(backend.names()).not.toContain('clear_subscription')
    ui.stop()
  })

  it('after the time limit sends no further step of a multi-step action', async () => {
    const backend = new FakeBackend()
    const select = deferred()
    backend.on('select_server', () => select.promise)
    backend.on('relaunch_admin', () => null)
    const { ui } = await startedInterface(backend, makeSnapshot({ admin: false }, { connection_mode: 'tun' }))
    const running = ui.connection.connectToServer('s1')
    await settle(OPERATION_TIME_LIMIT_MS)
    await running
    select.resolve(makeSnapshot())
    await settle(0)
    expect(backend.names()).not.toContain('relaunch_admin')
    ui.stop()
  })
})

describe('settings with a condition and edits with more than one effect', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it.each([
    ['tls_fragment_enabled', { admin: false }, {}, false],
    ['tls_fragment_enabled', { admin: true }, {}, true],
    ['tls_fragment_enabled', { admin: false }, { tls_fragment_enabled: true }, true],
    ['fake_dns', {}, { connection_mode: 'tun', dns_hijack: true }, true],
    ['fake_dns', {}, { connection_mode: 'tun', dns_hijack: false }, false],
    // Left on after a switch to proxy mode: it can still be switched off.
    ['fake_dns', {}, { connection_mode: 'proxy', dns_hijack: true, fake_dns: true }, true],
    ['allow_lan', {}, { connection_mode: 'tun' }, false],
    ['allow_lan', {}, { connection_mode: 'proxy' }, true],
  ])('%s with %j and %j: control enabled %s', (key, fields, settings, enabled) => {
    expect(conditionalControlEnabled(key, makeSnapshot(fields, settings))).toBe(enabled)
  })

  it('chooses the provider theme by following it, any other by name', async () => {
    const { backend } = savingBackend(makeSnapshot({}, { theme: 'frost', follow_provider_theme: null }))
    const { ui } = await startedInterface(backend, null)
    ui.runner.setTheme('provider')
    expect(ui.store.currentSnapshot.value?.settings).toMatchObject({ theme: 'frost', follow_provider_theme: true })
    ui.runner.setTheme('graphite')
    expect(ui.store.currentSnapshot.value?.settings).toMatchObject({ theme: 'graphite', follow_provider_theme: false })
    ui.stop()
  })

  it('ignores edits before the first snapshot', async () => {
    const backend = new FakeBackend()
    const { ui } = await startedInterface(backend, null)
    expect(ui.runner.updateSettings({ connection_mode: 'tun' })).toBe('no-snapshot')
    await settle(300)
    expect(backend.of('save_settings')).toEqual([])
    ui.stop()
  })
})
