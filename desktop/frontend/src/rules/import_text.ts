// What a pasted text is, by the back end's rule (servers::has_share_link_form,
// which the build exports with its examples for the tests): a share link or
// configuration text for add_link, a subscription address (https without user
// information) for fetch_subscription, or neither, which the page says.

// The back end's link schemes (the tests compare them with its list).
export const LINK_SCHEMES = [
  'wireguard://', 'wg://', 'amneziawg://', 'awg://', 'amnezia-wg://', 'vmess://', 'ss://', 'vless://', 'trojan://',
  'socks://', 'socks5://', 'http://', 'hysteria://', 'hysteria2://', 'hy2://', 'tuic://', 'anytls://',
]

// A share link: one of the schemes, or https with user information (an HTTP
// proxy over TLS).
export function hasShareLinkForm(text: string): boolean {
  const link = text.trim()
  const lower = link.toLowerCase()
  if (LINK_SCHEMES.some((scheme) => lower.startsWith(scheme))) return true
  if (!lower.startsWith('https://')) return false
  const rest = link.slice(8)
  const authority = rest.slice(0, rest.search(/[/?#]|$/))
  return authority.includes('@')
}

export type ImportKind = 'link' | 'subscription' | 'neither'

export function classifyImportText(text: string): ImportKind {
  const trimmed = text.trim()
  if (hasShareLinkForm(trimmed)) return 'link'
  // Several lines, a document or a base64 list: the back end's importers read
  // those (configuration texts, provider lists).
  if (/[\r\n]/.test(trimmed) || /^[{[]/.test(trimmed) || /^[A-Za-z0-9+/=_-]{16,}$/.test(trimmed)) return 'link'
  if (/^https:\/\/\S+$/i.test(trimmed)) return 'subscription'
  return 'neither'
}
