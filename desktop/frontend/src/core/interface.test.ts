import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { deferred, FakeBackend, make_snapshot, server } from '../test_support/fake_backend'
import { settle, started_interface } from '../test_support/interface'
import { LAST_ERROR_LIFETIME_MS } from './store'
import { POLL_PERIOD_MS } from './interface'

function polled_backend(first = make_snapshot()) {
  const backend = new FakeBackend()
  backend.on('get_snapshot', () => structuredClone(first))
  backend.on('ensure_connection', () => structuredClone(first))
  backend.on('refresh_runtime_stats', () => structuredClone(first))
  backend.on('save_settings', (args) => ({ ...structuredClone(first), settings: args.settings }))
  return backend
}

const poll_calls = (backend: FakeBackend) => backend.names().filter((n) => n === 'ensure_connection').length

describe('start and poll', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('recovers a failed start with the first poll, and runs no start-up ping without a snapshot', async () => {
    const backend = polled_backend(make_snapshot({ servers: [server('s1')] }, { ping_on_start: true }))
    backend.on('get_snapshot', () => {
      throw new Error('not ready')
    })
    backend.on('ping_all_servers', () => make_snapshot())
    const { ui } = await started_interface(backend, null)
    expect(ui.store.current_snapshot.value).toBeNull()
    expect(ui.store.toast_text.value).toBe('not ready')
    await settle(POLL_PERIOD_MS)
    expect(ui.store.current_snapshot.value?.servers).toHaveLength(1)
    expect(backend.names()).not.toContain('ping_all_servers')
    ui.stop()
  })

  it('pings every server at start with the cached results when the settings ask for it', async () => {
    const backend = polled_backend()
    backend.on('ping_all_servers', () => make_snapshot({ stats: { average_ping: 42 } }))
    const { ui } = await started_interface(backend, make_snapshot({ servers: [server('s1')] }, { ping_on_start: true }))
    await settle(0)
    expect(backend.of('ping_all_servers')).toEqual([{ reuseCachedGet: true }])
    expect(ui.store.current_snapshot.value?.stats?.average_ping).toBe(42)
    ui.stop()
  })

  it('stands aside while connecting, during an operation and while settings wait or save', async () => {
    const backend = polled_backend(make_snapshot({ connecting: true }))
    const { ui } = await started_interface(backend, null)
    await settle(POLL_PERIOD_MS)
    expect(poll_calls(backend)).toBe(0)

    ui.store.adopt(make_snapshot())
    const save = deferred()
    backend.on('save_settings', () => save.promise)
    ui.runner.update_settings({ theme: 'frost' })
    await settle(POLL_PERIOD_MS - 10)
    // The edit waits 260 ms and then saves; neither lets a tick through.
    expect(poll_calls(backend)).toBe(0)
    save.resolve(make_snapshot())
    await settle(POLL_PERIOD_MS)
    expect(poll_calls(backend)).toBe(1)

    const op = deferred()
    const running = ui.runner.run_operation(() => op.promise, '', 'select')
    await settle(POLL_PERIOD_MS)
    expect(poll_calls(backend)).toBe(1)
    op.resolve(null)
    await running
    ui.stop()
  })

  it('shows only the third failure in a row, and counts again after a good cycle', async () => {
    const backend = polled_backend()
    let fail = true
    backend.on('ensure_connection', () => {
      if (fail) throw new Error('back end down')
      return make_snapshot()
    })
    const { ui } = await started_interface(backend, make_snapshot())
    const shown: string[] = []
    for (let i = 0; i < 4; i += 1) {
      await settle(POLL_PERIOD_MS)
      shown.push(ui.store.toast_text.value)
    }
    // The third shows for its lifetime, shorter than a period; the fourth is silent.
    expect(shown).toEqual(['', '', 'back end down', ''])
    fail = false
    await settle(POLL_PERIOD_MS)
    fail = true
    await settle(2 * POLL_PERIOD_MS)
    expect(ui.store.toast_text.value).toBe('')
    await settle(POLL_PERIOD_MS)
    expect(ui.store.toast_text.value).toBe('back end down')
    ui.stop()
  })

  it('follows snapshot events and stops all of it when stopped', async () => {
    const backend = polled_backend()
    const { ui } = await started_interface(backend, make_snapshot())
    backend.emit('snapshot', make_snapshot({ connected: true }))
    expect(ui.store.current_snapshot.value?.connected).toBe(true)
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

  it('shows a last error once for its lifetime, and again only when it changes', async () => {
    const backend = polled_backend(make_snapshot({ last_error: 'core stopped' }))
    const { ui } = await started_interface(backend, null)
    expect(ui.store.toast_text.value).toBe('core stopped')
    expect(ui.store.toast_is_error.value).toBe(true)
    ui.store.show_message('hidden behind the error')
    await settle(LAST_ERROR_LIFETIME_MS - 1)
    backend.emit('snapshot', make_snapshot({ last_error: 'core stopped' }))
    expect(ui.store.toast_text.value).toBe('core stopped')
    await settle(1)
    expect(ui.store.toast_text.value).toBe('')
    backend.emit('snapshot', make_snapshot({ last_error: 'another' }))
    expect(ui.store.toast_text.value).toBe('another')
    ui.stop()
  })

  it('names the server kept after a failed switch, without its flag', async () => {
    const backend = polled_backend()
    const servers = [server('s1', { name: '🇩🇪 Frankfurt $&' })]
    const { ui } = await started_interface(
      backend,
      make_snapshot({ servers, connected: true, active_server_id: 's1', last_error: 'server_switch_previous_active' }),
    )
    expect(ui.store.toast_text.value).toBe('Переключиться не удалось. Вы подключены к серверу «Frankfurt $&».')
    backend.emit('snapshot', make_snapshot({ servers, last_error: 'server_switch_previous_active' }))
    expect(ui.store.toast_text.value).toBe('Переключиться на выбранный сервер не удалось.')
    ui.stop()
  })
})

describe('branding in the running interface', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  const branded = (doc: unknown) => make_snapshot({ subscription: { premium_features: JSON.stringify(doc) } })

  it('sets the window title and the page language from the brand and the language', async () => {
    const { ui, record } = await started_interface(polled_backend(), make_snapshot({}, { language: 'fa' }))
    ui.store.adopt(branded({ title: 'X' }))
    await settle(0)
    expect(record.titles).toEqual(['Tovra · Tovra', 'X · Tovra'])
    expect(record.languages).toEqual(['en', 'fa', 'ru'])
    ui.store.adopt(make_snapshot({}, { language: 'fa' }))
    await settle(0)
    expect(record.languages.at(-1)).toBe('fa')
    expect(ui.derived.direction.value).toBe('rtl')
    ui.stop()
  })

  it('shows a background only from the back end local copy, and drops an answer overtaken by a change', async () => {
    const backend = polled_backend()
    const answers: ReturnType<typeof deferred>[] = []
    backend.on('resolve_provider_background', () => {
      const answer = deferred()
      answers.push(answer)
      return answer.promise
    })
    const { ui } = await started_interface(backend, make_snapshot())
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
    expect(ui.branding.provider_background.value?.url).toBe(
      'asset://localhost/%2Fdata%2Fprovider-backgrounds%2Fb%20b.webp',
    )
    ui.stop()
  })

  it('sends each catalog impression once, on the catalog page only', async () => {
    const backend = polled_backend()
    let reply: unknown[] = [{ id: 'a', title: 'A' }]
    backend.on('fetch_recommendations', () => reply)
    backend.on('track_recommendation_event', () => null)
    const { ui } = await started_interface(backend, make_snapshot())
    await settle(0)
    expect(backend.of('track_recommendation_event')).toEqual([])
    ui.current_page.value = 'catalog'
    await settle(0)
    ui.current_page.value = 'home'
    await settle(0)
    ui.current_page.value = 'catalog'
    await settle(0)
    reply = [{ id: 'a', title: 'A' }, { id: 'b', title: 'B' }]
    await ui.branding.load_catalog(true)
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

  it('opens only safe links and reports a click before opening', async () => {
    const backend = polled_backend()
    backend.on('track_recommendation_event', () => null)
    backend.on('open_external_url', () => null)
    const { ui } = await started_interface(backend, make_snapshot())
    backend.forget()
    expect(await ui.open_external('javascript:alert(1)')).toBe(false)
    expect(await ui.open_external('http://plain.example')).toBe(false)
    expect(backend.calls).toEqual([])
    const [entry] = ui.branding.catalog_entries.value
    expect(entry).toBeUndefined()
    await ui.branding.open_catalog_link(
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
