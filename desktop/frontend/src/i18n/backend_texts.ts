// The back end's fixed texts that the interface knows, each with the key of
// its text in the language tables. The back end keeps its own wording (logs,
// stored files and its tests rely on it); the interface shows the text in
// the user's language, with the variable part ("{name}" in the pattern) kept
// as it came. A text the table does not know is shown as it came.
import type { StringKey } from './types'

interface KnownText {
  pattern: string
  key: StringKey
  // The text tells the user what to do: it stays until the user acts.
  advice?: boolean
}

// The order matters where one pattern is a prefix of another: the longer one
// comes first.
const KNOWN_TEXTS: readonly KnownText[] = [
  // Russian texts of the back end
  {
    pattern: 'Не удалось обновить подписку. Проверьте интернет и адрес подписки.',
    key: 'backend_subscription_update_failed',
    advice: true,
  },
  { pattern: 'Поддерживаемые серверы не найдены.', key: 'backend_no_supported_servers' },
  { pattern: 'Введите адрес подписки.', key: 'backend_enter_subscription_url', advice: true },
  { pattern: 'Подписка не добавлена.', key: 'backend_no_subscription_saved' },
  { pattern: 'Сначала добавьте подписку провайдера', key: 'backend_support_needs_subscription', advice: true },
  {
    pattern: 'Отчет не отправлен: он устарел или уже отправлен; подготовьте его заново',
    key: 'backend_report_draft_unknown',
    advice: true,
  },
  { pattern: 'Не удалось отправить отчет: {detail}', key: 'backend_report_send_failed' },
  { pattern: 'Отчет не отправлен: {detail}', key: 'backend_report_refused' },
  {
    pattern:
      'Linux не разрешила запуск VPN в режиме TUN: программе нужна возможность CAP_NET_ADMIN ' +
      '(sudo setcap cap_net_admin+ep {path}).',
    key: 'backend_tun_refused_linux',
    advice: true,
  },
  { pattern: 'Windows не разрешила запуск VPN в режиме TUN.', key: 'backend_tun_refused_windows' },
  // English texts of the back end
  {
    pattern:
      'TUN needs administrator privileges to create the Linux tunnel interface. Give the installed program the ' +
      'network administration capability (sudo setcap cap_net_admin+ep "$(command -v tovra_desktop)") and start ' +
      'it again, or switch to Proxy mode.',
    key: 'backend_tun_needs_capability',
    advice: true,
  },
  { pattern: 'Connection controls are disabled in safe UI QA mode', key: 'backend_safe_ui_qa' },
  { pattern: 'application shutdown is already in progress', key: 'backend_shutdown_in_progress' },
  { pattern: 'No server passed the HTTPS connection check', key: 'backend_no_server_passed' },
  { pattern: 'Server data-plane probe failed; the server was marked unavailable', key: 'backend_data_plane_probe_failed' },
  { pattern: 'candidate server failed HTTP GET before switch: {detail}', key: 'backend_candidate_failed' },
  { pattern: 'local proxy opened, but a full HTTPS request through it failed; {detail}', key: 'backend_local_proxy_failed' },
  { pattern: 'sing-box started but internet is not reachable through the tunnel: {detail}', key: 'backend_tunnel_unreachable' },
  {
    pattern: 'AmneziaWG started but internet is not reachable through the tunnel: {detail}',
    key: 'backend_awg_tunnel_unreachable',
  },
  { pattern: '{core} core is not installed', key: 'backend_core_not_installed' },
  { pattern: '{core} core is unavailable: {path}', key: 'backend_core_unavailable' },
  { pattern: '{core} core could not be verified', key: 'backend_core_not_verified' },
  { pattern: '{core} core failed the release integrity check', key: 'backend_core_integrity_failed' },
  { pattern: '{file} not found: {path}', key: 'backend_core_file_not_found' },
  { pattern: 'AmneziaWG needs administrator privileges', key: 'backend_awg_needs_admin' },
  {
    pattern:
      'No connection is started with administrator rights on a data folder of another user: {path} belongs to ' +
      'someone else; run Tovra as that user, or with a data folder of its own',
    key: 'backend_data_folder_foreign',
    advice: true,
  },
  {
    pattern:
      'No connection is started with administrator rights on a data folder that other users can change: {path} ' +
      'or a folder above it is open to them; run Tovra with a data folder that only administrators can change',
    key: 'backend_data_folder_open_to_others',
    advice: true,
  },
  { pattern: 'HTTP GET requires a running AmneziaWG tunnel', key: 'backend_http_ping_needs_awg_tunnel' },
  {
    pattern:
      'another VPN/TUN adapter is active ({adapter}); disconnect it before starting Tovra TUN to avoid routing blackholes',
    key: 'backend_tun_adapter_active',
    advice: true,
  },
  {
    pattern: 'local proxy port {port} is already used by another application: {detail}',
    key: 'backend_port_in_use',
  },
  {
    pattern: 'local proxy port {port} conflicts with the Clash API port; choose different ports',
    key: 'backend_port_conflict',
    advice: true,
  },
  {
    pattern: 'sharing the proxy with the local network requires a username and password',
    key: 'backend_lan_needs_auth',
    advice: true,
  },
  {
    pattern: 'LAN proxy authentication requires both a username and a password',
    key: 'backend_lan_auth_incomplete',
    advice: true,
  },
  { pattern: 'LAN proxy password must have at least 12 characters', key: 'backend_lan_password_short', advice: true },
  {
    pattern:
      'LAN sharing was not started: the addresses of this computer could not be read to keep them out of reach ' +
      'of the local network ({detail})',
    key: 'backend_own_addresses_unreadable',
  },
  { pattern: 'LAN proxy credentials are invalid', key: 'backend_lan_credentials_invalid' },
  { pattern: 'listener ports must be between 1024 and 65535', key: 'backend_listener_ports' },
  { pattern: 'connection timeouts are outside the supported range', key: 'backend_timeouts_range' },
  { pattern: 'connection limits are outside the supported range', key: 'backend_limits_range' },
  { pattern: 'TUN MTU must be between 1280 and 9000', key: 'backend_tun_mtu_range' },
  { pattern: 'Mux concurrency must be between 1 and 1024', key: 'backend_mux_range' },
  { pattern: 'subscription expiry notification must be between 1 and 30 days', key: 'backend_expiry_days_range' },
  { pattern: 'subscription URL is invalid', key: 'backend_sub_url_invalid' },
  { pattern: 'subscription URL must use HTTPS', key: 'backend_sub_url_https' },
  { pattern: 'subscription URL must not contain credentials', key: 'backend_sub_url_credentials' },
  { pattern: 'subscription URL has no host', key: 'backend_sub_url_no_host' },
  { pattern: 'subscription URL uses a local host', key: 'backend_sub_url_local' },
  { pattern: 'subscription URL has no usable port', key: 'backend_sub_url_no_port' },
  { pattern: 'subscription DNS lookup failed', key: 'backend_sub_dns_failed' },
  { pattern: 'subscription DNS lookup timed out', key: 'backend_sub_dns_timeout' },
  { pattern: 'subscription host resolved to a non-public address', key: 'backend_sub_dns_non_public' },
  { pattern: 'subscription download timed out', key: 'backend_sub_timeout' },
  { pattern: 'subscription exceeds the download limit', key: 'backend_sub_too_large' },
  { pattern: 'subscription has too many redirects', key: 'backend_sub_redirects' },
  { pattern: 'subscription request failed: {detail}', key: 'backend_sub_request_failed' },
  { pattern: 'subscription HTTPS request failed: {detail}', key: 'backend_sub_https_failed' },
  // The same checks for a request to the panel service (the support report).
  { pattern: 'panel DNS lookup failed', key: 'backend_panel_dns_failed' },
  { pattern: 'panel DNS lookup timed out', key: 'backend_panel_dns_timeout' },
  { pattern: 'panel download timed out', key: 'backend_panel_timeout' },
  { pattern: 'panel HTTPS request failed: {detail}', key: 'backend_panel_https_failed' },
  { pattern: 'not a supported share link, or a malformed one', key: 'backend_link_not_imported' },
  { pattern: 'server not found', key: 'backend_server_not_found' },
  { pattern: 'server not selected', key: 'backend_server_not_selected' },
  { pattern: 'FakeDNS requires TUN mode', key: 'backend_fakedns_tun' },
  { pattern: 'FakeDNS requires DNS hijacking', key: 'backend_fakedns_hijack' },
  {
    pattern: 'TLS fragmentation is supported only by native sing-box; turn off TLS fragmentation for this server',
    key: 'backend_tls_fragment_only',
  },
  { pattern: 'health check timed out', key: 'backend_health_timeout' },
  { pattern: 'post-start health check failed: {detail}', key: 'backend_health_failed' },
  { pattern: 'invalid url', key: 'backend_invalid_url' },
  { pattern: 'unsupported url scheme', key: 'backend_unsupported_url_scheme' },
  {
    pattern:
      'backup not exported: {file} could not be read at start-up and the backup would hold defaults in its place; ' +
      'the earlier backup is kept',
    key: 'backend_backup_not_exported',
  },
  // The interface's own bridge and time limits
  { pattern: 'back end bridge unavailable', key: 'backend_bridge_unavailable' },
  { pattern: '{label} timeout after {seconds}s', key: 'backend_timeout' },
]

