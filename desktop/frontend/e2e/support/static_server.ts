// Serves the built interface the way the window does: its own files only,
// "index.html" for anything else, and the page's security policy.
import { readFile } from 'node:fs/promises'
import { createServer } from 'node:http'
import type { Server } from 'node:http'
import type { AddressInfo } from 'node:net'
import { extname, join, normalize, sep } from 'node:path'

// The window's policy for the page: no inline script or style, images only
// from the page itself, the local asset protocol and data addresses.
export const CONTENT_SECURITY_POLICY = [
  "default-src 'self'",
  "connect-src 'self' ipc: http://ipc.localhost https://ipc.localhost",
  "img-src 'self' asset: http://asset.localhost https://asset.localhost data:",
  "style-src 'self'",
  "font-src 'self' data:",
  "object-src 'none'",
  "base-uri 'none'",
  "form-action 'none'",
  "frame-ancestors 'none'",
  "script-src 'self'",
].join('; ')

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
  close(): Promise<void>
}

export async function serveInterface(distDir: string): Promise<StaticServer> {
  const root = normalize(distDir + sep)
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
    if (type.startsWith('text/html')) headers['content-security-policy'] = CONTENT_SECURITY_POLICY
    res.writeHead(200, headers)
    res.end(body)
  })
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve))
  const { port } = server.address() as AddressInfo
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  }
}
