// Tells a share link or configuration text (for add_link) from a
// subscription address (for fetch_subscription).

const LINK_SCHEMES = [
  'vless', 'vmess', 'trojan', 'ss', 'socks', 'socks5', 'http', 'hysteria', 'hysteria2', 'hy2',
  'wireguard', 'wg', 'amneziawg', 'amnezia-wg', 'awg', 'tuic', 'anytls',
]

export function classifyImportText(text: string): boolean {
  const trimmed = text.trim()
  const lower = trimmed.toLowerCase()
  if (LINK_SCHEMES.some((scheme) => lower.startsWith(`${scheme}://`))) return true
  return trimmed.split(/\r\n|\r|\n/).some((line) => /^\s*\[interface\]/i.test(line))
}
