import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { deferred, fakePlatform, FakeBackend, makeSnapshot, server } from '../test_support/fake_backend'
import { settle, startedInterface } from '../test_support/interface'
import { tableLookup } from '../test_support/texts'
import { LAST_ERROR_LIFETIME_MS, MESSAGE_LIFETIME_MS } from './store'
import { createInterface, POLL_PERIOD_MS } from './interface'
import type { TovraSettings } from './types'

function polledBackend(first = makeSnapshot()) {
  const backend = new FakeBackend()
  backend.on('get_snapshot', () => structuredClone(first))
  backend.on('ensure_connection', () => structuredClone(first))
  backend.on('refresh_runtime_stats', () => structuredClone(first))
  backend.on('save_settings', (args) => ({ ...structuredClone(first), settings: args.settings }))
  return backend
}

const pollCalls = (backend: FakeBackend) => backend.names().filter((n) => n === 'ensure_connection').length

describe('start and poll', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('recovers a failed start with the first poll, and runs no start-up ping without a snapshot', async () => {
    const backend = polledBackend(makeSnapshot({ servers: [server('s1')] }, { ping_on_start: true }))
    backend.on('get_snapshot', () => {
      throw new Error('not ready')
    })
    backend.on('ping_all_servers', () => makeSnapshot())
    const { ui } = await startedInterface(backend, null)
    expect(ui.store.currentSnapshot.value).toBeNull()
    expect(ui.store.toastText.value).toBe('not ready')
    await settle(POLL_PERIOD_MS)
    expect(ui.store.currentSnapshot.value?.servers).toHaveLength(1)
    expect(backend.names()).not.toContain('ping_all_servers')
    ui.stop()
  })

  it('pings every server at start with the cached results when the settings ask for it', async () => {
    const backend = polledBackend()
    backend.on('ping_all_servers', () => makeSnapshot({ stats: { average_ping: 42 } }))
    const { ui } = await startedInterface(backend, makeSnapshot({ servers: [server('s1')] }, { ping_on_start: true }))
    await settle(0)
    expect(backend.of('ping_all_servers')).toEqual([{ reuseCachedGet: true }])
    expect(ui.store.currentSnapshot.value?.stats?.average_ping).toBe(42)
    ui.stop()
  })

  it('stands aside while connecting, during an operation and while settings wait or save', async () => {
    const backend = polledBackend(makeSnapshot({ connecting: true }))
    const { ui } = await startedInterface(backend, null)
    await settle(POLL_PERIOD_MS)
    expect(pollCalls(backend)).toBe(0)

    ui.store.adopt(makeSnapshot())
    const save = deferred()
    backend.on('save_settings', () => save.promise)
    ui.runner.updateSettings({ theme: 'frost' })
    await settle(POLL_PERIOD_MS - 10)
    // The edit waits 260 ms and then saves; neither lets a tick through.
    expect(pollCalls(backend)).toBe(0)
    save.resolve(makeSnapshot())
    await settle(POLL_PERIOD_MS)
    expect(pollCalls(backend)).toBe(1)

    const op = deferred()
    const running = ui.runner.runOperation(() => op.promise, '', 'select')
    await settle(POLL_PERIOD_MS)
    expect(pollCalls(backend)).toBe(1)
    op.resolve(null)
    await running
    ui.stop()
  })

  it('shows only the third failure in a row, and counts again after a good cycle', async () => {
    const backend = polledBackend()
    let fail = true
    backend.on('ensure_connection', () => {
      if (fail) throw new Error('back end down')
      return makeSnapshot()
    })
    const { ui } = await startedInterface(backend, makeSnapshot())
    const shown: string[] = []
    for (let i = 0; i < 4; i += 1) {
      await settle(POLL_PERIOD_MS)
      shown.push(ui.store.toastText.value)
    }
    // The third shows for its lifetime, shorter than a period; the fourth is silent.
    expect(shown).toEqual(['', '', 'back end down', ''])
    fail = false
    await settle(POLL_PERIOD_MS)
    fail = true
    await settle(2 * POLL_PERIOD_MS)
    expect(ui.store.toastText.value).toBe('')
    await settle(POLL_PERIOD_MS)
    expect(ui.store.toastText.value).toBe('back end down')
    ui.stop()
  })

  it('follows snapshot events and stops all of it when stopped', async () => {
    const backend = polledBackend()
    const { ui } = await startedInterface(backend, makeSnapshot())
    backend.emit('snapshot', makeSnapshot({ connected: true }))
    expect(ui.store.currentSnapshot.value?.connected).toBe(true)
    ui.stop()
    backend.forget()
    await settle(3 * POLL_PERIOD_MS)
    expect(backend.calls).toEqual([])
    expect(vi.getTimerCount()).toBe(0)
  })
})

