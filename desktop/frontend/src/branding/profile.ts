// The provider's branding document (the subscription's premium_features
// text): title, logo address, link buttons, colours and control styles, the
// background image and the banner. Everything is read defensively; a value
// of the wrong kind counts as missing and is left out alone.

import { as_object, clean_text, hex_colour, number_in_range, pick_choice, safe_image_url, safe_link_url } from '../rules/text'
import { cut_code_points } from '../rules/text'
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
export function provider_features(premium_features: unknown): unknown {
  if (typeof premium_features !== 'string') return undefined
  const text = premium_features.trim()
  if (text === '') return undefined
  try {
    return JSON.parse(text) as unknown
  } catch {
    return undefined
  }
}

export function has_provider_profile(features: unknown): boolean {
  return features !== undefined && features !== null && features !== false && features !== 0 && features !== ''
}

function text_value(value: unknown): string | undefined {
  return typeof value === 'string' ? value : undefined
}

function radius_of(value: unknown): number {
  let n = NaN
  if (typeof value === 'number') n = value
  else if (typeof value === 'string' && value.trim() !== '') n = Number(value)
  if (!Number.isFinite(n) || n === 0) return 18
  return Math.min(30, Math.max(8, n))
}

function theme_styles(theme: Record<string, unknown>): { styles: Record<string, string>; classes: string[] } {
  const styles: Record<string, string> = {}
  const set = (colour: string, ...names: string[]) => {
    if (colour !== '') for (const name of names) styles[name] = colour
  }
  const accent = Array.isArray(theme.accent) ? theme.accent : []
  const background = Array.isArray(theme.background) ? theme.background : []
  set(hex_colour(accent[0]), '--blue')
  set(hex_colour(accent[1]), '--blue-2', '--green')
  set(hex_colour(background[0]), '--bg', '--sidebar')
  set(hex_colour(background[1]), '--provider-bg-b')
  set(hex_colour(theme.surface), '--panel', '--panel-strong', '--card')
  set(hex_colour(theme.text), '--text', '--soft')
  set(hex_colour(theme.muted), '--muted')
  styles['--radius'] = `${radius_of(theme.radius)}px`
  const classes: string[] = []
  const button = pick_choice(theme.buttonStyle, BUTTON_STYLES)
  if (button !== '') classes.push(`provider-button-${button}`)
  const card = pick_choice(theme.cardStyle, CARD_STYLES)
  if (card !== '') classes.push(`provider-card-${card}`)
  return { styles, classes }
}

export function parse_provider_profile(document: unknown, fallback_title: string, web_page_url: string): ProviderProfile {
  const doc = as_object(document)
  const theme = as_object(doc.theme)
  const windows = as_object(as_object(doc.platforms).windows)
  const app_buttons = as_object(doc.appButtons)

  const own_title = text_value(doc.title) ?? text_value(doc.profileTitle)
  const title = clean_text(own_title, 64) || clean_text(fallback_title, 64) || 'Tovra'
  const themePreset = pick_choice(windows.themePreset, THEME_PRESETS)
  const customTheme = themePreset === 'provider'

  const imageUrl =
    [theme.logoUrl, windows.iconUrl, as_object(as_object(doc.appIcons).windows).icoUrl]
      .map(safe_image_url)
      .find((url) => url !== '') ?? ''

  const first_link = (...values: unknown[]) => values.map(safe_link_url).find((url) => url !== '') ?? ''
  const links: Record<ButtonKind, string> = {
    site: first_link(app_buttons.site, doc.siteUrl, web_page_url),
    bot: first_link(app_buttons.bot),
    channel: first_link(app_buttons.channel),
    support: first_link(app_buttons.support),
  }
  const buttons = BUTTON_KINDS.filter((kind) => links[kind] !== '').map((kind) => ({ kind, url: links[kind] }))

  const { styles, classes } = customTheme ? theme_styles(theme) : { styles: {}, classes: [] }
  return {
    title,
    subtitle: clean_text(doc.subtitle, 120),
    imageUrl,
    themePreset,
    customTheme,
    buttons,
    styles,
    classes,
  }
}

export function provider_banner_text(document: unknown): string {
  const banner = as_object(as_object(document).banner)
  return banner.enabled === true && typeof banner.text === 'string' ? banner.text.trim() : ''
}

const CONTROL_CHARACTERS = /[\u0000-\u0008\u000B\u000C\u000E-\u001F\u007F]/g

