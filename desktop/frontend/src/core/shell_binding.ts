// The interface frame's view of the interface state: the values the sidebar,
// top bar, toast and welcome overlay show, and the requests they make, in the
// shape the frame's components take.

import { reactive } from 'vue'
import { INTERFACE_VERSION } from '../branding/branding'
import type { TovraInterface } from './interface'

export function shell_binding(ui: TovraInterface, product_logo: string) {
  const { store, derived, branding, runner, connection } = ui
  const state = reactive({
    snapshot: store.current_snapshot,
    language: derived.language,
    direction: derived.direction,
    themeClass: branding.theme_class,
    providerThemeClasses: branding.provider_theme_classes,
    providerThemeStyles: branding.provider_theme_styles,
    brandTitle: branding.brand_title,
    brandSubtitle: branding.brand_subtitle,
    // The page loads no remote image: the mark is the product logo until the
    // back end serves provider logos as local files.
    brandLogo: product_logo,
    productLogo: product_logo,
    interfaceVersion: INTERFACE_VERSION,
    currentPage: ui.current_page,
    welcomeVisible: derived.welcome_visible,
    toastText: store.toast_text,
    toastIsError: store.toast_is_error,
    messageText: store.message_text,
    importText: connection.import_text,
    operationBusy: runner.operation_busy,
  })

  const actions = {
    navigate(page: string): void {
      ui.current_page.value = page
    },
    setConnectionMode(mode: 'tun' | 'proxy'): void {
      runner.update_settings({ connection_mode: mode })
    },
    dismissWelcome(): void {
      runner.dismiss_welcome()
    },
    submitImport(): void {
      void connection.submit_import()
    },
    pasteImport(): void {
      void connection.paste_import()
    },
    setImportText(text: string): void {
      connection.import_text.value = text
    },
    brandImageFailed(): void {
      // The mark already is the product logo.
    },
  }

  return { state, actions }
}
