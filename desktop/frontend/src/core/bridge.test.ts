import { describe, expect, it, vi } from 'vitest'
import { BRIDGE_UNAVAILABLE, BridgeClient, installBridge } from './bridge'

function connectedClient() {
  const sent: string[] = []
  const client = new BridgeClient(() => ({ send: (line: string) => void sent.push(line) }))
  const request = (i: number) => JSON.parse(sent[i] ?? 'null') as { cmd: string; args: unknown; id: number }
  return { client, sent, request }
}

describe('BridgeClient', () => {
  it('sends one line per request and matches replies that come out of order', async () => {
    const { client, request } = connectedClient()
    const first = client.invoke('get_snapshot')
    const second = client.invoke('select_server', { serverId: 's1' })
    const third = client.invoke('add_link', { link: 'vless://x' })
    expect(request(0)).toEqual({ cmd: 'get_snapshot', args: {}, id: request(0).id })
    expect(request(1).args).toEqual({ serverId: 's1' })
    expect(new Set([request(0).id, request(1).id, request(2).id]).size).toBe(3)

    client.receive(JSON.stringify({ id: request(2).id, err: 'bad link' }))
    client.receive(JSON.stringify({ id: request(0).id, ok: { version: 'a' } }))
    client.receive(JSON.stringify({ id: request(1).id, ok: { version: 'b' } }))

    await expect(first).resolves.toEqual({ version: 'a' })
    await expect(second).resolves.toEqual({ version: 'b' })
    await expect(third).rejects.toThrow('bad link')
    expect(client.pendingCalls).toBe(0)
  })

  it('drops lines that are not replies to a waiting call and keeps the calls waiting', async () => {
    const { client, request } = connectedClient()
    const call = client.invoke('get_snapshot')
    const id = request(0).id
    for (const line of ['not json', '[1,2]', '{"id":"x","ok":1}', JSON.stringify({ id: id + 100, ok: 1 })]) {
      client.receive(line)
    }
    expect(client.pendingCalls).toBe(1)
    client.receive(JSON.stringify({ id, ok: null }))
    await expect(call).resolves.toBeNull()
    // A second reply with the same id (a late one) changes nothing.
    client.receive(JSON.stringify({ id, err: 'late' }))
    expect(client.pendingCalls).toBe(0)
  })

  it('delivers events to every listener until it stops listening, apart from replies', () => {
    const { client } = connectedClient()
    const logged = vi.spyOn(console, 'error').mockImplementation(() => undefined)
    const seen: unknown[] = []
    const stop = client.listen('snapshot', (payload) => seen.push(payload))
    client.listen('snapshot', () => {
      throw new Error('a broken listener')
    })
    client.listen('other', () => seen.push('wrong event'))
    client.receive(JSON.stringify({ event: 'snapshot', payload: { version: '1' } }))
    stop()
    client.receive(JSON.stringify({ event: 'snapshot', payload: { version: '2' } }))
    expect(seen).toEqual([{ version: '1' }])
    expect(logged).toHaveBeenCalledTimes(2)
    logged.mockRestore()
  })

  it('fails a call at once without a transport or when sending throws', async () => {
    await expect(new BridgeClient(() => undefined).invoke('get_snapshot')).rejects.toThrow(BRIDGE_UNAVAILABLE)
    const failing = new BridgeClient(() => ({
      send: () => {
        throw new Error('window closed')
      },
    }))
    await expect(failing.invoke('get_snapshot')).rejects.toThrow('window closed')
    expect(failing.pendingCalls).toBe(0)
  })

  it('is reached through window.__tovraReceive and sends through window.__tovraTransport', async () => {
    const sent: string[] = []
    const client = installBridge(window)
    // The shell's transport may arrive after the client was made.
    window.__tovraTransport = { send: (line) => void sent.push(line) }
    const call = client.invoke('disconnect')
    const { id } = JSON.parse(sent[0] ?? '{}') as { id: number }
    window.__tovraReceive?.(JSON.stringify({ id, ok: { version: 'v' } }))
    await expect(call).resolves.toEqual({ version: 'v' })
    delete window.__tovraTransport
  })
})
