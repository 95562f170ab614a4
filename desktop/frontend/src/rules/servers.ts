// The server list as the pages show it.

import type { AppSnapshot, TovraServer } from '../core/types'

export function find_server(servers: readonly TovraServer[], id: unknown): TovraServer | null {
  if (typeof id !== 'string') return null
  return servers.find((server) => server.id === id) ?? null
}

export function selected_server(snapshot: AppSnapshot | null): TovraServer | null {
  if (!snapshot) return null
  return find_server(snapshot.servers, snapshot.selected_server_id) ?? snapshot.servers[0] ?? null
}

export function active_server(snapshot: AppSnapshot | null): TovraServer | null {
  return snapshot ? find_server(snapshot.servers, snapshot.active_server_id) : null
}

export function fastest_server(snapshot: AppSnapshot | null): TovraServer | null {
  return snapshot ? find_server(snapshot.servers, snapshot.stats?.fastest_server_id) : null
}

// A pair of regional indicator symbols, with an optional variation selector.
const FLAG_EMOJI = /[\u{1F1E6}-\u{1F1FF}]{2}\u{FE0F}?/gu

export function server_display_name(server: TovraServer | null | undefined): string {
  const name = server?.name
  if (typeof name !== 'string') return ''
  return name.replace(FLAG_EMOJI, '').trim()
}

export function server_country_code(server: TovraServer): string {
  const code = typeof server.country_code === 'string' ? server.country_code : ''
  return code === 'VPN' ? '' : code
}

export function protocol_label(protocol: unknown): string {
  return typeof protocol === 'string' && protocol !== '' ? protocol.toUpperCase() : 'VPN'
}

function order_of(server: TovraServer): number {
  return typeof server.order === 'number' && Number.isFinite(server.order) ? server.order : 0
}

function ping_key(server: TovraServer): number {
  return typeof server.ping === 'number' && Number.isFinite(server.ping) ? server.ping : 999999
}

// A country is known when its code is two letters; the rest sort last.
function country_key(server: TovraServer): string | null {
  const code = server_country_code(server).trim()
  return /^[A-Za-z]{2}$/.test(code) ? code.toUpperCase() : null
}

// Stable: Array.prototype.sort keeps equal elements in their order.
export function sort_servers(servers: readonly TovraServer[], sort: unknown): TovraServer[] {
  const list = [...servers]
  const by_order = (a: TovraServer, b: TovraServer) => order_of(a) - order_of(b)
  if (sort === 'ping') {
    return list.sort((a, b) => ping_key(a) - ping_key(b) || by_order(a, b))
  }
  if (sort === 'country') {
    return list.sort((a, b) => {
      const ca = country_key(a)
      const cb = country_key(b)
      if (ca !== cb) {
        if (ca === null) return 1
        if (cb === null) return -1
        return ca < cb ? -1 : 1
      }
      return by_order(a, b)
    })
  }
  return list.sort(by_order)
}

export function filter_servers(servers: TovraServer[], search: string, locale: string): TovraServer[] {
  const needle = search.trim().toLocaleLowerCase(locale)
  if (needle === '') return servers
  return servers.filter((server) => {
    const haystack = [
      server_display_name(server),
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
export function flag_image_url(server: TovraServer, failed: ReadonlySet<string>): string {
  const code = server_country_code(server).toLowerCase()
  if (!/^[a-z]{2}$/.test(code) || failed.has(code)) return ''
  return `/flags/${code}.svg`
}
