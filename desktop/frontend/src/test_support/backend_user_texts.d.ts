export interface BackendUserText {
  area: string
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
