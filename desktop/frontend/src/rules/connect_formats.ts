// The link and file formats the Add page lists, each with the programs a
// connection of that kind runs. The back end says which programs it found
// and verified (the snapshot's `found_cores`); a format is listed only when
// all of its programs are among them.

interface ConnectFormat {
  label: string
  needs: readonly string[]
}

const SING_BOX = 'sing-box'

const FORMATS: readonly ConnectFormat[] = [
  { label: 'VLESS', needs: [SING_BOX] },
  { label: 'VMess', needs: [SING_BOX] },
  { label: 'Trojan', needs: [SING_BOX] },
  { label: 'SOCKS5', needs: [SING_BOX] },
  { label: 'HTTP', needs: [SING_BOX] },
  { label: 'Shadowsocks', needs: [SING_BOX] },
  { label: 'Hysteria 1/2', needs: [SING_BOX] },
  { label: 'WireGuard', needs: [SING_BOX] },
  { label: 'AmneziaWG v3', needs: ['AmneziaWG'] },
  { label: 'TUIC', needs: [SING_BOX] },
  { label: 'AnyTLS', needs: [SING_BOX] },
  // sing-box carries the traffic of the Xray sidecar that speaks XHTTP.
  { label: 'XHTTP', needs: [SING_BOX, 'Xray'] },
  { label: 'gRPC', needs: [SING_BOX] },
  { label: 'JSON', needs: [SING_BOX] },
]

// The labels of the formats this build connects with the programs found;
// none before the back end has said what it found.
export function connectableFormats(found: readonly string[] | undefined): string[] {
  if (!Array.isArray(found)) return []
  return FORMATS.filter((format) => format.needs.every((name) => found.includes(name))).map((format) => format.label)
}
