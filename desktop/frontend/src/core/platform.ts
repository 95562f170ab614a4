// What the interface asks of the web view around it, in one place so tests
// can stand in for it.

export interface InterfacePlatform {
  view_language(): string
  confirm(text: string): boolean
  read_clipboard(): Promise<string>
  write_clipboard(text: string): Promise<void>
  // Reports whether the system colour scheme is light, now and on change;
  // returns the function that stops listening.
  watch_light_scheme(report: (light: boolean) => void): () => void
  now(): number
  set_document_title(title: string): void
  set_document_language(language: string): void
  on_before_unload(handler: () => void): () => void
  // The shell's asset-protocol address of a local file.
  asset_address(path: string): string
}

declare global {
  interface Window {
    // Set by the shell when its asset protocol lives elsewhere than the
    // default origin.
    __tovraAssetBase?: string
  }
}

export const DEFAULT_ASSET_BASE = 'asset://localhost/'

export function asset_address(path: string, base: string = DEFAULT_ASSET_BASE): string {
  return `${base}${encodeURIComponent(path)}`
}

export function browser_platform(win: Window = window): InterfacePlatform {
  return {
    view_language: () => win.navigator.language ?? '',
    confirm: (text) => win.confirm(text),
    read_clipboard: () => win.navigator.clipboard.readText(),
    write_clipboard: (text) => win.navigator.clipboard.writeText(text),
    watch_light_scheme(report) {
      const query = win.matchMedia?.('(prefers-color-scheme: light)')
      if (!query) return () => undefined
      report(query.matches)
      const listener = (event: MediaQueryListEvent) => report(event.matches)
      query.addEventListener('change', listener)
      return () => query.removeEventListener('change', listener)
    },
    now: () => Date.now(),
    set_document_title: (title) => {
      win.document.title = title
    },
    set_document_language: (language) => {
      win.document.documentElement.lang = language
    },
    on_before_unload(handler) {
      win.addEventListener('beforeunload', handler)
      return () => win.removeEventListener('beforeunload', handler)
    },
    asset_address: (path) => asset_address(path, win.__tovraAssetBase ?? DEFAULT_ASSET_BASE),
  }
}
