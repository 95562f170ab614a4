// Reads the command list that the C++ build writes from its command table:
// the file CTest names in TOVRA_COMMAND_LIST, else the one in the default
// build folder (build/ at the repository's top).
import { existsSync, readFileSync } from 'node:fs'
import { dirname, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

export function loadBackendCommandList() {
  const here = dirname(fileURLToPath(import.meta.url))
  const path =
    globalThis.process?.env?.TOVRA_COMMAND_LIST || resolve(here, '../../../../build/desktop/shell/command_list.json')
  if (!existsSync(path)) return { path, list: null }
  return { path, list: JSON.parse(readFileSync(path, 'utf8')) }
}
