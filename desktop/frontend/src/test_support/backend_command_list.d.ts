export interface BackendCommand {
  name: string
  runs: 'sync' | 'async'
  args: string[]
}
export interface BackendCommandList {
  version: string
  commands: BackendCommand[]
}
export function loadBackendCommandList(): { path: string; list: BackendCommandList | null }
