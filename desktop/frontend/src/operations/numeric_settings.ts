// The numeric settings, with the bounds the back end enforces and its own
// texts for them. An edit outside them is refused in its field, so one bad
// number never makes the whole settings record fail to save.

interface NumericRange {
  min: number
  max: number
  message: string
}

const LISTENER_PORTS = 'listener ports must be between 1024 and 65535'
const TIMEOUTS = 'connection timeouts are outside the supported range'
const LIMITS = 'connection limits are outside the supported range'

const NUMERIC_SETTINGS: Record<string, NumericRange> = {
  proxy_port: { min: 1024, max: 65535, message: LISTENER_PORTS },
  clash_api_port: { min: 1024, max: 65535, message: LISTENER_PORTS },
  tun_mtu: { min: 1280, max: 9000, message: 'TUN MTU must be between 1280 and 9000' },
  mux_concurrency: { min: 1, max: 1024, message: 'Mux concurrency must be between 1 and 1024' },
  reconnect_delay_ms: { min: 250, max: 300000, message: TIMEOUTS },
  ping_timeout_ms: { min: 250, max: 120000, message: TIMEOUTS },
  tcp_idle_timeout: { min: 1, max: 86400, message: LIMITS },
  max_tcp_connections: { min: 1, max: 1000000, message: LIMITS },
  max_udp_connections: { min: 1, max: 1000000, message: LIMITS },
  subscription_expire_days: {
    min: 1,
    max: 30,
    message: 'subscription expiry notification must be between 1 and 30 days',
  },
  settings_schema_version: { min: 0, max: 4294967295, message: 'settings_schema_version must be a whole number' },
  settings_honesty_version: { min: 0, max: 4294967295, message: 'settings_honesty_version must be a whole number' },
  last_subscription_update_ms: {
    min: 0,
    max: Number.MAX_SAFE_INTEGER,
    message: 'last_subscription_update_ms must be a whole number',
  },
}

export type NumericCheck = { ok: true; value: unknown } | { ok: false; message: string }

export function isNumericSetting(key: string): boolean {
  return key in NUMERIC_SETTINGS
}

// A number, or the text of a whole number as a field gives it; empty texts,
// NaN, fractions and values out of range are refused.
export function checkSettingValue(key: string, value: unknown): NumericCheck {
  const range = NUMERIC_SETTINGS[key]
  if (!range) return { ok: true, value }
  let n: number
  if (typeof value === 'number') n = value
  else if (typeof value === 'string' && /^\s*[+-]?\d+\s*$/.test(value)) n = Number(value.trim())
  else return { ok: false, message: range.message }
  if (!Number.isSafeInteger(n) || n < range.min || n > range.max) return { ok: false, message: range.message }
  return { ok: true, value: n }
}
