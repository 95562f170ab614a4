// What the interface frame shows and what it asks for: the seam between the
// frame's components and the interface state. The frame keeps no copy of the
// snapshot; whoever owns the state hands these values down and carries out
// the requests.
import type { Component } from 'vue'
import { ChartColumn, FileText, Globe, LayoutDashboard, Link, Megaphone, MonitorCog, Route, Settings } from 'lucide-vue-next'
import type { AppSnapshot } from '../../core/types'
import type { PageId } from '../../i18n'

// The frame reads, of the snapshot, `connected`, `sing_box_ready` and the
// settings `connection_mode` and `welcome_seen` (through `welcomeVisible`).
export type ShellSnapshot = AppSnapshot

export type ConnectionMode = 'tun' | 'proxy'

export interface ShellState {
  snapshot: ShellSnapshot | null
  /** The resolved interface language (a table code). */
  language: string
  direction: 'ltr' | 'rtl'
  themeClass: string
  /** The provider's classes and style variables while its own colours apply. */
  providerThemeClasses: string[]
  providerThemeStyles: Record<string, string>
  brandTitle: string
  brandSubtitle: string
  brandLogo: string
  /** The built-in product logo: the welcome overlay and a failed brand image. */
  productLogo: string
  interfaceVersion: string
  /** One of the page ids; an unknown one shows as itself. */
  currentPage: string
  welcomeVisible: boolean
  toastText: string
  /** True while the toast shows the snapshot's last error. */
  toastIsError: boolean
  messageText: string
  importText: string
  operationBusy: boolean
}

// The requests the frame makes; the owner of the state carries them out.
export interface ShellActions {
  navigate(page: PageId): void
  setConnectionMode(mode: ConnectionMode): void
  dismissWelcome(): void
  submitImport(): void
  pasteImport(): void
  setImportText(text: string): void
  brandImageFailed(): void
}

export interface NavPage {
  id: PageId
  icon: Component
}

// Sidebar order.
export const navPages: readonly NavPage[] = [
  { id: 'home', icon: LayoutDashboard },
  { id: 'servers', icon: Globe },
  { id: 'add', icon: Link },
  { id: 'routing', icon: Route },
  { id: 'apps', icon: MonitorCog },
  { id: 'stats', icon: ChartColumn },
  { id: 'catalog', icon: Megaphone },
  { id: 'logs', icon: FileText },
  { id: 'settings', icon: Settings },
]

// The page area's section for each page (home and servers share one).
export const pageSectionClass: Record<PageId, string> = {
  home: 'orbit-workspace',
  servers: 'orbit-workspace catalog-only',
  add: 'content-card narrow add-page',
  routing: 'content-card',
  apps: 'content-card apps-page',
  stats: 'content-card',
  catalog: 'content-card recommendations-page',
  logs: 'content-card logs-page',
  settings: 'settings-shell-card',
}

export function sectionClass(page: string): string {
  return Object.prototype.hasOwnProperty.call(pageSectionClass, page)
    ? pageSectionClass[page as PageId]
    : 'content-card'
}
