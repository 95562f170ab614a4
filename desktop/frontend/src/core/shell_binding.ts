// The interface frame's view of the interface state: the values the sidebar,
// top bar, toast and welcome overlay show, and the requests they make, in the
// shape the frame's components take.

import { computed, reactive } from 'vue'
import { INTERFACE_VERSION } from '../branding/branding'
import type { TovraInterface } from './interface'

export function shellBinding(ui: TovraInterface, productLogo: string) {
  const { store, derived, branding, runner, connection } = ui
  const state = reactive({
    snapshot: store.currentSnapshot,
    language: derived.language,
    direction: derived.direction,
    themeClass: branding.themeClass,
    providerThemeClasses: branding.providerThemeClasses,
    providerThemeStyles: branding.providerThemeStyles,
    brandTitle: branding.brandTitle,
    brandSubtitle: branding.brandSubtitle,
    // The provider's logo once the back end has its local copy, else ours.
    brandLogo: computed(() => branding.brandLogo.value || productLogo),
    productLogo: productLogo,
    // The program's version as the back end reports it; the built-in text
    // only until the first snapshot.
    interfaceVersion: computed(() => store.currentSnapshot.value?.version ?? INTERFACE_VERSION),
    currentPage: ui.currentPage,
    welcomeVisible: derived.welcomeVisible,
    toastText: store.toastText,
    toastIsError: store.toastIsError,
    // The welcome card hides the toast line, so it shows what the toast
    // would: the newer of the message and the last error (a start-up error
    // among them).
    messageText: store.toastText,
    importText: connection.importText,
    operationBusy: runner.operationBusy,
  })

  const actions = {
    navigate(page: string): void {
      ui.currentPage.value = page
    },
    setConnectionMode(mode: 'tun' | 'proxy'): void {
      connection.setConnectionMode(mode)
    },
    dismissWelcome(): void {
      runner.dismissWelcome()
    },
    submitImport(): void {
      void connection.submitImport()
    },
    pasteImport(): void {
      void connection.pasteImport()
    },
    setImportText(text: string): void {
      connection.importText.value = text
    },
    brandImageFailed(): void {
      branding.markBrandImageFailed()
    },
  }

  return { state, actions }
}
