// The settings page's rows, its settings type and its own lists of values
// against the back end's settings table (the list the C++ build writes from
// it): the keys, their kinds, defaults, choices and bounds.
import { describe, expect, it } from 'vitest'
import { checkSettingValue, isNumericSetting } from '../operations/numeric_settings'
import { ROUTING_PRESETS } from '../operations/tools'
import { UI_LANGUAGES } from '../rules/language'
import { THEMES } from '../rules/theme'
import { loadBackendSettingsList, type BackendSetting } from '../test_support/backend_settings_list.js'
import {
  DEFAULT_HEALTH_CHECK_URL,
  DEFAULT_PING_TEST_URL,
  TAB_ROWS,
  clampDays,
  type SettingsRow,
} from '../views/settings/settings_rows'
import type { TovraSettings } from './types'

const { path, list } = loadBackendSettingsList()
const backend = new Map((list?.settings ?? []).map((s) => [s.key, s]))
const rows: SettingsRow[] = Object.values(TAB_ROWS).flat()

const NUMBER_KINDS = new Set(['u16', 'u32', 'u64', 'i64'])
const isNumber = (s: BackendSetting) => NUMBER_KINDS.has(s.kind)

// The kind each member of the settings type has, by its type: the type
// check of the build fails when a member is missing here or has another
// type, so this list is the type, which the tests below compare.
type TypeKind<T> = [T] extends [boolean]
  ? 'bool'
  : [T] extends [boolean | null]
    ? 'opt_bool'
    : [T] extends [string]
      ? 'text'
      : [T] extends [number]
        ? 'number'
        : [T] extends [readonly unknown[]]
          ? 'list'
          : never
type NamedKeys<T> = keyof { [K in keyof T as string extends K ? never : number extends K ? never : K]: T[K] }
const TYPED: { [K in NamedKeys<TovraSettings>]: TypeKind<Exclude<TovraSettings[K], undefined>> } = {
  connection_mode: 'text',
  theme: 'text',
  follow_provider_theme: 'opt_bool',
  language: 'text',
  selected_server_id: 'text',
  welcome_seen: 'bool',
  fastest_enabled: 'bool',
  subscription_url: 'text',
  subscription_expire_notify: 'bool',
  subscription_expire_days: 'number',
  app_rules: 'list',
  proxy_port: 'number',
  clash_api_enabled: 'bool',
  clash_api_port: 'number',
  dns_hijack: 'bool',
  fake_dns: 'bool',
  allow_lan: 'bool',
  tls_fragment_enabled: 'bool',
  socks_auth_required: 'bool',
  ping_on_start: 'bool',
  server_sort: 'text',
  ping_method: 'text',
  ping_display_unit: 'text',
  ping_display_style: 'text',
  launch_at_login: 'bool',
}

function typeFits(kind: string, setting: BackendSetting): boolean {
  if (kind === 'number') return isNumber(setting)
  if (kind === 'list') return setting.kind === 'rules' || setting.kind === 'values'
  return kind === setting.kind
}

