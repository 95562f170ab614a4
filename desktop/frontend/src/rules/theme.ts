// The theme names of the settings, old names included.

import { cleanText } from './text'

export const THEMES = ['nova', 'frost', 'amoled', 'graphite', 'system'] as const
export type ThemeName = (typeof THEMES)[number]

const RENAMED: Record<string, ThemeName> = {
  aurora: 'nova',
  dark: 'nova',
  ocean: 'nova',
  midnight: 'graphite',
  light: 'frost',
}

export function resolveTheme(setting: unknown): ThemeName {
  const raw = typeof setting === 'string' && setting !== '' ? setting : 'nova'
  const name = cleanText(raw, 40).toLowerCase()
  const renamed = RENAMED[name] ?? name
  return (THEMES as readonly string[]).includes(renamed) ? (renamed as ThemeName) : 'nova'
}
