export type BackendSettingKind = 'u32' | 'u16' | 'u64' | 'i64' | 'bool' | 'opt_bool' | 'text' | 'rules' | 'values'
export interface BackendSetting {
  key: string
  kind: BackendSettingKind
  default: unknown
  // The texts a choice setting takes.
  choices?: string[]
  // The bounds of a number, or of the numbers of a "low-high" text, with the message when they are broken.
  range?: { min: number; max: number; message: string }
  // "connection", "probe", "secret", "page_only", "as_typed", "blank_to_default".
  roles: string[]
}
export interface BackendSettingsList {
  settings: BackendSetting[]
}
export function loadBackendSettingsList(): { path: string; list: BackendSettingsList | null }
