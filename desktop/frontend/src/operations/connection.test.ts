import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { deferred, FakeBackend, makeSnapshot, server } from '../test_support/fake_backend'
import { settle, startedInterface } from '../test_support/interface'
import type { AppSnapshot, TovraSettings } from '../core/types'

const twoServers = [server('s1', { order: 1 }), server('s2', { order: 2 })]

function backendWith(first: AppSnapshot) {
  const backend = new FakeBackend()
  let stored = structuredClone(first)
  backend.on('get_snapshot', () => structuredClone(stored))
  backend.on('save_settings', (args) => {
    stored = { ...stored, settings: args.settings as TovraSettings }
    return structuredClone(stored)
  })
  for (const cmd of ['select_server', 'connect', 'disconnect', 'relaunch_admin']) backend.on(cmd, () => structuredClone(stored))
  return backend
}

describe('imports', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('a share link from the welcome overlay adds the server, closes the overlay and opens the servers page', async () => {
    const first = makeSnapshot({}, { welcome_seen: false })
    const backend = backendWith(first)
    backend.on('add_link', () => makeSnapshot({ servers: [server('s1')] }, { welcome_seen: false }))
    const { ui } = await startedInterface(backend, null)
    expect(ui.derived.welcomeVisible.value).toBe(true)
    ui.connection.importText.value = '  vless://id@host:443#x  '
    ui.connection.serverSearchText.value = 'old search'
    expect(await ui.connection.submitImport()).toBe(true)
    expect(backend.of('add_link')).toEqual([{ link: 'vless://id@host:443#x' }])
    expect(ui.derived.welcomeVisible.value).toBe(false)
    expect([ui.connection.importText.value, ui.connection.serverSearchText.value]).toEqual(['', ''])
    expect(ui.currentPage.value).toBe('servers')
    expect(ui.store.toastText.value).toBe('Сервер добавлен')
    await settle(260)
    expect((backend.of('save_settings')[0]?.settings as TovraSettings).welcome_seen).toBe(true)
    ui.stop()
  })

  it('a paste of several links says how many servers it added', async () => {
    const backend = backendWith(makeSnapshot({ servers: [server('s1')] }, { welcome_seen: true }))
    backend.on('add_link', () =>
      makeSnapshot({ servers: [server('s1'), server('s2'), server('s3'), server('s4')] }, { welcome_seen: true }),
    )
    const { ui } = await startedInterface(backend, null)
    ui.connection.importText.value = 'vless://a@h:443#a\ntrojan://b@h:443#b\nvless://c@h:443#c'
    expect(await ui.connection.submitImport()).toBe(true)
    expect(ui.store.toastText.value).toBe('Добавлено серверов: 3')
    ui.stop()
  })

  it('a text that is neither a link nor an address says so and sends nothing; a proxy link goes to add_link', async () => {
    const backend = backendWith(makeSnapshot({}, { welcome_seen: true }))
    backend.on('add_link', () => makeSnapshot({ servers: [server('s1')] }, { welcome_seen: true }))
    const { ui } = await startedInterface(backend, null)
    ui.connection.importText.value = 'hello'
    expect(await ui.connection.submitImport()).toBe(false)
    expect(backend.of('add_link')).toEqual([])
    expect(backend.of('fetch_subscription')).toEqual([])
    expect(ui.store.toastText.value).toBe('Это не ссылка на сервер и не адрес подписки')
    expect(ui.store.toastIsError.value).toBe(true)
    expect(ui.connection.importText.value).toBe('hello')
    ui.connection.importText.value = 'https://user:pass@proxy.example:443'
    expect(await ui.connection.submitImport()).toBe(true)
    expect(backend.of('add_link')).toEqual([{ link: 'https://user:pass@proxy.example:443' }])
    expect(backend.of('fetch_subscription')).toEqual([])
    ui.stop()
  })

  it('a subscription without servers fails with the provider announcement and keeps the address', async () => {
    const backend = backendWith(makeSnapshot())
    backend.on('fetch_subscription', () => makeSnapshot({ servers: [], subscription: { announce: '  Servers soon  ' } }))
    const { ui } = await startedInterface(backend, null)
    ui.connection.importText.value = ' https://panel.example/sub/token '
    expect(await ui.connection.submitImport()).toBe(false)
    expect(backend.of('fetch_subscription')).toEqual([{ url: 'https://panel.example/sub/token' }])
    expect(ui.store.toastText.value).toBe(
      'Провайдер пока не вернул ни одного сервера. Попробуйте обновить подписку.\nServers soon',
    )
    expect(ui.connection.importText.value).toBe('https://panel.example/sub/token')
    ui.stop()
  })

  it('deleting the subscription asks first; a decline sends nothing and keeps the field', async () => {
    const backend = backendWith(makeSnapshot())
    backend.on('clear_subscription', () => makeSnapshot())
    const { ui, record } = await startedInterface(backend, null, { confirm: (text) => (record.confirms.push(text), false) })
    ui.connection.importText.value = 'https://panel.example/sub'
    expect(await ui.connection.removeSubscription()).toBe(false)
    expect(record.confirms).toEqual(['confirm_delete_subscription'])
    expect(backend.names()).not.toContain('clear_subscription')
    expect(ui.connection.importText.value).toBe('https://panel.example/sub')
    ui.stop()
  })

  it('a failed removal of the subscription still empties the field', async () => {
    const backend = backendWith(makeSnapshot())
    backend.on('clear_subscription', () => {
      throw new Error('no subscription')
    })
    const { ui } = await startedInterface(backend, null)
    ui.connection.importText.value = 'https://panel.example/sub'
    expect(await ui.connection.removeSubscription()).toBe(false)
    expect(ui.connection.importText.value).toBe('')
    ui.stop()
  })

  it('a clipboard that cannot be read asks for a manual paste', async () => {
    const { ui } = await startedInterface(backendWith(makeSnapshot()), null, {
      readClipboard: () => Promise.reject(new Error('denied')),
    })
    await ui.connection.pasteImport()
    expect(ui.store.toastText.value).toBe('clipboard_manual')
    ui.stop()
  })
})

