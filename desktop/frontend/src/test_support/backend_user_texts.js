// Reads the back end's user-facing texts that the C++ build writes from its
// own constants (TOVRA_USER_TEXTS, or user_texts.json in the default build
// folder).
import { loadBackendFile } from './backend_file.js'

export function loadBackendUserTexts() {
  return loadBackendFile('TOVRA_USER_TEXTS', 'user_texts.json')
}