export function notice_text(announce: unknown, banner: string): string {
  const parts: string[] = []
  for (const value of [announce, banner]) {
    if (typeof value !== 'string') continue
    const text = value.replace(CONTROL_CHARACTERS, '').trim()
    if (text !== '' && !parts.includes(text)) parts.push(text)
  }
  return parts.join('\n\n')
}

export function support_link(support_url: unknown): string {
  return safe_link_url(typeof support_url === 'string' ? support_url.trim() : '')
}

// ---- background image ------------------------------------------------------

// The back end's resolve_provider_background takes the same record.
export type { ProviderBackgroundSpec } from '../core/commands'

function whole_in_range(value: unknown, low: number, high: number): value is number {
  return number_in_range(value, low, high) && Number.isInteger(value)
}

// The bounds the back end checks again before it downloads anything.
export function parse_background_spec(document: unknown): ProviderBackgroundSpec | null {
  const spec = as_object(as_object(as_object(document).theme).backgroundImage)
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
  if (!whole_in_range(width, 1, 2560) || !whole_in_range(height, 1, 2560)) return null
  if (!number_in_range(focalX, 0, 1) || !number_in_range(focalY, 0, 1)) return null
  if (!number_in_range(scrim, 0.35, 0.82)) return null
  return { enabled, url: parsed.href, sha256, width, height, focalX, focalY, scrim }
}

export function same_background_spec(a: ProviderBackgroundSpec | null, b: ProviderBackgroundSpec | null): boolean {
  if (a === null || b === null) return a === b
  return (Object.keys(a) as (keyof ProviderBackgroundSpec)[]).every((key) => a[key] === b[key])
}

export interface ProviderBackground {
  url: string
  position: string
  scrim: string
}

export function provider_background(spec: ProviderBackgroundSpec | null, resolved_url: string): ProviderBackground | null {
  if (!spec?.enabled || resolved_url === '') return null
  return {
    url: resolved_url,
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

function item_list(value: unknown): unknown[] {
  if (Array.isArray(value)) return value
  const doc = as_object(value)
  if (Array.isArray(doc.recommendedVpns)) return doc.recommendedVpns
  if (Array.isArray(doc.items)) return doc.items
  const ads = as_object(doc.ads)
  return Array.isArray(ads.recommendedVpns) ? ads.recommendedVpns : []
}

function rank_of(value: unknown): number {
  let n = NaN
  if (typeof value === 'number') n = value
  else if (typeof value === 'string' && value.trim() !== '') n = Number(value)
  const rank = !Number.isFinite(n) || n === 0 ? 999 : Math.round(n)
  return Math.min(999, Math.max(1, rank))
}

// `default_label` is the button text of an entry without its own.
export function normalize_recommendations(value: unknown, default_label: string): CatalogEntry[] {
  const seen = new Set<string>()
  const entries: CatalogEntry[] = []
  for (const raw of item_list(value)) {
    const own = as_object(raw)
    const item = { ...as_object(own.ad), ...own }
    const id = clean_text(item.id === undefined || item.id === null ? item.trackingId : item.id, 120)
    const title = clean_text(item.title, 64)
    if (id === '' || title === '' || seen.has(id)) continue
    seen.add(id)
    const rank = rank_of(item.rank)
    entries.push({
      id,
      rank,
      topTier: rank <= 3,
      title,
      description: clean_text(item.description, 180),
      ctaLabel: clean_text(item.ctaLabel, 32) || cut_code_points(default_label, 32),
      siteUrl: safe_link_url(item.siteUrl),
      telegramUrl: safe_link_url(item.telegramUrl),
      logoUrl: safe_image_url(item.logoUrl),
    })
  }
  return entries.sort((a, b) => a.rank - b.rank).slice(0, CATALOG_LIMIT)
}

// Provider entries first among equal ranks; they win over a fetched entry
// with the same id.
export function catalog_entries(provider: CatalogEntry[], fetched: CatalogEntry[]): CatalogEntry[] {
  const seen = new Set<string>()
  const merged: CatalogEntry[] = []
  for (const entry of [...provider, ...fetched]) {
    if (seen.has(entry.id)) continue
    seen.add(entry.id)
    merged.push(entry)
  }
  return merged.sort((a, b) => a.rank - b.rank).slice(0, CATALOG_LIMIT)
}
