// Status word, headline and the subscription figures.

import type { AppSnapshot } from '../core/types'
import { active_server, selected_server } from './servers'
import { format_bytes } from './format'
import { fill_text } from './language'

export type Translate = (key: string) => string

export function status_word(snapshot: AppSnapshot | null, t: Translate): string {
  if (!snapshot) return t('expr_loading')
  if (snapshot.connecting) return t('expr_connecting')
  if (snapshot.connected) return t('zaschischeno')
  return t('otklyuchen')
}

export function headline_text(snapshot: AppSnapshot | null, t: Translate): string {
  if (!snapshot) return ''
  if (snapshot.connected) {
    const active = active_server(snapshot)
    return active ? (active.name ?? '') : t('vpn_aktiven')
  }
  if (snapshot.settings.fastest_enabled && snapshot.servers.length > 0) return t('auto_select')
  const selected = selected_server(snapshot)
  if (selected) return selected.name ?? ''
  return t('vyberite_server_ili_dobavte_podpisku')
}

function text_or_empty(value: unknown): string {
  return typeof value === 'string' ? value : ''
}

// The host (with a port) of an address, or null when it does not parse.
function address_host(text: string): string | null {
  try {
    const host = new URL(text).host
    return host === '' ? null : host
  } catch {
    return null
  }
}

export function subscription_host(snapshot: AppSnapshot | null, t: Translate): string {
  const url = text_or_empty(snapshot?.settings.subscription_url).trim()
  if (url === '') return ''
  return address_host(url) ?? t('sohranennaya_podpiska')
}

export function subscription_title(snapshot: AppSnapshot | null, t: Translate): string {
  if (!snapshot) return t('expr_loading')
  const sub = snapshot.subscription ?? {}
  const named = [sub.title, sub.profile_title].map(text_or_empty).find((text) => text !== '')
  if (named) return named
  const url = text_or_empty(snapshot.settings.subscription_url)
  if (url !== '') return address_host(url.trim()) ?? t('sohranennaya_podpiska')
  return snapshot.servers.length > 0 ? t('lokalnye_servery') : t('podpiska_ne_zagruzhena')
}

function count(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? value : null
}

export interface TrafficFigures {
  used: number
  total: number
  has_data: boolean
  percent: number | null
  total_text: string
}

export function traffic_figures(snapshot: AppSnapshot | null, t: Translate): TrafficFigures {
  const sub = snapshot?.subscription ?? {}
  const upload = count(sub.upload)
  const download = count(sub.download)
  const total_value = count(sub.total)
  const used = (upload ?? 0) + (download ?? 0)
  const total = total_value ?? 0
  const has_data = upload !== null || download !== null
  let percent: number | null = null
  if (total > 0 && has_data) percent = used >= total ? 100 : Math.min(99, Math.floor((used * 100) / total))
  let total_text = '—'
  if (total_value !== null) total_text = total_value > 0 ? format_bytes(total_value) : t('bez_limita')
  return { used, total, has_data, percent, total_text }
}

export function has_subscription(snapshot: AppSnapshot | null): boolean {
  if (!snapshot) return false
  const sub = snapshot.subscription ?? {}
  return (
    text_or_empty(snapshot.settings.subscription_url) !== '' ||
    text_or_empty(sub.title) !== '' ||
    text_or_empty(sub.profile_title) !== '' ||
    count(sub.total) !== null
  )
}

const SECONDS_LIMIT = 100000000000

export function expiry_to_ms(value: unknown): number | null {
  if (typeof value !== 'number' || !Number.isFinite(value) || value <= 0) return null
  const ms = Math.trunc(value < SECONDS_LIMIT ? value * 1000 : value)
  return Number.isSafeInteger(ms) ? ms : null
}

export interface ExpiryNotice {
  state: 'expired' | 'soon'
  expiresAtMs: number
  daysRemaining: number
}

const DAY_MS = 86400000

export function compute_expiry_notice(expire: unknown, notify: boolean, days: unknown, now: number): ExpiryNotice | null {
  if (!notify) return null
  const expires = expiry_to_ms(expire)
  if (expires === null) return null
  const window_days =
    typeof days === 'number' && Number.isFinite(days) ? Math.min(30, Math.max(1, Math.trunc(days))) : 3
  const left = expires - now
  if (left <= 0) return { state: 'expired', expiresAtMs: expires, daysRemaining: 0 }
  if (left > window_days * DAY_MS) return null
  return { state: 'soon', expiresAtMs: expires, daysRemaining: Math.ceil(left / DAY_MS) }
}

export function snapshot_expiry_notice(snapshot: AppSnapshot | null, now: number): ExpiryNotice | null {
  if (!snapshot) return null
  const settings = snapshot.settings
  return compute_expiry_notice(
    snapshot.subscription?.expire,
    settings.subscription_expire_notify === true,
    settings.subscription_expire_days ?? 3,
    now,
  )
}

// The "soon" notice is one table text with the number of days inside.
export function expiry_notice_text(notice: ExpiryNotice | null, t: Translate): string {
  if (!notice) return ''
  if (notice.state === 'expired') return t('srok_podpiski_istek_obnovite_podpisku_ili_sv')
  return fill_text(t('expr_expires_in_days'), { days: notice.daysRemaining })
}

export function subscription_expired(snapshot: AppSnapshot | null, now: number): boolean {
  const expires = expiry_to_ms(snapshot?.subscription?.expire)
  return expires !== null && expires <= now
}

export function subscription_without_servers(snapshot: AppSnapshot | null): boolean {
  return !!snapshot && text_or_empty(snapshot.settings.subscription_url) !== '' && snapshot.servers.length === 0
}

export function subscription_state_text(snapshot: AppSnapshot | null, now: number, t: Translate): string {
  if (subscription_expired(snapshot, now)) return t('istekla')
  if (subscription_without_servers(snapshot)) return t('serverov_net')
  const figures = traffic_figures(snapshot, t)
  if (figures.total > 0 && figures.used >= figures.total) return t('limit_trafika')
  return t('aktivna')
}

export function format_expiry_date(
  expire: unknown,
  locale: string,
  now: number,
  expired_hint: string,
): string {
  const ms = expiry_to_ms(expire)
  if (ms === null) return '—'
  const date = new Date(ms)
  if (Number.isNaN(date.getTime())) return '—'
  const text = date.toLocaleDateString(locale, { day: '2-digit', month: 'short', year: 'numeric' })
  return ms <= now ? `${expired_hint} ${text}` : text
}
