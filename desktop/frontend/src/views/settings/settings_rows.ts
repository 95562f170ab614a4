// The settings page's tabs and rows as data: each row names its caption,
// the setting it edits, the values it writes and the fallback it shows.
// A caption that starts with "=" is shown as it stands (no translation).

export type SettingsTab =
  | 'general'
  | 'appearance'
  | 'connection'
  | 'tunnel'
  | 'dns'
  | 'lan'
  | 'subscriptions'
  | 'servers'
  | 'latency'
  | 'advanced'
  | 'backup'
  | 'about'

export const SETTINGS_TABS: readonly SettingsTab[] = [
  'general',
  'appearance',
  'connection',
  'tunnel',
  'dns',
  'lan',
  'subscriptions',
  'servers',
  'latency',
  'advanced',
  'backup',
  'about',
]

export interface ChoiceOption {
  value: string
  label: string
}

export type SettingsRow =
  | { kind: 'check'; key: string; label: string; hint?: string }
  | {
      kind: 'text'
      key: string
      label: string
      hint?: string
      fallback?: string
      // Shown while the setting is 0 or missing (numeric settings).
      zeroFallback?: number
      placeholder?: string
      password?: boolean
      number?: { min: number; max: number }
    }
  | { kind: 'choice'; key: string; label: string; options: ChoiceOption[] }
  | { kind: 'readonly'; key: string; label: string; zeroFallback: number }

export const DEFAULT_PING_TEST_URL = 'https://www.gstatic.com/generate_204'
export const DEFAULT_HEALTH_CHECK_URL = 'https://api.ipify.org/?format=json'

