// Number and time formats; every missing or unusable value reads "—".

// The units in the user's language.
export interface Units {
  bytes: readonly string[]
  speeds: readonly string[]
  ms: string
  s: string
}

export const ENGLISH_UNITS: Units = {
  bytes: ['B', 'KB', 'MB', 'GB', 'TB'],
  speeds: ['B/s', 'KB/s', 'MB/s', 'GB/s'],
  ms: 'ms',
  s: 's',
}

export function unitTexts(t: (key: string) => string): Units {
  return {
    bytes: ['unit_b', 'unit_kb', 'unit_mb', 'unit_gb', 'unit_tb'].map(t),
    speeds: ['unit_bps', 'unit_kbps', 'unit_mbps', 'unit_gbps'].map(t),
    ms: t('unit_ms'),
    s: t('unit_s'),
  }
}

function scaled(value: number, units: readonly string[], decimalsFrom: number): string {
  let v = value
  let unit = 0
  while (v >= 1024 && unit < units.length - 1) {
    v /= 1024
    unit += 1
  }
  const text = unit >= decimalsFrom ? v.toFixed(1) : String(Math.round(v))
  return `${text} ${units[unit]}`
}

export function formatBytes(value: unknown, units: Units = ENGLISH_UNITS): string {
  if (typeof value !== 'number' || !Number.isFinite(value) || value < 0) return '—'
  return scaled(value, units.bytes, 2)
}

export function formatSpeed(value: unknown, units: Units = ENGLISH_UNITS): string {
  if (typeof value !== 'number' || !Number.isFinite(value) || value <= 0) return `0 ${units.speeds[0]}`
  return scaled(value, units.speeds, 1)
}

export function formatUptime(value: unknown): string {
  const total = typeof value === 'number' && Number.isFinite(value) && value > 0 ? Math.floor(value) : 0
  const hours = Math.floor(total / 3600)
  const minutes = String(Math.floor((total % 3600) / 60)).padStart(2, '0')
  const seconds = String(total % 60).padStart(2, '0')
  return hours > 0 ? `${hours}:${minutes}:${seconds}` : `${minutes}:${seconds}`
}

export function formatPing(value: unknown, unit: unknown, units: Units = ENGLISH_UNITS): string {
  if (typeof value !== 'number' || !Number.isFinite(value) || value <= 0 || value >= 9999) return '—'
  if (unit === 'seconds') return `${(value / 1000).toFixed(value >= 1000 ? 2 : 3)} ${units.s}`
  return `${Math.round(value)} ${units.ms}`
}

// A connection-history time ("1797414426.334", Unix seconds) as the date and
// time in the user's locale; a text that is no such time is shown as it is.
export function formatHistoryTime(value: unknown, locale: string): string {
  if (typeof value !== 'string' && typeof value !== 'number') return '—'
  const seconds = Number(value)
  if (!Number.isFinite(seconds) || seconds <= 0) return String(value)
  const date = new Date(seconds * 1000)
  if (Number.isNaN(date.getTime())) return String(value)
  return new Intl.DateTimeFormat(locale, { dateStyle: 'short', timeStyle: 'medium' }).format(date)
}

// The application log's lines start with Unix seconds and milliseconds
// ("1765962303.125 text"): shown as the local date and time
// ("2025-12-17 10:05:03.125 text"), the rest of each line as it is.
export function localLogTimes(text: string): string {
  const two = (n: number) => String(n).padStart(2, '0')
  return text.replace(/^(\d{1,12})\.(\d{3})(?= |$)/gm, (stamp: string, seconds: string, millis: string) => {
    const at = new Date(Number(seconds) * 1000)
    if (Number.isNaN(at.getTime())) return stamp
    const date = `${at.getFullYear()}-${two(at.getMonth() + 1)}-${two(at.getDate())}`
    return `${date} ${two(at.getHours())}:${two(at.getMinutes())}:${two(at.getSeconds())}.${millis}`
  })
}
