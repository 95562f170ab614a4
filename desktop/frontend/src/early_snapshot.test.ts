import { describe, expect, it, vi } from 'vitest'
import { BRIDGE_UNAVAILABLE, installBridge } from './core/bridge'
import { adoptEarlySnapshot } from './early_snapshot'
import page from '../index.html?raw'

// index.html's own inline script, run against a window of the test's.
const inlineScript = /<script>([\s\S]*?)<\/script>/.exec(page)?.[1] ?? ''

// `refusals`: how many sends fail before the transport works.
function pageWindow({ withTransport = true, refusals = 0 } = {}) {
  const sent: string[] = []
  const w = {} as Window
  if (withTransport) {
    w.__tovraTransport = {
      send(line: string) {
        if (refusals-- > 0) throw new Error('not now')
        sent.push(line)
      },
    }
  }
  new Function('window', inlineScript)(w)
  const fromBackEnd = (message: unknown) => w.__tovraReceive?.(JSON.stringify(message))
  return { w, sent, fromBackEnd }
}

// The request leaves once the parser has gone on (a task later).
const parsed = () => new Promise((resolve) => setTimeout(resolve, 0))

describe('the snapshot request of index.html', () => {
  it('is sent before the bundle runs and answers the first get_snapshot, with the lines before it kept in order', async () => {
    const { w, sent, fromBackEnd } = pageWindow()
    await parsed()
    expect(sent.map((line) => JSON.parse(line))).toEqual([{ cmd: 'get_snapshot', args: {}, id: 'early' }])
    fromBackEnd({ event: 'snapshot', payload: { version: 'older' } })
    fromBackEnd({ id: 'early', ok: { version: 'early' } })
    fromBackEnd({ event: 'snapshot', payload: { version: 'newer' } })

    const client = installBridge(w)
    const events = vi.fn()
    client.listen('snapshot', events)
    const bridge = adoptEarlySnapshot(w, client)
    expect(events.mock.calls.map(([payload]) => payload)).toEqual([{ version: 'older' }])
    events.mockClear()
    // As the interface starts: it listens once it has taken the first
    // snapshot, and then hears what came after it.
    const heard: unknown[] = []
    await expect(bridge.invoke('get_snapshot')).resolves.toEqual({ version: 'early' })
    bridge.listen('snapshot', (payload) => heard.push(payload))
    fromBackEnd({ event: 'snapshot', payload: { version: 'newest' } })
    await parsed()
    expect(heard).toEqual([{ version: 'newer' }, { version: 'newest' }])
    expect(sent).toHaveLength(1)

    // Later calls are the bridge's own, answered through it.
    const again = bridge.invoke('get_snapshot')
    const request = JSON.parse(sent[1] ?? 'null') as { cmd: string; id: number }
    expect(request.cmd).toBe('get_snapshot')
    fromBackEnd({ id: request.id, ok: { version: 'again' } })
    await expect(again).resolves.toEqual({ version: 'again' })
  })

  it('may be answered after the bundle took it over, an error reply included', async () => {
    const { w, sent, fromBackEnd } = pageWindow()
    const bridge = adoptEarlySnapshot(w, installBridge(w))
    const first = bridge.invoke('get_snapshot')
    await parsed()
    const other = bridge.invoke('get_logs')
    const otherId = (JSON.parse(sent[1] ?? 'null') as { id: number }).id
    fromBackEnd({ id: otherId, ok: 'log text' })
    fromBackEnd({ id: 'early', err: 'the state could not be read' })
    await expect(other).resolves.toBe('log text')
    await expect(first).rejects.toThrow('the state could not be read')
    // The early id answers nothing once taken.
    fromBackEnd({ id: 'early', ok: { version: 'late' } })
    expect(sent).toHaveLength(2)
  })

  it('is asked for again through the bridge when it could not be sent', async () => {
    const { w, sent, fromBackEnd } = pageWindow({ refusals: 1 })
    const bridge = adoptEarlySnapshot(w, installBridge(w))
    const first = bridge.invoke('get_snapshot')
    await parsed()
    const request = JSON.parse(sent[0] ?? 'null') as { cmd: string; id: number }
    expect(request.cmd).toBe('get_snapshot')
    fromBackEnd({ id: request.id, ok: { version: 'asked again' } })
    await expect(first).resolves.toEqual({ version: 'asked again' })
  })

  it('leaves the bridge as it is where no transport was there to send it', async () => {
    const { w } = pageWindow({ withTransport: false })
    w.__tovraReceive?.(JSON.stringify({ event: 'snapshot', payload: {} }))
    const client = installBridge(w)
    const bridge = adoptEarlySnapshot(w, client)
    expect(bridge).toBe(client)
    await expect(bridge.invoke('get_snapshot')).rejects.toThrow(BRIDGE_UNAVAILABLE)
  })
})
