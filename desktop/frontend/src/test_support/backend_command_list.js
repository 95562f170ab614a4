// Reads the command list that the C++ build writes from its command table
// (TOVRA_COMMAND_LIST, or command_list.json in the default build folder).
import { loadBackendFile } from './backend_file.js'

export function loadBackendCommandList() {
  return loadBackendFile('TOVRA_COMMAND_LIST', 'command_list.json')
}
