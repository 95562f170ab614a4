// What the interface asks of the web view around it, in one place so tests
// can stand in for it.

export interface InterfacePlatform {
  viewLanguage(): string
  // The system the web view runs on, as it names it ("Win32", "Linux x86_64").
  systemName(): string
  confirm(text: string): boolean
  readClipboard(): Promise<string>
  writeClipboard(text: string): Promise<void>
  // Reports whether the system colour scheme is light, now and on change;
  // returns the function that stops listening.
  watchLightScheme(report: (light: boolean) => void): () => void
  now(): number
  setDocumentTitle(title: string): void
  setDocumentLanguage(language: string): void
  onBeforeUnload(handler: () => void): () => void
  // Each click or key press of the user; returns the function that stops
  // listening.
  onUserAction(handler: () => void): () => void
  // The shell's asset-protocol address of a local file.
  assetAddress(path: string): string
}

declare global {
  interface Window {
    // Set by the shell when its asset protocol lives elsewhere than the
    // default origin.
    __tovraAssetBase?: string
    // The shell's own reader of the clipboard, where it has one.
    __tovraShell?: { readClipboard(): Promise<string> }
  }
}

export const DEFAULT_ASSET_BASE = 'asset://localhost/'

export function assetAddress(path: string, base: string = DEFAULT_ASSET_BASE): string {
  return `${base}${encodeURIComponent(path)}`
}

export function browserPlatform(win: Window = window): InterfacePlatform {
  return {
    viewLanguage: () => win.navigator.language ?? '',
    systemName: () => win.navigator.platform ?? '',
    confirm: (text) => win.confirm(text),
    // The web view's reader gives nothing in some shells while another
    // program owns the clipboard (WebKitGTK); the shell then reads it.
    async readClipboard() {
      let text = ''
      let refused: unknown = null
      try {
        text = await win.navigator.clipboard.readText()
      } catch (error) {
        refused = error
      }
      if (text !== '' || !win.__tovraShell) {
        if (refused !== null) throw refused
        return text
      }
      return win.__tovraShell.readClipboard()
    },
    writeClipboard: (text) => win.navigator.clipboard.writeText(text),
    watchLightScheme(report) {
      const query = win.matchMedia?.('(prefers-color-scheme: light)')
      if (!query) return () => undefined
      report(query.matches)
      const listener = (event: MediaQueryListEvent) => report(event.matches)
      query.addEventListener('change', listener)
      return () => query.removeEventListener('change', listener)
    },
    now: () => Date.now(),
    setDocumentTitle: (title) => {
      win.document.title = title
    },
    setDocumentLanguage: (language) => {
      win.document.documentElement.lang = language
    },
    onBeforeUnload(handler) {
      win.addEventListener('beforeunload', handler)
      return () => win.removeEventListener('beforeunload', handler)
    },
    onUserAction(handler) {
      // Before the page's own handlers: a message that waited for the
      // user goes before the action's own message comes.
      const events = ['pointerdown', 'keydown'] as const
      for (const name of events) win.document.addEventListener(name, handler, true)
      return () => {
        for (const name of events) win.document.removeEventListener(name, handler, true)
      }
    },
    assetAddress: (path) => assetAddress(path, win.__tovraAssetBase ?? DEFAULT_ASSET_BASE),
  }
}
