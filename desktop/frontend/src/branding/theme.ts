// Which theme the interface wears, with and without a provider preset.

import type { TovraSettings } from '../core/types'
import { resolveTheme } from '../rules/theme'
import type { ProviderProfile } from './profile'

export function followsProviderTheme(settings: TovraSettings | null, profile: ProviderProfile | null): boolean {
  if (!settings || !profile || profile.themePreset === '') return false
  const follow = settings.follow_provider_theme
  if (follow === true || follow === false) return follow
  const theme = settings.theme
  return theme === 'nova' || theme === 'provider' || theme === profile.themePreset
}

export function themeChoice(settings: TovraSettings | null, following: boolean): string {
  return following ? 'provider' : resolveTheme(settings?.theme)
}

export function themeClass(
  following: boolean,
  profile: ProviderProfile | null,
  choice: string,
  prefersLight: boolean,
): string {
  const name = following && profile ? profile.themePreset : choice
  if (name === 'system') return prefersLight ? 'theme-light' : 'theme-dark'
  return `theme-${name}`
}

export function brandSubtitle(profile: ProviderProfile | null, version: string): string {
  if (profile) return profile.subtitle !== '' ? profile.subtitle : 'Powered by Tovra'
  return `Desktop ${version}`
}

export function documentTitle(brandTitle: string): string {
  return `${brandTitle} · Tovra`
}
