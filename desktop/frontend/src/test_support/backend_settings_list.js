// Reads the settings list that the C++ build writes from its settings table
// (TOVRA_SETTINGS_LIST, or settings_list.json in the default build folder).
import { loadBackendFile } from './backend_file.js'

export function loadBackendSettingsList() {
  return loadBackendFile('TOVRA_SETTINGS_LIST', 'settings_list.json')
}
