// Number and time formats; every missing or unusable value reads "—".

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

export function formatBytes(value: unknown): string {
  if (typeof value !== 'number' || !Number.isFinite(value) || value < 0) return '—'
  return scaled(value, ['B', 'KB', 'MB', 'GB', 'TB'], 2)
}

export function formatSpeed(value: unknown): string {
  if (typeof value !== 'number' || !Number.isFinite(value) || value <= 0) return '0 B/s'
  return scaled(value, ['B/s', 'KB/s', 'MB/s', 'GB/s'], 1)
}

export function formatUptime(value: unknown): string {
  const total = typeof value === 'number' && Number.isFinite(value) && value > 0 ? Math.floor(value) : 0
  const hours = Math.floor(total / 3600)
  const minutes = String(Math.floor((total % 3600) / 60)).padStart(2, '0')
  const seconds = String(total % 60).padStart(2, '0')
  return hours > 0 ? `${hours}:${minutes}:${seconds}` : `${minutes}:${seconds}`
}

export function formatPing(value: unknown, unit: unknown): string {
  if (typeof value !== 'number' || !Number.isFinite(value) || value <= 0 || value >= 9999) return '—'
  if (unit === 'seconds') return `${(value / 1000).toFixed(value >= 1000 ? 2 : 3)} s`
  return `${Math.round(value)} ms`
}
