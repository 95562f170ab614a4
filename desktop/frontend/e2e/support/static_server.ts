// Serves the built interface the way the window does: its own files only,
// "index.html" for anything else, and the page's security policy.
import { createHash } from 'node:crypto'
import { readdirSync, readFileSync } from 'node:fs'
import { readFile } from 'node:fs/promises'
import { createServer } from 'node:http'
import type { Server } from 'node:http'
import type { AddressInfo } from 'node:net'
import { extname, join, normalize, sep } from 'node:path'
import { fileURLToPath } from 'node:url'

// The window's policy for the page, from the one file the desktop program is
// built with: no inline script or style, images only from the page itself,
// the local asset protocol and data addresses.
export const CONTENT_SECURITY_POLICY_BASE = readFileSync(
  fileURLToPath(new URL('../../../app/security_policy.txt', import.meta.url)),
  'utf8',
).trim()

const hashSource = (text: string | Buffer): string => `'sha256-${createHash('sha256').update(text).digest('base64')}'`

// As the window sends it: "script-src" with 'self', the hash source of each
// script of the build and of each inline script of index.html.
export function pagePolicy(distDir: string): string {
  const assets = join(distDir, 'assets')
  const hashes = readdirSync(assets)
    .filter((name) => name.endsWith('.js'))
    .sort()
    .map((name) => hashSource(readFileSync(join(assets, name))))
  const page = readFileSync(join(distDir, 'index.html'), 'utf8')
  for (const [, body] of page.matchAll(/<script(?![^>]*\ssrc)[^>]*>([\s\S]*?)<\/script/gi)) hashes.push(hashSource(body))
  return `${CONTENT_SECURITY_POLICY_BASE}; script-src 'self' ${hashes.join(' ')}`.trimEnd()
}

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.json': 'application/json',
}

export interface StaticServer {
  origin: string
  /** The policy header the page is served with. */
  policy: string
  close(): Promise<void>
}

export async function serveInterface(distDir: string): Promise<StaticServer> {
  const root = normalize(distDir + sep)
  const policy = pagePolicy(distDir)
  const server: Server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://127.0.0.1').pathname)
    let file = normalize(join(root, path))
    if (!file.startsWith(root) || path.endsWith('/')) file = join(root, 'index.html')
    let body: Buffer
    try {
      body = await readFile(file)
    } catch {
      file = join(root, 'index.html')
      body = await readFile(file)
    }
    const type = TYPES[extname(file)] ?? 'application/octet-stream'
    const headers: Record<string, string> = { 'content-type': type, 'cache-control': 'no-store' }
    if (type.startsWith('text/html')) headers['content-security-policy'] = policy
    res.writeHead(200, headers)
    res.end(body)
  })
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve))
  const { port } = server.address() as AddressInfo
  return {
    origin: `http://127.0.0.1:${port}`,
    policy,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  }
}