describe('connecting', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('in TUN mode without elevation a card sends select_server then relaunch_admin; the auto card relaunch_admin alone', async () => {
    const backend = backendWith(makeSnapshot({ servers: twoServers, admin: false }, { connection_mode: 'tun', fastest_enabled: true }))
    const { ui } = await startedInterface(backend, null)
    backend.forget()
    await ui.connection.chooseServer(twoServers[1]!)
    expect(backend.calls).toEqual([
      { cmd: 'select_server', args: { serverId: 's2' } },
      { cmd: 'relaunch_admin', args: {} },
    ])
    backend.forget()
    await ui.connection.connectAuto()
    expect(backend.names()).toEqual(['relaunch_admin'])
    ui.stop()
  })

  it('a click on the active card only selects; a click on another card connects to it', async () => {
    const backend = backendWith(makeSnapshot({ servers: twoServers, connected: true, active_server_id: 's1' }))
    const { ui } = await startedInterface(backend, null)
    backend.forget()
    await ui.connection.chooseServer(twoServers[0]!)
    expect(backend.calls).toEqual([{ cmd: 'select_server', args: { serverId: 's1' } }])
    backend.forget()
    const connect = deferred()
    backend.on('connect', () => connect.promise)
    const running = ui.connection.chooseServer(twoServers[1]!)
    await settle(0)
    expect(ui.connection.connectTarget.value).toBe('s2')
    connect.resolve(makeSnapshot())
    await running
    expect(backend.calls).toEqual([{ cmd: 'connect', args: { serverId: 's2' } }])
    expect(ui.connection.connectTarget.value).toBeNull()
    ui.stop()
  })

  it('the auto card switches automatic choice on, saves it, then connects with no server', async () => {
    const backend = backendWith(makeSnapshot({ servers: twoServers }, { fastest_enabled: false }))
    const { ui } = await startedInterface(backend, null)
    backend.forget()
    await ui.connection.connectAuto()
    expect(backend.names()).toEqual(['save_settings', 'connect'])
    expect((backend.of('save_settings')[0]?.settings as TovraSettings).fastest_enabled).toBe(true)
    expect(backend.of('connect')).toEqual([{ serverId: null }])
    ui.stop()
  })

  it('the auto card does nothing while connected with automatic choice on', async () => {
    const backend = backendWith(makeSnapshot({ servers: twoServers, connected: true }, { fastest_enabled: true }))
    const { ui } = await startedInterface(backend, null)
    backend.forget()
    expect(await ui.connection.connectAuto()).toBe(false)
    await settle(300)
    expect(backend.calls).toEqual([])
    ui.stop()
  })

  it.each([
    [{ fastest_enabled: false }, 's2', 's2'],
    [{ fastest_enabled: true }, 's2', null],
    [{ fastest_enabled: false }, 'gone', 's1'],
  ])('the main button with %j and the selection %j connects with %j', async (settings, selected, sent) => {
    const backend = backendWith(makeSnapshot({ servers: twoServers, selected_server_id: selected }, settings))
    const { ui } = await startedInterface(backend, null)
    await ui.connection.mainButton()
    expect(backend.of('connect')).toEqual([{ serverId: sent }])
    ui.stop()
  })

  it.each([
    ['connected without administrator rights: refused with the way to get there', { connected: true, admin: false }, 'refused-elevation', 'proxy'],
    ['connected as administrator: switched', { connected: true, admin: true }, 'accepted', 'tun'],
    ['disconnected: switched (the connect elevates)', { connected: false, admin: false }, 'accepted', 'tun'],
  ])('the top bar switch to TUN, %s', async (_, fields, outcome, mode) => {
    const backend = backendWith(makeSnapshot({ servers: twoServers, active_server_id: 's1', ...fields }, { connection_mode: 'proxy' }))
    const { ui } = await startedInterface(backend, null)
    expect(ui.connection.setConnectionMode('tun')).toBe(outcome)
    await settle(300)
    expect(ui.store.currentSnapshot.value?.settings.connection_mode).toBe(mode)
    expect(backend.of('save_settings')).toHaveLength(outcome === 'accepted' ? 1 : 0)
    if (outcome !== 'accepted') expect(ui.store.toastText.value).toBe('tun_needs_admin_connected')
    ui.stop()
  })

  it('connect controls do nothing while the back end is connecting', async () => {
    const backend = backendWith(makeSnapshot({ servers: twoServers, connecting: true }))
    const { ui } = await startedInterface(backend, null)
    backend.forget()
    expect(await ui.connection.chooseServer(twoServers[0]!)).toBe(false)
    expect(await ui.connection.connectToServer(null)).toBe(false)
    expect(backend.calls).toEqual([])
    ui.stop()
  })
})

