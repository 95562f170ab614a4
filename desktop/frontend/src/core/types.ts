// The records the back end sends, as far as the interface reads them. Every
// record may carry more keys than listed; settings keys the interface does not
// know travel back unchanged in save_settings.

export interface AppRule {
  name: string
  path: string
  mode: string
  source?: string | null
}

export interface TovraSettings {
  connection_mode?: string
  theme?: string
  follow_provider_theme?: boolean | null
  language?: string
  selected_server_id?: string
  welcome_seen?: boolean
  fastest_enabled?: boolean
  subscription_url?: string
  subscription_expire_notify?: boolean
  subscription_expire_days?: number
  app_rules?: AppRule[]
  proxy_port?: number
  clash_api_enabled?: boolean
  clash_api_port?: number
  dns_hijack?: boolean
  fake_dns?: boolean
  allow_lan?: boolean
  tls_fragment_enabled?: boolean
  socks_auth_required?: boolean
  ping_on_start?: boolean
  server_sort?: string
  ping_method?: string
  ping_display_unit?: string
  ping_display_style?: string
  launch_at_login?: boolean
  [key: string]: unknown
}

export interface TovraServer {
  id: string
  order: number
  name?: string
  protocol?: string
  address?: string
  country_code?: string
  ping?: number | null
  available?: boolean
  [key: string]: unknown
}

export interface SubscriptionMeta {
  title?: string
  profile_title?: string
  announce?: string
  support_url?: string
  web_page_url?: string
  upload?: number | null
  download?: number | null
  total?: number | null
  expire?: number | null
  premium_features?: string
  [key: string]: unknown
}

export interface RuntimeStats {
  uptime_seconds?: number
  upload_bytes?: number
  download_bytes?: number
  active_connections?: number
  reconnect_attempts?: number
  average_ping?: number | null
  fastest_ping?: number | null
  fastest_server_id?: string | null
  [key: string]: unknown
}

export interface AppSnapshot {
  version: string
  admin?: boolean
  connected?: boolean
  connecting?: boolean
  selected_server_id?: string | null
  active_server_id?: string | null
  settings: TovraSettings
  // Raised by the back end at every change of the settings.
  settings_version?: number
  servers: TovraServer[]
  hwid?: string
  subscription?: SubscriptionMeta
  stats?: RuntimeStats
  sing_box_ready?: boolean
  core_path?: string | null
  // The programs the back end found and verified, and the one of them the
  // selected server needs that is missing.
  found_cores?: string[]
  selected_server_missing_core?: string | null
  provider_route_ready?: boolean
  system_locale?: string
  last_error?: string | null
  [key: string]: unknown
}

export function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

// A reply counts as a snapshot when it is an object with "version"; the
// settings and the server list are made present so that no rule has to test
// for them again.
export function asSnapshot(value: unknown): AppSnapshot | null {
  if (!isPlainObject(value) || !('version' in value)) return null
  const snapshot = value as AppSnapshot
  if (!isPlainObject(snapshot.settings)) snapshot.settings = {}
  if (!Array.isArray(snapshot.servers)) snapshot.servers = []
  return snapshot
}
