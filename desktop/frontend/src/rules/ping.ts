// Latency grades and the meter beside each server.

export type PingGrade = 'unknown' | 'good' | 'fair' | 'poor'

function limits(method: unknown): { good: number; fair: number } {
  const m = (typeof method === 'string' ? method : 'http_get').trim().toLowerCase()
  if (m === 'tcp' || m === 'icmp') return { good: 60, fair: 150 }
  if (m === 'http_head' || m === 'http_get') return { good: 120, fair: 300 }
  return { good: 200, fair: 500 }
}

function measured(ping: unknown): ping is number {
  return typeof ping === 'number' && Number.isFinite(ping) && ping > 0 && ping < 9999
}

export function gradePing(ping: unknown, method: unknown): PingGrade {
  if (!measured(ping)) return 'unknown'
  const { good, fair } = limits(method)
  if (ping < good) return 'good'
  if (ping < fair) return 'fair'
  return 'poor'
}

export function barsLevel(ping: unknown, method: unknown): number {
  const grade = gradePing(ping, method)
  if (grade === 'good') return 4
  if (grade === 'fair') return 3
  if (grade === 'poor') return (ping as number) < 2 * limits(method).fair ? 2 : 1
  return 0
}

export function dotsLevel(ping: unknown, method: unknown): number {
  return { unknown: 0, good: 3, fair: 2, poor: 1 }[gradePing(ping, method)]
}

export type PingStyle = 'VALUE' | 'BARS' | 'BARS_VALUE' | 'DOTS'

export function normalizePingStyle(style: unknown): PingStyle {
  const s = typeof style === 'string' ? style.trim().toUpperCase() : ''
  return s === 'VALUE' || s === 'BARS' || s === 'BARS_VALUE' || s === 'DOTS' ? s : 'BARS_VALUE'
}

// One flag per cell, lit from the first.
export function pingMeterCells(ping: unknown, method: unknown, style: unknown): boolean[] {
  const dots = normalizePingStyle(style) === 'DOTS'
  const level = dots ? dotsLevel(ping, method) : barsLevel(ping, method)
  return Array.from({ length: dots ? 3 : 4 }, (_, i) => i < level)
}

export function pingGradeClass(ping: unknown, method: unknown): string {
  return `grade-${gradePing(ping, method)}`
}