describe('messages', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('shows a failed connect once: the snapshot\'s copy without the rollback\'s tail does not follow it', async () => {
    const failure = 'No server passed the HTTPS connection check'
    const backend = polledBackend(makeSnapshot({ servers: [server('s1')] }))
    backend.on('connect', () => {
      throw new Error(`${failure}; rollback succeeded`)
    })
    const { ui } = await startedInterface(backend, null)
    await ui.connection.connectToServer('s1')
    expect(ui.store.toastText.value).toBe(`${failure}; rollback succeeded`)
    backend.emit('snapshot', makeSnapshot({ servers: [server('s1')], last_error: failure }))
    expect(ui.store.toastText.value).toBe(`${failure}; rollback succeeded`)
    // Nor once the message has gone.
    vi.advanceTimersByTime(MESSAGE_LIFETIME_MS + 1)
    expect(ui.store.toastText.value).toBe('')
    // Another failure still comes in front.
    backend.emit('snapshot', makeSnapshot({ servers: [server('s1')], last_error: 'core stopped' }))
    expect(ui.store.toastText.value).toBe('core stopped')
    ui.stop()
  })

  it('shows a failed connect once when the snapshot\'s copy of it is read before the reply is shown', async () => {
    const failure = 'No server passed the HTTPS connection check'
    const backend = polledBackend(makeSnapshot({ servers: [server('s1')] }))
    backend.on('connect', () => {
      // The snapshot read again after the failure holds it as the last error.
      backend.on('get_snapshot', () => makeSnapshot({ servers: [server('s1')], last_error: failure }))
      throw new Error(`${failure}; rollback succeeded`)
    })
    const { ui } = await startedInterface(backend, null)
    await ui.connection.connectToServer('s1')
    expect(ui.store.toastText.value).toBe(`${failure}; rollback succeeded`)
    vi.advanceTimersByTime(MESSAGE_LIFETIME_MS + 1)
    expect(ui.store.toastText.value).toBe('')
    ui.stop()
  })

  it('shows the newest of the message and the last error, a failure in the error colours', async () => {
    const backend = polledBackend(makeSnapshot({ last_error: 'core stopped' }))
    backend.on('disconnect', () => {
      throw new Error('disconnect refused')
    })
    const { ui } = await startedInterface(backend, null)
    // A newer operation's failure is not hidden behind the older error.
    await ui.connection.disconnectNow()
    expect(ui.store.toastText.value).toBe('disconnect refused')
    expect(ui.store.toastIsError.value).toBe(true)
    ui.store.showMessage('done')
    expect(ui.store.toastIsError.value).toBe(false)
    // A newer last error comes in front of the message.
    backend.emit('snapshot', makeSnapshot({ last_error: 'core stopped again' }))
    expect(ui.store.toastText.value).toBe('core stopped again')
    expect(ui.store.toastIsError.value).toBe(true)
    ui.stop()
  })

  it('keeps a message that tells the user what to do until the user acts', async () => {
    const advice =
      'Linux не разрешила запуск VPN в режиме TUN: программе нужна возможность CAP_NET_ADMIN ' +
      '(sudo setcap cap_net_admin+ep /opt/tovra/tovra_desktop).'
    let act: () => void = () => undefined
    const backend = polledBackend(makeSnapshot({ last_error: advice }))
    const { ui } = await startedInterface(backend, null, {
      onUserAction: (handler) => {
        act = handler
        return () => undefined
      },
    })
    ui.store.showMessage('Сначала добавьте подписку провайдера', 'error')
    await settle(60_000)
    expect(ui.store.toastText.value).toBe('Сначала добавьте подписку провайдера')
    act()
    // The last error that waited shows no more; neither comes back.
    expect(ui.store.toastText.value).toBe('')
    await settle(60_000)
    expect(ui.store.toastText.value).toBe('')
    // An ordinary message still goes after its lifetime.
    ui.store.showMessage('plain')
    await settle(4500)
    expect(ui.store.toastText.value).toBe('')
    ui.stop()
  })

  it('shows a last error once for its lifetime, and again only when it changes', async () => {
    const backend = polledBackend(makeSnapshot({ last_error: 'core stopped' }))
    const { ui } = await startedInterface(backend, null)
    expect(ui.store.toastText.value).toBe('core stopped')
    expect(ui.store.toastIsError.value).toBe(true)
    ui.store.showMessage('hidden behind the error')
    await settle(LAST_ERROR_LIFETIME_MS - 1)
    backend.emit('snapshot', makeSnapshot({ last_error: 'core stopped' }))
    expect(ui.store.toastText.value).toBe('core stopped')
    await settle(1)
    expect(ui.store.toastText.value).toBe('')
    backend.emit('snapshot', makeSnapshot({ last_error: 'another' }))
    expect(ui.store.toastText.value).toBe('another')
    ui.stop()
  })

  it('names the server kept after a failed switch, without its flag', async () => {
    const backend = polledBackend()
    const servers = [server('s1', { name: '🇩🇪 Frankfurt $&' })]
    const { ui } = await startedInterface(
      backend,
      makeSnapshot({ servers, connected: true, active_server_id: 's1', last_error: 'server_switch_previous_active' }),
    )
    expect(ui.store.toastText.value).toBe('Переключиться не удалось. Вы подключены к серверу «Frankfurt $&».')
    backend.emit('snapshot', makeSnapshot({ servers, last_error: 'server_switch_previous_active' }))
    expect(ui.store.toastText.value).toBe('Переключиться на выбранный сервер не удалось.')
    ui.stop()
  })

  it('tells why the new server failed after the code', async () => {
    const backend = polledBackend()
    const servers = [server('s1', { name: 'Frankfurt' })]
    const why = 'Hysteria did not start: the process exited (exit code: 1): failed to initialize client'
    const { ui } = await startedInterface(
      backend,
      makeSnapshot({ servers, connected: true, active_server_id: 's1', last_error: `server_switch_previous_active: ${why}` }),
    )
    expect(ui.store.toastText.value).toBe(
      `Переключиться не удалось. Вы подключены к серверу «Frankfurt». Выбранный сервер не прошёл проверку: ${why}`,
    )
    // The code is recognised only as a whole word before its reason.
    backend.emit('snapshot', makeSnapshot({ servers, last_error: 'server_switch_previous_active_other' }))
    expect(ui.store.toastText.value).toBe('server_switch_previous_active_other')
    ui.stop()
  })
})

