// Status word, headline and the subscription figures.

import type { AppSnapshot } from '../core/types'
import { activeServer, selectedServer } from './servers'
import { formatBytes, unitTexts } from './format'
import { fillText } from './language'

export type Translate = (key: string) => string

export function statusWord(snapshot: AppSnapshot | null, t: Translate): string {
  if (!snapshot) return t('expr_loading')
  if (snapshot.connecting) return t('expr_connecting')
  if (snapshot.connected) return t('zaschischeno')
  return t('otklyuchen')
}

export function headlineText(snapshot: AppSnapshot | null, t: Translate): string {
  if (!snapshot) return ''
  if (snapshot.connected) {
    const active = activeServer(snapshot)
    return active ? (active.name ?? '') : t('vpn_aktiven')
  }
  if (snapshot.settings.fastest_enabled && snapshot.servers.length > 0) return t('auto_select')
  const selected = selectedServer(snapshot)
  if (selected) return selected.name ?? ''
  return t('vyberite_server_ili_dobavte_podpisku')
}

function textOrEmpty(value: unknown): string {
  return typeof value === 'string' ? value : ''
}

// The host (with a port) of an address, or null when it does not parse.
function addressHost(text: string): string | null {
  try {
    const host = new URL(text).host
    return host === '' ? null : host
  } catch {
    return null
  }
}

export function subscriptionHost(snapshot: AppSnapshot | null, t: Translate): string {
  const url = textOrEmpty(snapshot?.settings.subscription_url).trim()
  if (url === '') return ''
  return addressHost(url) ?? t('sohranennaya_podpiska')
}

export function subscriptionTitle(snapshot: AppSnapshot | null, t: Translate): string {
  if (!snapshot) return t('expr_loading')
  const sub = snapshot.subscription ?? {}
  const named = [sub.title, sub.profile_title].map(textOrEmpty).find((text) => text !== '')
  if (named) return named
  const url = textOrEmpty(snapshot.settings.subscription_url)
  if (url !== '') return addressHost(url.trim()) ?? t('sohranennaya_podpiska')
  return snapshot.servers.length > 0 ? t('lokalnye_servery') : t('podpiska_ne_zagruzhena')
}

function count(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? value : null
}

export interface TrafficFigures {
  used: number
  total: number
  hasData: boolean
  percent: number | null
  totalText: string
}

export function trafficFigures(snapshot: AppSnapshot | null, t: Translate): TrafficFigures {
  const sub = snapshot?.subscription ?? {}
  const upload = count(sub.upload)
  const download = count(sub.download)
  const totalValue = count(sub.total)
  const used = (upload ?? 0) + (download ?? 0)
  const total = totalValue ?? 0
  const hasData = upload !== null || download !== null
  let percent: number | null = null
  if (total > 0 && hasData) percent = used >= total ? 100 : Math.min(99, Math.floor((used * 100) / total))
  let totalText = '—'
  if (totalValue !== null) totalText = totalValue > 0 ? formatBytes(totalValue, unitTexts(t)) : t('bez_limita')
  return { used, total, hasData, percent, totalText }
}

export function hasSubscription(snapshot: AppSnapshot | null): boolean {
  if (!snapshot) return false
  const sub = snapshot.subscription ?? {}
  return (
    textOrEmpty(snapshot.settings.subscription_url) !== '' ||
    textOrEmpty(sub.title) !== '' ||
    textOrEmpty(sub.profile_title) !== '' ||
    count(sub.total) !== null
  )
}

const SECONDS_LIMIT = 100000000000

export function expiryToMs(value: unknown): number | null {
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

export function computeExpiryNotice(expire: unknown, notify: boolean, days: unknown, now: number): ExpiryNotice | null {
  if (!notify) return null
  const expires = expiryToMs(expire)
  if (expires === null) return null
  const windowDays =
    typeof days === 'number' && Number.isFinite(days) ? Math.min(30, Math.max(1, Math.trunc(days))) : 3
  const left = expires - now
  if (left <= 0) return { state: 'expired', expiresAtMs: expires, daysRemaining: 0 }
  if (left > windowDays * DAY_MS) return null
  return { state: 'soon', expiresAtMs: expires, daysRemaining: Math.ceil(left / DAY_MS) }
}

export function snapshotExpiryNotice(snapshot: AppSnapshot | null, now: number): ExpiryNotice | null {
  if (!snapshot) return null
  const settings = snapshot.settings
  return computeExpiryNotice(
    snapshot.subscription?.expire,
    settings.subscription_expire_notify === true,
    settings.subscription_expire_days ?? 3,
    now,
  )
}

// The "soon" notice is one table text with the number of days inside.
export function expiryNoticeText(notice: ExpiryNotice | null, t: Translate): string {
  if (!notice) return ''
  if (notice.state === 'expired') return t('srok_podpiski_istek_obnovite_podpisku_ili_sv')
  return fillText(t('expr_expires_in_days'), { days: notice.daysRemaining })
}

export function subscriptionExpired(snapshot: AppSnapshot | null, now: number): boolean {
  const expires = expiryToMs(snapshot?.subscription?.expire)
  return expires !== null && expires <= now
}

export function subscriptionWithoutServers(snapshot: AppSnapshot | null): boolean {
  return !!snapshot && textOrEmpty(snapshot.settings.subscription_url) !== '' && snapshot.servers.length === 0
}

export function subscriptionStateText(snapshot: AppSnapshot | null, now: number, t: Translate): string {
  if (subscriptionExpired(snapshot, now)) return t('istekla')
  if (subscriptionWithoutServers(snapshot)) return t('serverov_net')
  const figures = trafficFigures(snapshot, t)
  if (figures.total > 0 && figures.used >= figures.total) return t('limit_trafika')
  return t('aktivna')
}

export function formatExpiryDate(
  expire: unknown,
  locale: string,
  now: number,
  expiredHint: string,
): string {
  const ms = expiryToMs(expire)
  if (ms === null) return '—'
  const date = new Date(ms)
  if (Number.isNaN(date.getTime())) return '—'
  const text = date.toLocaleDateString(locale, { day: '2-digit', month: 'short', year: 'numeric' })
  return ms <= now ? `${expiredHint} ${text}` : text
}