// The labels of the commands' time limits, as the user names what timed out.
const TIME_LIMIT_LABELS: Record<string, StringKey> = {
  'config check': 'proverit_podklyuchenie',
  'ip check': 'proverit_ip',
  'export backup': 'rezervnaya_kopiya',
  'scan apps': 'skanirovat',
  'read logs': 'zhurnaly',
  'clear logs': 'zhurnaly',
  'export diagnostics': 'diagnostika',
  'VPN catalog': 'katalog_vpn',
  'health check': 'proverka',
  history: 'istoriya_podklyucheniy',
  'clear history': 'istoriya_podklyucheniy',
  'export routing': 'eksport_profilya',
  'support bundle': 'otchet',
  'support report': 'otpravit_v_tovra',
  ping: 'ping',
}

interface Compiled extends KnownText {
  regex: RegExp
  names: string[]
}

const escape = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')

function compile(known: KnownText): Compiled {
  const names: string[] = []
  const parts = known.pattern.split(/\{([a-z]+)\}/)
  let source = ''
  parts.forEach((part, i) => {
    if (i % 2 === 0) source += escape(part)
    else {
      names.push(part)
      // The last part takes the rest; one inside takes as little as it can.
      source += i === parts.length - 2 && parts[i + 1] === '' ? '([\\s\\S]*)' : '([\\s\\S]*?)'
    }
  })
  return { ...known, regex: new RegExp(`^${source}$`), names }
}

