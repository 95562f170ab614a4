export interface BackendUserText {
  area: string
  // The row's id in its library's table; empty for a text not in a table yet.
  id: string
  // "user": the text can reach the window; "log": it only goes to the log.
  reach: 'user' | 'log'
  pattern: string
}
export interface BackendLinkRule {
  schemes: string[]
  examples: { text: string; link: boolean }[]
}
export interface BackendUserTexts {
  texts: BackendUserText[]
  link_rule: BackendLinkRule
}
export function loadBackendUserTexts(): { path: string; list: BackendUserTexts | null }