describe('branding in the running interface', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  const branded = (doc: unknown) => makeSnapshot({ subscription: { premium_features: JSON.stringify(doc) } })

  it('sets the window title and the page language from the brand and the language', async () => {
    const { ui, record } = await startedInterface(polledBackend(), makeSnapshot({}, { language: 'fa' }))
    ui.store.adopt(branded({ title: 'X' }))
    await settle(0)
    expect(record.titles).toEqual(['Tovra · Tovra', 'X · Tovra'])
    expect(record.languages).toEqual(['en', 'fa', 'ru'])
    ui.store.adopt(makeSnapshot({}, { language: 'fa' }))
    await settle(0)
    expect(record.languages.at(-1)).toBe('fa')
    expect(ui.derived.direction.value).toBe('rtl')
    ui.stop()
  })

  it('shows a background only from the back end local copy, and drops an answer overtaken by a change', async () => {
    const backend = polledBackend()
    const answers: ReturnType<typeof deferred>[] = []
    backend.on('resolve_provider_background', () => {
      const answer = deferred()
      answers.push(answer)
      return answer.promise
    })
    const { ui } = await startedInterface(backend, makeSnapshot())
    const spec = (sha: string) => ({
      theme: {
        backgroundImage: {
          enabled: true,
          url: 'https://cdn.example/bg.webp',
          sha256: sha.repeat(64),
          width: 100,
          height: 100,
          focalX: 0.5,
          focalY: 0.5,
          scrim: 0.5,
        },
      },
    })
    ui.store.adopt(branded(spec('a')))
    await settle(0)
    ui.store.adopt(branded(spec('b')))
    await settle(0)
    // The same background record again asks nothing more.
    ui.store.adopt(branded(spec('b')))
    await settle(0)
    expect(answers).toHaveLength(2)
    answers[1]?.resolve('/data/provider-backgrounds/b b.webp')
    await settle(0)
    answers[0]?.resolve('/data/provider-backgrounds/a.webp')
    await settle(0)
    expect(ui.branding.providerBackground.value?.url).toBe(
      'asset://localhost/%2Fdata%2Fprovider-backgrounds%2Fb%20b.webp',
    )
    ui.stop()
  })

  it('sends each catalog impression once, on the catalog page only', async () => {
    const backend = polledBackend()
    let reply: unknown[] = [{ id: 'a', title: 'A' }]
    backend.on('fetch_recommendations', () => reply)
    backend.on('track_recommendation_event', () => null)
    const { ui } = await startedInterface(backend, makeSnapshot())
    await settle(0)
    expect(backend.of('track_recommendation_event')).toEqual([])
    ui.currentPage.value = 'catalog'
    await settle(0)
    ui.currentPage.value = 'home'
    await settle(0)
    ui.currentPage.value = 'catalog'
    await settle(0)
    reply = [{ id: 'a', title: 'A' }, { id: 'b', title: 'B' }]
    await ui.branding.loadCatalog(true)
    await settle(0)
    expect(backend.of('track_recommendation_event').map((args) => args.recommendationId)).toEqual(['a', 'b'])
    expect(backend.of('track_recommendation_event')[0]).toEqual({
      recommendationId: 'a',
      eventType: 'impression',
      target: 'card',
      placement: 'catalog',
    })
    ui.stop()
  })

  it('fetches the catalog on the first visit of its page, again only after a failure or when asked', async () => {
    const backend = polledBackend()
    let fail = true
    backend.on('fetch_recommendations', () => {
      if (fail) throw new Error('offline')
      return [{ id: 'a', title: 'A' }]
    })
    backend.on('track_recommendation_event', () => null)
    const { ui } = await startedInterface(backend, makeSnapshot({}, { language: 'ru' }))
    await settle(0)
    const fetches = () => backend.of('fetch_recommendations').length
    expect(fetches()).toBe(0)
    const visit = async () => {
      ui.currentPage.value = 'catalog'
      await settle(0)
      ui.currentPage.value = 'home'
      await settle(0)
    }
    await visit()
    expect(fetches()).toBe(1)
    fail = false
    await visit()
    expect(fetches()).toBe(2)
    await visit()
    expect(fetches()).toBe(2)
    await ui.branding.loadCatalog(true)
    expect(fetches()).toBe(3)
    ui.stop()
  })

  it('labels an entry without its own button text in the language shown now', async () => {
    const backend = polledBackend()
    backend.on('fetch_recommendations', () => [{ id: 'a', title: 'A' }, { id: 'b', title: 'B', ctaLabel: 'Go' }])
    backend.on('save_settings', (args) => makeSnapshot({}, args.settings as TovraSettings))
    const texts = tableLookup({ ru: { strings: { expr_open: 'Открыть' } }, en: { strings: { expr_open: 'Open' } } })
    const { platform } = fakePlatform()
    backend.on('get_snapshot', () => makeSnapshot({}, { language: 'ru' }))
    const ui = createInterface({ bridge: backend, platform, texts })
    await ui.start()
    await ui.branding.loadCatalog()
    expect(ui.branding.catalogEntries.value.map((e) => e.ctaLabel)).toEqual(['Открыть', 'Go'])
    ui.runner.updateSettings({ language: 'en' })
    expect(ui.branding.catalogEntries.value.map((e) => e.ctaLabel)).toEqual(['Open', 'Go'])
    ui.stop()
  })

  it('opens only safe links and reports a click before opening', async () => {
    const backend = polledBackend()
    backend.on('track_recommendation_event', () => null)
    backend.on('open_external_url', () => null)
    const { ui } = await startedInterface(backend, makeSnapshot())
    backend.forget()
    expect(await ui.openExternal('javascript:alert(1)')).toBe(false)
    expect(await ui.openExternal('http://plain.example')).toBe(false)
    expect(backend.calls).toEqual([])
    const [entry] = ui.branding.catalogEntries.value
    expect(entry).toBeUndefined()
    await ui.branding.openCatalogLink(
      {
        id: 'x',
        rank: 1,
        topTier: true,
        title: 'X',
        description: '',
        ctaLabel: '',
        siteUrl: 'https://x.example',
        telegramUrl: '',
        logoUrl: '',
      },
      'site',
    )
    expect(backend.names()).toEqual(['track_recommendation_event', 'open_external_url'])
    expect(backend.of('open_external_url')).toEqual([{ url: 'https://x.example' }])
    ui.stop()
  })
})
