// What the interface frame shows and what it asks for: the seam between the
// frame's components and the interface state. The frame keeps no copy of the
// snapshot; whoever owns the state hands these values down and carries out
// the requests.
import type { AppSnapshot } from '../../core/types'
import type { PageId } from '../../i18n'
import { findPage, pages } from '../../views/pages'
import type { Page } from '../../views/pages'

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

// The sidebar's pages, in order.
export const navPages: readonly Page[] = pages

// The page area's section for a page; an unknown one gets the plain card.
export function sectionClass(page: string): string {
  return findPage(page)?.section ?? 'content-card'
}
