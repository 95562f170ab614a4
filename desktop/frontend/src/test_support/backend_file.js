// Reads a JSON file that the C++ build writes for the interface's tests: the
// file CTest names in the environment variable `variable`, else the one of
// that name in the default build folder (build/ at the repository's top).
import { existsSync, readFileSync } from 'node:fs'
import { dirname, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

export function loadBackendFile(variable, name) {
  const here = dirname(fileURLToPath(import.meta.url))
  const path = globalThis.process?.env?.[variable] || resolve(here, '../../../../build/desktop/shell', name)
  if (!existsSync(path)) return { path, list: null }
  return { path, list: JSON.parse(readFileSync(path, 'utf8')) }
}