describe('settings page against the back end', () => {
  it('has the back end list to compare with', () => {
    expect(list, `no settings list at ${path}: build the C++ tree (or set TOVRA_SETTINGS_LIST)`).not.toBeNull()
  })

  it('edits only settings the back end has, each of the kind its row shows', () => {
    const problems: string[] = []
    for (const row of rows) {
      const setting = backend.get(row.key)
      if (!setting) {
        problems.push(`${row.key}: the back end has no such setting`)
        continue
      }
      const numeric = row.kind === 'readonly' || (row.kind === 'text' && (row.zeroFallback !== undefined || !!row.number))
      if (row.kind === 'check' && setting.kind !== 'bool') problems.push(`${row.key}: a check box for kind ${setting.kind}`)
      if (row.kind === 'choice' && !setting.choices) problems.push(`${row.key}: choices for a setting without choices`)
      if (numeric && !isNumber(setting)) problems.push(`${row.key}: a number field for kind ${setting.kind}`)
      if (row.kind === 'text' && !numeric && setting.kind !== 'text') problems.push(`${row.key}: a text field for kind ${setting.kind}`)
    }
    expect(problems).toEqual([])
  })

  it('offers only the choices the back end accepts', () => {
    const problems: string[] = []
    const offer = (key: string, values: readonly string[]) => {
      const choices = backend.get(key)?.choices ?? []
      for (const value of values) if (!choices.includes(value)) problems.push(`${key}: "${value}" is no choice`)
    }
    for (const row of rows) if (row.kind === 'choice') offer(row.key, row.options.map((o) => o.value))
    offer('routing_profile', ROUTING_PRESETS)
    offer('theme', THEMES)
    offer('language', ['system', ...UI_LANGUAGES])
    expect(problems).toEqual([])
  })

  it('shows the back end default where a field falls back', () => {
    const problems: string[] = []
    const same = (key: string, shown: unknown) => {
      const value = backend.get(key)?.default
      if (shown !== value) problems.push(`${key}: ${JSON.stringify(shown)} here, ${JSON.stringify(value)} in the back end`)
    }
    for (const row of rows) {
      if ((row.kind === 'text' || row.kind === 'readonly') && row.zeroFallback !== undefined) same(row.key, row.zeroFallback)
      if (row.kind === 'text' && row.fallback !== undefined) same(row.key, row.fallback)
    }
    same('ping_test_url', DEFAULT_PING_TEST_URL)
    same('health_check_url', DEFAULT_HEALTH_CHECK_URL)
    same('subscription_expire_days', clampDays(''))
    expect(problems).toEqual([])
  })

  it('keeps the back end bounds and their messages for every number', () => {
    const problems: string[] = []
    for (const setting of list?.settings ?? []) {
      if (isNumericSetting(setting.key) !== isNumber(setting)) {
        problems.push(`${setting.key}: kind ${setting.kind}, checked ${isNumericSetting(setting.key) ? '' : 'not '}as a number`)
      }
      const range = setting.range
      if (!range || !isNumber(setting)) continue
      for (const [value, accepted] of [
        [range.min, true],
        [range.max, true],
        [range.min - 1, false],
        [range.max + 1, false],
      ] as const) {
        const check = checkSettingValue(setting.key, value)
        const fits = accepted ? check.ok : !check.ok && check.message === range.message
        if (!fits) problems.push(`${setting.key}: ${value} ${accepted ? 'refused' : 'not refused with the back end message'}`)
      }
    }
    for (const row of rows) {
      if (row.kind !== 'text' || !row.number) continue
      const range = backend.get(row.key)?.range
      if (row.number.min !== range?.min || row.number.max !== range?.max) problems.push(`${row.key}: other bounds`)
    }
    // The expiry days: 1 to 30, clamped.
    const days = backend.get('subscription_expire_days')?.range
    if (clampDays('-1') !== days?.min || clampDays(String((days?.max ?? 0) + 1)) !== days?.max) {
      problems.push('subscription_expire_days: clamped to other bounds')
    }
    expect(problems).toEqual([])
  })

  it('types each setting it reads as the back end stores it', () => {
    const problems: string[] = []
    for (const [key, kind] of Object.entries(TYPED)) {
      const setting = backend.get(key)
      if (!setting) problems.push(`${key}: the back end has no such setting`)
      else if (!typeFits(kind, setting)) problems.push(`${key}: typed as ${kind}, kind ${setting.kind} in the back end`)
    }
    expect(problems).toEqual([])
  })

  it('knows every setting that only the page acts on', () => {
    const known = new Set<string>([...rows.map((r) => r.key), ...Object.keys(TYPED)])
    const pageOnly = (list?.settings ?? []).filter((s) => s.roles.includes('page_only')).map((s) => s.key)
    expect(pageOnly.length).toBeGreaterThan(0)
    expect(pageOnly.filter((key) => !known.has(key))).toEqual([])
  })
})
