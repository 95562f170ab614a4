// The one snapshot the interface shows, the transient message and the
// snapshot's last error, with their timers.

import { computed, ref, shallowRef, watch, type EffectScope, effectScope } from 'vue'
import type { AppSnapshot, TovraSettings } from './types'
import { activeServer, serverDisplayName } from '../rules/servers'
import { fillText } from '../rules/language'
import { errorText } from './errors'

export const MESSAGE_LIFETIME_MS = 4500
export const LAST_ERROR_LIFETIME_MS = 6500
export const SWITCH_PREVIOUS_ACTIVE = 'server_switch_previous_active'

// A failed switch whose old connection runs again comes as the code, then
// ": " and why the new server failed. The reason ('' when the code came
// alone), or null for any other text.
export function switchFailureReason(text: string): string | null {
  if (text === SWITCH_PREVIOUS_ACTIVE) return ''
  const lead = `${SWITCH_PREVIOUS_ACTIVE}: `
  return text.startsWith(lead) ? text.slice(lead.length) : null
}

// How a message looks: an outcome, or a failure or refusal (the error
// colours). A message that tells the user what to do stays until the user's
// next action instead of going after its lifetime.
export type MessageKind = 'info' | 'error'

export interface MessageTexts {
  // The text as the user reads it (a back-end text in the user's language).
  localize(text: string): string
  // Whether a text tells the user what to do.
  isAdvice(text: string): boolean
}

const plainTexts: MessageTexts = { localize: (text) => text, isAdvice: () => false }

export function createSnapshotStore(t: (key: string) => string, texts: MessageTexts = plainTexts) {
  const scope: EffectScope = effectScope(true)
  const currentSnapshot = shallowRef<AppSnapshot | null>(null)
  const messageText = ref('')
  const messageKind = ref<MessageKind>('info')
  const lastErrorText = ref('')
  // Which of the two was set last: the newer one is the one shown.
  let changes = 0
  const messageChange = ref(0)
  const lastErrorChange = ref(0)
  // Set while the message or the last error shown waits for the user's next
  // action rather than its timer.
  let messageSticky = false
  let lastErrorSticky = false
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
  // the unsaved edits on top), which edits it carries, and the version of
  // the back end's settings under them (null from a back end without one).
  function settingsToSave(): {
    settings: TovraSettings
    edits: Partial<TovraSettings>
    version: number | null
  } | null {
    const shown = currentSnapshot.value
    if (!shown) return null
    const version = typeof shown.settings_version === 'number' ? shown.settings_version : null
    return { settings: { ...shown.settings }, edits: { ...unsavedEdits }, version }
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

  // A command's reply and the snapshot's last error name one failure, the
  // reply perhaps with how its rollback went after "; ".
  function sameFailure(reply: string, lastError: string): boolean {
    return lastError !== '' && reply !== '' && (reply === lastError || reply.startsWith(`${lastError}; `))
  }

  function showMessage(text: string, kind: MessageKind = 'info', advice = false): void {
    // The snapshot's copy of this failure, come first, is not shown after it.
    if (kind === 'error' && sameFailure(text, lastErrorText.value)) {
      clearLastErrorTimer()
      lastErrorText.value = ''
      lastErrorSticky = false
    }
    messageText.value = text
    messageKind.value = kind
    messageChange.value = ++changes
    clearMessageTimer()
    messageSticky = text !== '' && (advice || texts.isAdvice(text))
    if (text !== '' && !messageSticky) {
      messageTimer = setTimeout(() => {
        messageTimer = null
        messageText.value = ''
      }, MESSAGE_LIFETIME_MS)
    }
  }

  // A failure or a refusal: its text, in the error colours.
  function showError(error: unknown): void {
    showMessage(errorText(error), 'error')
  }

  // The user did something: a message that waited for that goes.
  function userActed(): void {
    if (messageSticky) {
      messageSticky = false
      messageText.value = ''
    }
    if (lastErrorSticky) {
      lastErrorSticky = false
      lastErrorText.value = ''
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
        // The failure the message shows already: one message per failure.
        if (messageKind.value === 'error' && sameFailure(messageText.value, error)) {
          lastErrorText.value = ''
          lastErrorSticky = false
          return
        }
        lastErrorText.value = error
        lastErrorChange.value = ++changes
        lastErrorSticky = error !== '' && texts.isAdvice(error)
        if (error !== '' && !lastErrorSticky) {
          lastErrorTimer = setTimeout(() => {
            lastErrorTimer = null
            lastErrorText.value = ''
          }, LAST_ERROR_LIFETIME_MS)
        }
      },
      { flush: 'sync' },
    )
  })

  // The newer of the message and the last error, when there is one.
  const showsLastError = computed(
    () =>
      lastErrorText.value !== '' && (messageText.value === '' || lastErrorChange.value > messageChange.value),
  )

  const toastIsError = computed(() =>
    showsLastError.value ? true : messageText.value !== '' && messageKind.value === 'error',
  )

  // The message alone in the user's language (the welcome card shows it).
  const messageShown = computed(() => texts.localize(messageText.value))

  const toastText = computed(() => {
    const text = showsLastError.value ? lastErrorText.value : messageText.value
    const switchFailure = switchFailureReason(text)
    if (switchFailure === null) return texts.localize(text)
    const snapshot = currentSnapshot.value
    const active = activeServer(snapshot)
    const outcome =
      snapshot?.connected && active
        ? fillText(t('server_switch_kept'), { server: serverDisplayName(active) })
        : t('server_switch_failed')
    if (switchFailure === '') return outcome
    return `${outcome} ${fillText(t('server_switch_reason'), { reason: texts.localize(switchFailure) })}`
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
    messageKind,
    messageShown,
    toastText,
    toastIsError,
    adopt,
    applyEdit,
    settingsToSave,
    settleEdits,
    hasUnsavedEdits,
    redraw,
    showMessage,
    showError,
    userActed,
    clearMessage,
    stop,
  }
}

export type SnapshotStore = ReturnType<typeof createSnapshotStore>
