// The provider's branding document (the subscription's premium_features
// text): title, logo address, link buttons, colours and control styles, the
// background image and the banner. Everything is read defensively; a value
// of the wrong kind counts as missing and is left out alone.

import { asObject, cleanText, hexColour, numberInRange, pickChoice, safeImageUrl, safeLinkUrl } from '../rules/text'
import { cutCodePoints } from '../rules/text'
import type { ProviderBackgroundSpec } from '../core/commands'

export const THEME_PRESETS = ['nova', 'frost', 'amoled', 'graphite', 'provider', 'system'] as const
export type ThemePreset = (typeof THEME_PRESETS)[number]

const BUTTON_STYLES = ['solid', 'soft', 'outline', 'minimal'] as const
const CARD_STYLES = ['glass', 'solid', 'outlined', 'flat'] as const
export const BUTTON_KINDS = ['site', 'bot', 'channel', 'support'] as const
export type ButtonKind = (typeof BUTTON_KINDS)[number]

export interface ProviderButton {
  kind: ButtonKind
  url: string
}

export interface ProviderProfile {
  title: string
  subtitle: string
  imageUrl: string
  themePreset: ThemePreset | ''
  customTheme: boolean
  buttons: ProviderButton[]
  styles: Record<string, string>
  classes: string[]
}

// The parsed document, or undefined when the text is empty or not JSON.
export function providerFeatures(premium_features: unknown): unknown {
  if (typeof premium_features !== 'string') return undefined
  const text = premium_features.trim()
  if (text === '') return undefined
  try {
    return JSON.parse(text) as unknown
  } catch {
    return undefined
  }
}

export function hasProviderProfile(features: unknown): boolean {
  return features !== undefined && features !== null && features !== false && features !== 0 && features !== ''
}

function textValue(value: unknown): string | undefined {
  return typeof value === 'string' ? value : undefined
}

function radiusOf(value: unknown): number {
  let n = NaN
  if (typeof value === 'number') n = value
  else if (typeof value === 'string' && value.trim() !== '') n = Number(value)
  if (!Number.isFinite(n) || n === 0) return 18
  return Math.min(30, Math.max(8, n))
}

function themeStyles(theme: Record<string, unknown>): { styles: Record<string, string>; classes: string[] } {
  const styles: Record<string, string> = {}
  const set = (colour: string, ...names: string[]) => {
    if (colour !== '') for (const name of names) styles[name] = colour
  }
  const accent = Array.isArray(theme.accent) ? theme.accent : []
  const background = Array.isArray(theme.background) ? theme.background : []
  set(hexColour(accent[0]), '--blue')
  set(hexColour(accent[1]), '--blue-2', '--green')
  set(hexColour(background[0]), '--bg', '--sidebar')
  set(hexColour(background[1]), '--provider-bg-b')
  set(hexColour(theme.surface), '--panel', '--panel-strong', '--card')
  set(hexColour(theme.text), '--text', '--soft')
  set(hexColour(theme.muted), '--muted')
  styles['--radius'] = `${radiusOf(theme.radius)}px`
  const classes: string[] = []
  const button = pickChoice(theme.buttonStyle, BUTTON_STYLES)
  if (button !== '') classes.push(`provider-button-${button}`)
  const card = pickChoice(theme.cardStyle, CARD_STYLES)
  if (card !== '') classes.push(`provider-card-${card}`)
  return { styles, classes }
}

export function parseProviderProfile(document: unknown, fallbackTitle: string, webPageUrl: string): ProviderProfile {
  const doc = asObject(document)
  const theme = asObject(doc.theme)
  const windows = asObject(asObject(doc.platforms).windows)
  const appButtons = asObject(doc.appButtons)

  const ownTitle = textValue(doc.title) ?? textValue(doc.profileTitle)
  const title = cleanText(ownTitle, 64) || cleanText(fallbackTitle, 64) || 'Tovra'
  const themePreset = pickChoice(windows.themePreset, THEME_PRESETS)
  const customTheme = themePreset === 'provider'

  const imageUrl =
    [theme.logoUrl, windows.iconUrl, asObject(asObject(doc.appIcons).windows).icoUrl]
      .map(safeImageUrl)
      .find((url) => url !== '') ?? ''

  const firstLink = (...values: unknown[]) => values.map(safeLinkUrl).find((url) => url !== '') ?? ''
  const links: Record<ButtonKind, string> = {
    site: firstLink(appButtons.site, doc.siteUrl, webPageUrl),
    bot: firstLink(appButtons.bot),
    channel: firstLink(appButtons.channel),
    support: firstLink(appButtons.support),
  }
  const buttons = BUTTON_KINDS.filter((kind) => links[kind] !== '').map((kind) => ({ kind, url: links[kind] }))

  const { styles, classes } = customTheme ? themeStyles(theme) : { styles: {}, classes: [] }
  return {
    title,
    subtitle: cleanText(doc.subtitle, 120),
    imageUrl,
    themePreset,
    customTheme,
    buttons,
    styles,
    classes,
  }
}

export function providerBannerText(document: unknown): string {
  const banner = asObject(asObject(document).banner)
  return banner.enabled === true && typeof banner.text === 'string' ? banner.text.trim() : ''
}

const CONTROL_CHARACTERS = /[\u0000-\u0008\u000B\u000C\u000E-\u001F\u007F]/g

