// The one snapshot the interface shows, the transient message and the
// snapshot's last error, with their timers.

import { computed, ref, shallowRef, watch, type EffectScope, effectScope } from 'vue'
import type { AppSnapshot, TovraSettings } from './types'
import { activeServer, serverDisplayName } from '../rules/servers'
import { fillText } from '../rules/language'

export const MESSAGE_LIFETIME_MS = 4500
export const LAST_ERROR_LIFETIME_MS = 6500
export const SWITCH_PREVIOUS_ACTIVE = 'server_switch_previous_active'

export function createSnapshotStore(t: (key: string) => string) {
  const scope: EffectScope = effectScope(true)
  const currentSnapshot = shallowRef<AppSnapshot | null>(null)
  const messageText = ref('')
  const lastErrorText = ref('')
  let messageTimer: ReturnType<typeof setTimeout> | null = null
  let lastErrorTimer: ReturnType<typeof setTimeout> | null = null

  // Settings edits not yet confirmed by a save reply. While there are any, a
  // snapshot from elsewhere (an event, the start-up ping) keeps them on top
  // of its settings, so the fields on screen never jump back.
  let unsavedEdits: Partial<TovraSettings> = {}

  function adopt(snapshot: AppSnapshot): void {
    if (Object.keys(unsavedEdits).length > 0) {
      snapshot = { ...snapshot, settings: { ...snapshot.settings, ...unsavedEdits } }
    }
    currentSnapshot.value = snapshot
  }

  // The optimistic edit: the shown snapshot with new settings at once.
  function applyEdit(patch: Partial<TovraSettings>): boolean {
    const shown = currentSnapshot.value
    if (!shown) return false
    unsavedEdits = { ...unsavedEdits, ...patch }
    currentSnapshot.value = { ...shown, settings: { ...shown.settings, ...patch } }
    return true
  }

  // What a save sends: the settings as shown now (the latest snapshot with
  // the unsaved edits on top), and which edits it carries.
  function settingsToSave(): { settings: TovraSettings; edits: Partial<TovraSettings> } | null {
    const shown = currentSnapshot.value
    if (!shown) return null
    return { settings: { ...shown.settings }, edits: { ...unsavedEdits } }
  }

  // After a save answered, saved or refused: the edits it carried are no
  // longer held on top of snapshots; edits made since are.
  function settleEdits(sent: Partial<TovraSettings>): void {
    const rest: Partial<TovraSettings> = {}
    for (const [key, value] of Object.entries(unsavedEdits)) {
      if (!Object.prototype.hasOwnProperty.call(sent, key) || sent[key] !== value) rest[key] = value
    }
    unsavedEdits = rest
  }

  function hasUnsavedEdits(): boolean {
    return Object.keys(unsavedEdits).length > 0
  }

  // Makes fields bound to the snapshot draw their values again (a refused
  // edit puts the field back) without changing anything shown.
  function redraw(): void {
    const shown = currentSnapshot.value
    if (shown) currentSnapshot.value = { ...shown }
  }

  function clearMessageTimer(): void {
    if (messageTimer !== null) clearTimeout(messageTimer)
    messageTimer = null
  }

  function showMessage(text: string): void {
    messageText.value = text
    clearMessageTimer()
    if (text !== '') {
      messageTimer = setTimeout(() => {
        messageTimer = null
        messageText.value = ''
      }, MESSAGE_LIFETIME_MS)
    }
  }

  function clearMessage(): void {
    showMessage('')
  }

  function clearLastErrorTimer(): void {
    if (lastErrorTimer !== null) clearTimeout(lastErrorTimer)
    lastErrorTimer = null
  }

  scope.run(() => {
    // Compared as text: the same error in the next snapshot is no change.
    watch(
      () => currentSnapshot.value?.last_error ?? '',
      (error) => {
        clearLastErrorTimer()
        lastErrorText.value = error
        if (error !== '') {
          lastErrorTimer = setTimeout(() => {
            lastErrorTimer = null
            lastErrorText.value = ''
          }, LAST_ERROR_LIFETIME_MS)
        }
      },
      { flush: 'sync' },
    )
  })

  const toastIsError = computed(() => lastErrorText.value !== '')

  const toastText = computed(() => {
    const text = lastErrorText.value !== '' ? lastErrorText.value : messageText.value
    if (text !== SWITCH_PREVIOUS_ACTIVE) return text
    const snapshot = currentSnapshot.value
    const active = activeServer(snapshot)
    if (snapshot?.connected && active) {
      return fillText(t('server_switch_kept'), { server: serverDisplayName(active) })
    }
    return t('server_switch_failed')
  })

  function stop(): void {
    clearMessageTimer()
    clearLastErrorTimer()
    scope.stop()
  }

  return {
    currentSnapshot,
    messageText,
    lastErrorText,
    toastText,
    toastIsError,
    adopt,
    applyEdit,
    settingsToSave,
    settleEdits,
    hasUnsavedEdits,
    redraw,
    showMessage,
    clearMessage,
    stop,
  }
}

export type SnapshotStore = ReturnType<typeof createSnapshotStore>
