export interface BackendUserText {
  area: string
  pattern: string
}
export interface BackendUserTexts {
  texts: BackendUserText[]
}
export function loadBackendUserTexts(): { path: string; list: BackendUserTexts | null }
