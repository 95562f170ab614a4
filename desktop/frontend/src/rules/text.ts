// Cleaners for outside texts (provider documents, catalog entries): every
// value of the wrong kind gives an empty result, so nothing here throws.

import { isPlainObject } from '../core/types'

export function asObject(value: unknown): Record<string, unknown> {
  return isPlainObject(value) ? value : {}
}

// Cuts count code points, so a character outside the basic plane is never
// split into half a surrogate pair.
export function cutCodePoints(text: string, length: number): string {
  let count = 0
  let end = 0
  for (const ch of text) {
    if (count === length) return text.slice(0, end)
    count += 1
    end += ch.length
  }
  return text
}

export function cleanText(value: unknown, length: number): string {
  if (typeof value !== 'string') return ''
  return cutCodePoints(value.trim().replace(/\s+/g, ' '), length)
}

function parseUrl(text: string): URL | null {
  try {
    return new URL(text)
  } catch {
    return null
  }
}

// An https address with a host and without user name or password.
function isHttpsAddress(text: string): boolean {
  const url = parseUrl(text)
  return url !== null && url.protocol === 'https:' && url.hostname !== '' && url.username === '' && url.password === ''
}

const TELEGRAM_NAME = /^[A-Za-z][A-Za-z0-9_]{4,31}$/
const TELEGRAM_START = /^[A-Za-z0-9_-]{1,64}$/

// tg://resolve?domain=NAME, optionally with a start parameter; nothing else
// of the tg scheme opens.
function isTelegramResolve(text: string): boolean {
  const prefix = 'tg://resolve?'
  if (text.slice(0, prefix.length).toLowerCase() !== prefix) return false
  const query = text.slice(prefix.length)
  const seen = new Set<string>()
  let domain = ''
  for (const part of query.split('&')) {
    const eq = part.indexOf('=')
    if (eq <= 0) return false
    const key = part.slice(0, eq)
    const value = part.slice(eq + 1)
    if (seen.has(key)) return false
    seen.add(key)
    if (key === 'domain') {
      if (!TELEGRAM_NAME.test(value)) return false
      domain = value
    } else if (key === 'start') {
      if (!TELEGRAM_START.test(value)) return false
    } else {
      return false
    }
  }
  return domain !== ''
}

// A link the interface may open: https, or tg://resolve with a valid name.
// Every other scheme (http, javascript, file, other tg forms) gives empty.
export function safeLinkUrl(value: unknown): string {
  const text = cleanText(value, 500)
  if (text === '') return ''
  return isHttpsAddress(text) || isTelegramResolve(text) ? text : ''
}

// An image address: https only.
export function safeImageUrl(value: unknown): string {
  const text = cleanText(value, 1000)
  return text !== '' && isHttpsAddress(text) ? text : ''
}

export function hexColour(value: unknown): string {
  const text = cleanText(value, 9)
  return /^#(?:[0-9a-fA-F]{3}|[0-9a-fA-F]{6}|[0-9a-fA-F]{8})$/.test(text) ? text.toUpperCase() : ''
}

export function pickChoice<T extends string>(value: unknown, allowed: readonly T[]): T | '' {
  const text = cleanText(value, 40).toLowerCase()
  return (allowed as readonly string[]).includes(text) ? (text as T) : ''
}

export function numberInRange(value: unknown, low: number, high: number): value is number {
  return typeof value === 'number' && Number.isFinite(value) && value >= low && value <= high
}