describe('pings', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('a single ping and the ping of all exclude each other, and neither adopts its reply', async () => {
    const backend = backendWith(makeSnapshot({ servers: twoServers }))
    const one = deferred()
    const all = deferred()
    backend.on('ping_server', () => one.promise)
    backend.on('ping_all_servers', () => all.promise)
    const { ui } = await startedInterface(backend, null)
    const single = ui.connection.pingOneServer('s1')
    await settle(0)
    expect(ui.connection.pingingServerIds.value.has('s1')).toBe(true)
    await ui.connection.pingEveryServer()
    await ui.connection.pingOneServer('s2')
    expect(backend.of('ping_server')).toEqual([{ serverId: 's1' }])
    expect(backend.of('ping_all_servers')).toEqual([])
    one.resolve(makeSnapshot({ connected: true }))
    await single
    expect(ui.store.currentSnapshot.value?.connected).toBe(false)
    expect(ui.connection.pingingServerIds.value.size).toBe(0)

    const every = ui.connection.pingEveryServer()
    await settle(0)
    await ui.connection.pingOneServer('s2')
    all.resolve(makeSnapshot())
    await every
    expect(backend.of('ping_all_servers')).toEqual([{ reuseCachedGet: false }])
    expect(backend.of('ping_server')).toHaveLength(1)
    expect(ui.store.toastText.value).toBe('Пинг серверов завершён')
    ui.stop()
  })

  it('a failed settings save before a ping cancels the ping', async () => {
    const backend = backendWith(makeSnapshot({ servers: twoServers }))
    backend.on('save_settings', () => {
      throw new Error('bad settings')
    })
    backend.on('ping_server', () => makeSnapshot())
    const { ui } = await startedInterface(backend, null)
    ui.runner.updateSettings({ theme: 'frost' })
    await ui.connection.pingOneServer('s1')
    expect(backend.of('ping_server')).toEqual([])
    expect(ui.store.toastText.value).toBe('bad settings')
    ui.stop()
  })
})

describe('pings that never answer', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('free the ping controls after the interface limit, with its message', async () => {
    const backend = backendWith(makeSnapshot({ servers: twoServers }))
    backend.on('ping_all_servers', () => new Promise(() => undefined))
    const { ui } = await startedInterface(backend, null)
    const every = ui.connection.pingEveryServer()
    await settle(119999)
    expect(ui.connection.pingAllRunning.value).toBe(true)
    await settle(1)
    await every
    expect(ui.connection.pingAllRunning.value).toBe(false)
    expect(ui.store.toastText.value).toBe('ping: нет ответа за 120 с')
    ui.stop()
  })
})

describe('refusals of the one-operation rule', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('a connect while another operation runs, or while connecting, says why', async () => {
    const first = makeSnapshot({ servers: twoServers })
    const backend = backendWith(first)
    const slow = deferred<unknown>()
    backend.on('refresh_subscription_now', () => slow.promise)
    const { ui } = await startedInterface(backend, null)
    const refreshing = ui.connection.refreshSubscription()
    expect(await ui.connection.connectToServer(null)).toBe(false)
    expect(ui.store.toastText.value).toBe('Операция уже выполняется. Дождитесь завершения.')
    expect(ui.store.toastIsError.value).toBe(true)
    expect(backend.of('connect')).toEqual([])
    slow.resolve(structuredClone(first))
    await refreshing

    backend.emit('snapshot', makeSnapshot({ servers: twoServers, connecting: true }))
    expect(await ui.connection.chooseServer(twoServers[1]!)).toBe(false)
    expect(ui.store.toastText.value).toBe('connect_already_connecting')
    expect(backend.of('connect')).toEqual([])
    ui.stop()
  })
})
