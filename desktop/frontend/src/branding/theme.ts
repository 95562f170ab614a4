// Which theme the interface wears, with and without a provider preset.

import type { TovraSettings } from '../core/types'
import { resolve_theme } from '../rules/theme'
import type { ProviderProfile } from './profile'

export function follows_provider_theme(settings: TovraSettings | null, profile: ProviderProfile | null): boolean {
  if (!settings || !profile || profile.themePreset === '') return false
  const follow = settings.follow_provider_theme
  if (follow === true || follow === false) return follow
  const theme = settings.theme
  return theme === 'nova' || theme === 'provider' || theme === profile.themePreset
}

export function theme_choice(settings: TovraSettings | null, following: boolean): string {
  return following ? 'provider' : resolve_theme(settings?.theme)
}

export function theme_class(
  following: boolean,
  profile: ProviderProfile | null,
  choice: string,
  prefers_light: boolean,
): string {
  const name = following && profile ? profile.themePreset : choice
  if (name === 'system') return prefers_light ? 'theme-light' : 'theme-dark'
  return `theme-${name}`
}

export function brand_subtitle(profile: ProviderProfile | null, version: string): string {
  if (profile) return profile.subtitle !== '' ? profile.subtitle : 'Powered by Tovra'
  return `Desktop ${version}`
}

export function document_title(brand_title: string): string {
  return `${brand_title} · Tovra`
}