const COMPILED = KNOWN_TEXTS.map(compile)

export interface KnownMatch {
  key: StringKey
  values: Record<string, string>
  advice: boolean
}

export function matchBackendText(text: string): KnownMatch | null {
  for (const known of COMPILED) {
    const m = known.regex.exec(text)
    if (!m) continue
    const values: Record<string, string> = {}
    known.names.forEach((name, i) => (values[name] = m[i + 1] ?? ''))
    return { key: known.key, values, advice: known.advice === true }
  }
  return null
}

export function isAdviceText(text: string): boolean {
  return text.split('\n').some((line) => matchBackendText(line)?.advice === true)
}

// The text in the user's language. `translate` looks a key up in the current
// language. Each line is taken on its own (an error with the provider's
// announcement under it); a detail that is itself a known text is shown in
// the user's language too.
export function localizeBackendText(text: string, translate: (key: string) => string, depth = 0): string {
  if (text === '' || depth > 3) return text
  if (text.includes('\n')) return text.split('\n').map((line) => localizeBackendText(line, translate, depth)).join('\n')
  const known = matchBackendText(text)
  if (!known) return text
  let shown = translate(known.key)
  // Without a text for the key (no tables given) the text stays as it came.
  if (shown === known.key) return text
  for (const [name, value] of Object.entries(known.values)) {
    let filled = value
    if (name === 'detail') filled = localizeBackendText(value, translate, depth + 1)
    else if (name === 'label' && TIME_LIMIT_LABELS[value]) filled = translate(TIME_LIMIT_LABELS[value])
    // Literally, once: a value holding "{...}" or "$&" stays as it is.
    shown = shown.replace(`{${name}}`, () => filled)
  }
  return shown
}
