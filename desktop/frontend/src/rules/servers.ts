// The server list as the pages show it.

import type { AppSnapshot, TovraServer } from '../core/types'

export function findServer(servers: readonly TovraServer[], id: unknown): TovraServer | null {
  if (typeof id !== 'string') return null
  return servers.find((server) => server.id === id) ?? null
}

export function selectedServer(snapshot: AppSnapshot | null): TovraServer | null {
  if (!snapshot) return null
  return findServer(snapshot.servers, snapshot.selected_server_id) ?? snapshot.servers[0] ?? null
}

export function activeServer(snapshot: AppSnapshot | null): TovraServer | null {
  return snapshot ? findServer(snapshot.servers, snapshot.active_server_id) : null
}

export function fastestServer(snapshot: AppSnapshot | null): TovraServer | null {
  return snapshot ? findServer(snapshot.servers, snapshot.stats?.fastest_server_id) : null
}

// A pair of regional indicator symbols, with an optional variation selector.
const FLAG_EMOJI = /[\u{1F1E6}-\u{1F1FF}]{2}\u{FE0F}?/gu

export function serverDisplayName(server: TovraServer | null | undefined): string {
  const name = server?.name
  if (typeof name !== 'string') return ''
  return name.replace(FLAG_EMOJI, '').trim()
}

export function serverCountryCode(server: TovraServer): string {
  const code = typeof server.country_code === 'string' ? server.country_code : ''
  return code === 'VPN' ? '' : code
}

export function protocolLabel(protocol: unknown): string {
  return typeof protocol === 'string' && protocol !== '' ? protocol.toUpperCase() : 'VPN'
}

function orderOf(server: TovraServer): number {
  return typeof server.order === 'number' && Number.isFinite(server.order) ? server.order : 0
}

function pingKey(server: TovraServer): number {
  return typeof server.ping === 'number' && Number.isFinite(server.ping) ? server.ping : 999999
}

// A country is known when its code is two letters; the rest sort last.
function countryKey(server: TovraServer): string | null {
  const code = serverCountryCode(server).trim()
  return /^[A-Za-z]{2}$/.test(code) ? code.toUpperCase() : null
}

// Stable: Array.prototype.sort keeps equal elements in their order.
export function sortServers(servers: readonly TovraServer[], sort: unknown): TovraServer[] {
  const list = [...servers]
  const byOrder = (a: TovraServer, b: TovraServer) => orderOf(a) - orderOf(b)
  if (sort === 'ping') {
    return list.sort((a, b) => pingKey(a) - pingKey(b) || byOrder(a, b))
  }
  if (sort === 'country') {
    return list.sort((a, b) => {
      const ca = countryKey(a)
      const cb = countryKey(b)
      if (ca !== cb) {
        if (ca === null) return 1
        if (cb === null) return -1
        return ca < cb ? -1 : 1
      }
      return byOrder(a, b)
    })
  }
  return list.sort(byOrder)
}

export function filterServers(servers: TovraServer[], search: string, locale: string): TovraServer[] {
  const needle = search.trim().toLocaleLowerCase(locale)
  if (needle === '') return servers
  return servers.filter((server) => {
    const haystack = [
      serverDisplayName(server),
      typeof server.country_code === 'string' ? server.country_code : '',
      typeof server.address === 'string' ? server.address : '',
      typeof server.protocol === 'string' ? server.protocol : '',
    ]
      .join(' ')
      .toLocaleLowerCase(locale)
    return haystack.includes(needle)
  })
}

// Flag images: the embedded set has one per two-letter code; a code whose
// image failed once is not asked for again.
export function flagImageUrl(server: TovraServer, failed: ReadonlySet<string>): string {
  const code = serverCountryCode(server).toLowerCase()
  if (!/^[a-z]{2}$/.test(code) || failed.has(code)) return ''
  return `/flags/${code}.svg`
}