export const TAB_ROWS: Partial<Record<SettingsTab, SettingsRow[]>> = {
  general: [
    // The setting turns on reconnection after a drop; the caption says so.
    { kind: 'check', key: 'auto_reconnect', label: 'avtoperepodklyuchenie' },
    { kind: 'check', key: 'start_minimized', label: 'zapusk_svernutym' },
    { kind: 'check', key: 'minimize_to_tray', label: 'svorachivat_v_trey' },
    { kind: 'check', key: 'launch_at_login', label: 'zapusk_s_windows' },
    { kind: 'check', key: 'ping_on_start', label: 'ping_serverov_pri_zapuske' },
  ],
  connection: [
    {
      kind: 'choice',
      key: 'connection_mode',
      label: 'rezhim_tunnelya',
      options: [
        { value: 'tun', label: '=TUN' },
        { value: 'proxy', label: 'proksi' },
      ],
    },
    { kind: 'text', key: 'socks_username', label: 'imya_lan_proksi', hint: 'hint_auth_lan_listener' },
    { kind: 'text', key: 'socks_password', label: 'parol_lan_proksi', password: true },
    { kind: 'check', key: 'socks_auth_required', label: 'trebovat_parol_na_lan_listener' },
  ],
  tunnel: [
    { kind: 'check', key: 'sniffing', label: 'sniffing' },
    { kind: 'check', key: 'mux_enabled', label: '=Mux' },
    { kind: 'text', key: 'mux_concurrency', label: 'potoki_mux', zeroFallback: 8 },
    {
      kind: 'choice',
      key: 'xudp_action',
      label: '=xUDP UDP/443',
      options: [
        { value: 'reject', label: 'blokirovat' },
        { value: 'direct', label: 'napryamuyu' },
        { value: 'proxy', label: '=VPN' },
      ],
    },
    { kind: 'check', key: 'tls_fragment_enabled', label: 'fragmentaciya_tls', hint: 'hint_tls_fragmentation' },
  ],
  dns: [
    { kind: 'text', key: 'remote_dns', label: 'udalennyy_dns', fallback: 'https://1.1.1.1/dns-query' },
    { kind: 'text', key: 'local_dns', label: 'lokalnyy_dns', fallback: 'https://8.8.8.8/dns-query' },
    {
      kind: 'choice',
      key: 'dns_strategy',
      label: 'strategiya_zaprosov',
      options: [
        { value: 'ipv4_only', label: 'tolko_ipv4' },
        { value: 'prefer_ipv4', label: 'predpochitat_ipv4' },
      ],
    },
    { kind: 'check', key: 'fake_dns', label: '=FakeDNS', hint: 'fakedns_tolko_tun_s_perehvatom_dns' },
    { kind: 'check', key: 'global_proxy', label: 'globalnyy_proksi_dns' },
    { kind: 'check', key: 'bypass_lan', label: 'obhod_privatnyh_ip' },
  ],
  subscriptions: [
    { kind: 'text', key: 'subscription_url', label: 'url_podpiski', placeholder: '=https://...' },
    { kind: 'check', key: 'auto_update_subscription', label: 'avtoobnovlenie_podpisok' },
    { kind: 'check', key: 'refresh_subscription_on_start', label: 'obnovit_pri_zapuske' },
    { kind: 'check', key: 'subscription_expire_notify', label: 'pokazyvat_preduprezhdenie_v_prilozhenii' },
    {
      kind: 'text',
      key: 'subscription_expire_days',
      label: 'hint_notify_days_range',
      zeroFallback: 3,
      number: { min: 1, max: 30 },
    },
    { kind: 'check', key: 'send_hwid', label: 'otpravlyat_id_ustroystva' },
    { kind: 'text', key: 'custom_user_agent', label: '=User-Agent', placeholder: 'pusto_standartnyy_tovra' },
  ],
  servers: [
    {
      kind: 'choice',
      key: 'server_sort',
      label: 'sortirovka_serverov',
      options: [
        { value: 'provider', label: 'ot_provaydera' },
        { value: 'ping', label: 'po_pingu' },
        { value: 'country', label: 'po_strane' },
      ],
    },
  ],
  latency: [
    {
      kind: 'choice',
      key: 'ping_method',
      label: 'metod',
      options: [
        { value: 'tcp', label: '=TCP' },
        { value: 'http_head', label: '=HTTP HEAD' },
        { value: 'http_get', label: '=HTTP GET' },
        { value: 'icmp', label: '=ICMP' },
        { value: 'core', label: 'cherez_yadro' },
      ],
    },
    { kind: 'text', key: 'ping_test_url', label: 'testovyy_url', fallback: DEFAULT_PING_TEST_URL },
    { kind: 'text', key: 'ping_timeout_ms', label: 'taymaut_ms', zeroFallback: 5000 },
    {
      kind: 'choice',
      key: 'ping_display_unit',
      label: 'edinicy',
      options: [
        { value: 'ms', label: 'ms' },
        { value: 'seconds', label: 'sek' },
      ],
    },
    {
      kind: 'choice',
      key: 'ping_display_style',
      label: 'vid',
      options: [
        { value: 'bars_value', label: 'shkala_i_cifry' },
        { value: 'bars', label: 'shkala' },
        { value: 'value', label: 'cifry' },
        { value: 'dots', label: 'tochki' },
      ],
    },
  ],
  advanced: [
    { kind: 'check', key: 'strict_route', label: 'strogaya_marshrutizaciya_vo_vremya_tun', hint: 'hint_tun_rules_apply' },
    { kind: 'check', key: 'block_quic', label: 'blokirovat_quic_udp_443' },
    { kind: 'check', key: 'clash_api_enabled', label: 'statistika_v_realnom_vremeni' },
    { kind: 'check', key: 'block_ads', label: 'blokirovka_reklamy' },
    { kind: 'check', key: 'health_check_enabled', label: 'avtoproverka' },
    {
      kind: 'choice',
      key: 'log_level',
      label: 'zhurnal',
      options: [
        { value: 'info', label: 'obychnyy' },
        { value: 'warn', label: 'preduprezhdeniya' },
        { value: 'debug', label: 'podrobnyy' },
      ],
    },
    { kind: 'text', key: 'health_check_url', label: 'adres_proverki', fallback: DEFAULT_HEALTH_CHECK_URL },
    { kind: 'readonly', key: 'proxy_port', label: 'port_proksi', zeroFallback: 2080 },
    { kind: 'readonly', key: 'tun_mtu', label: '=TUN MTU', zeroFallback: 9000 },
  ],
}

// The day count of the expiry warning: clamped to 1..30, 3 for what is not
// a number or is 0.
export function clampDays(text: string): number {
  const value = Number(text.trim())
  if (text.trim() === '' || !Number.isFinite(value) || value === 0) return 3
  return Math.min(30, Math.max(1, Math.trunc(value)))
}

// Which choice button is lit: "http" shows as the core's method, and the
// latency view follows the style the list actually uses.
export function choiceSelected(key: string, setting: unknown, value: string, pingStyle: string): boolean {
  if (key === 'ping_display_style') return pingStyle === value.toUpperCase()
  if (key === 'ping_method' && setting === 'http') return value === 'core'
  return setting === value
}
