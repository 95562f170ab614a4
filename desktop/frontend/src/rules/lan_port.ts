// The port of the separate LAN listener as the user is told it; the same
// walk as the configuration builder's.

import type { TovraSettings } from '../core/types'

const LOW = 1024
const HIGH = 65535

function clampPort(value: unknown): number {
  const n = typeof value === 'number' && Number.isFinite(value) ? Math.trunc(value) : LOW
  return Math.min(HIGH, Math.max(LOW, n))
}

export function computeLanPort(settings: TovraSettings | null | undefined): number {
  if (!settings) return 2081
  const proxy = clampPort(settings.proxy_port)
  const api = settings.clash_api_enabled === true ? clampPort(settings.clash_api_port) : null
  const span = HIGH - LOW + 1
  let candidate = proxy
  for (let step = 0; step < span; step += 1) {
    candidate = candidate === HIGH ? LOW : candidate + 1
    if (candidate !== proxy && candidate !== api) return candidate
  }
  return LOW
}