export function noticeText(announce: unknown, banner: string): string {
  const parts: string[] = []
  for (const value of [announce, banner]) {
    if (typeof value !== 'string') continue
    const text = value.replace(CONTROL_CHARACTERS, '').trim()
    if (text !== '' && !parts.includes(text)) parts.push(text)
  }
  return parts.join('\n\n')
}

export function supportLink(support_url: unknown): string {
  return safeLinkUrl(typeof support_url === 'string' ? support_url.trim() : '')
}

// ---- background image ------------------------------------------------------

// The back end's resolve_provider_background takes the same record.
export type { ProviderBackgroundSpec } from '../core/commands'

function wholeInRange(value: unknown, low: number, high: number): value is number {
  return numberInRange(value, low, high) && Number.isInteger(value)
}

// The bounds the back end checks again before it downloads anything.
export function parseBackgroundSpec(document: unknown): ProviderBackgroundSpec | null {
  const spec = asObject(asObject(asObject(document).theme).backgroundImage)
  const { enabled, url, sha256, width, height, focalX, focalY, scrim } = spec
  if (typeof enabled !== 'boolean') return null
  if (typeof url !== 'string' || url === '' || url.length > 2048) return null
  let parsed: URL
  try {
    parsed = new URL(url)
  } catch {
    return null
  }
  if (parsed.protocol !== 'https:' || parsed.hostname === '' || parsed.username !== '' || parsed.password !== '') {
    return null
  }
  if (typeof sha256 !== 'string' || !/^[0-9a-f]{64}$/.test(sha256)) return null
  if (!wholeInRange(width, 1, 2560) || !wholeInRange(height, 1, 2560)) return null
  if (!numberInRange(focalX, 0, 1) || !numberInRange(focalY, 0, 1)) return null
  if (!numberInRange(scrim, 0.35, 0.82)) return null
  return { enabled, url: parsed.href, sha256, width, height, focalX, focalY, scrim }
}

export function sameBackgroundSpec(a: ProviderBackgroundSpec | null, b: ProviderBackgroundSpec | null): boolean {
  if (a === null || b === null) return a === b
  return (Object.keys(a) as (keyof ProviderBackgroundSpec)[]).every((key) => a[key] === b[key])
}

export interface ProviderBackground {
  url: string
  position: string
  scrim: string
}

export function providerBackground(spec: ProviderBackgroundSpec | null, resolvedUrl: string): ProviderBackground | null {
  if (!spec?.enabled || resolvedUrl === '') return null
  return {
    url: resolvedUrl,
    position: `${spec.focalX * 100}% ${spec.focalY * 100}%`,
    scrim: `rgba(0, 0, 0, ${spec.scrim})`,
  }
}

// ---- catalog ----------------------------------------------------------------

export interface CatalogEntry {
  id: string
  rank: number
  topTier: boolean
  title: string
  description: string
  ctaLabel: string
  siteUrl: string
  telegramUrl: string
  logoUrl: string
}

export const CATALOG_LIMIT = 10

function itemList(value: unknown): unknown[] {
  if (Array.isArray(value)) return value
  const doc = asObject(value)
  if (Array.isArray(doc.recommendedVpns)) return doc.recommendedVpns
  if (Array.isArray(doc.items)) return doc.items
  const ads = asObject(doc.ads)
  return Array.isArray(ads.recommendedVpns) ? ads.recommendedVpns : []
}

function rankOf(value: unknown): number {
  let n = NaN
  if (typeof value === 'number') n = value
  else if (typeof value === 'string' && value.trim() !== '') n = Number(value)
  const rank = !Number.isFinite(n) || n === 0 ? 999 : Math.round(n)
  return Math.min(999, Math.max(1, rank))
}

// `default_label` is the button text of an entry without its own.
export function normalizeRecommendations(value: unknown, defaultLabel: string): CatalogEntry[] {
  const seen = new Set<string>()
  const entries: CatalogEntry[] = []
  for (const raw of itemList(value)) {
    const own = asObject(raw)
    const item = { ...asObject(own.ad), ...own }
    const id = cleanText(item.id === undefined || item.id === null ? item.trackingId : item.id, 120)
    const title = cleanText(item.title, 64)
    if (id === '' || title === '' || seen.has(id)) continue
    seen.add(id)
    const rank = rankOf(item.rank)
    entries.push({
      id,
      rank,
      topTier: rank <= 3,
      title,
      description: cleanText(item.description, 180),
      ctaLabel: cleanText(item.ctaLabel, 32) || cutCodePoints(defaultLabel, 32),
      siteUrl: safeLinkUrl(item.siteUrl),
      telegramUrl: safeLinkUrl(item.telegramUrl),
      logoUrl: safeImageUrl(item.logoUrl),
    })
  }
  return entries.sort((a, b) => a.rank - b.rank).slice(0, CATALOG_LIMIT)
}

// Provider entries first among equal ranks; they win over a fetched entry
// with the same id.
export function catalogEntries(provider: CatalogEntry[], fetched: CatalogEntry[]): CatalogEntry[] {
  const seen = new Set<string>()
  const merged: CatalogEntry[] = []
  for (const entry of [...provider, ...fetched]) {
    if (seen.has(entry.id)) continue
    seen.add(entry.id)
    merged.push(entry)
  }
  return merged.sort((a, b) => a.rank - b.rank).slice(0, CATALOG_LIMIT)
}
