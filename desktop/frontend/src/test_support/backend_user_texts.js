// Reads the back end's user-facing texts that the C++ build writes from its
// own constants: the file CTest names in TOVRA_USER_TEXTS, else the one in the
// default build folder (build/ at the repository's top).
import { existsSync, readFileSync } from 'node:fs'
import { dirname, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

export function loadBackendUserTexts() {
  const here = dirname(fileURLToPath(import.meta.url))
  const path =
    globalThis.process?.env?.TOVRA_USER_TEXTS || resolve(here, '../../../../build/desktop/shell/user_texts.json')
  if (!existsSync(path)) return { path, list: null }
  return { path, list: JSON.parse(readFileSync(path, 'utf8')) }
}
