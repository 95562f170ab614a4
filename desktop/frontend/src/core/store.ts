// The one snapshot the interface shows, the transient message and the
// snapshot's last error, with their timers.

import { computed, ref, shallowRef, watch, type EffectScope, effectScope } from 'vue'
import type { AppSnapshot, TovraSettings } from './types'
import { active_server, server_display_name } from '../rules/servers'
import { fill_text } from '../rules/language'

export const MESSAGE_LIFETIME_MS = 4500
export const LAST_ERROR_LIFETIME_MS = 6500
export const SWITCH_PREVIOUS_ACTIVE = 'server_switch_previous_active'

export function create_snapshot_store(t: (key: string) => string) {
  const scope: EffectScope = effectScope(true)
  const current_snapshot = shallowRef<AppSnapshot | null>(null)
  const message_text = ref('')
  const last_error_text = ref('')
  let message_timer: ReturnType<typeof setTimeout> | null = null
  let last_error_timer: ReturnType<typeof setTimeout> | null = null

  // Settings edits not yet confirmed by a save reply. While there are any, a
  // snapshot from elsewhere (an event, the start-up ping) keeps them on top
  // of its settings, so the fields on screen never jump back.
  let unsaved_edits: Partial<TovraSettings> = {}

  function adopt(snapshot: AppSnapshot): void {
    if (Object.keys(unsaved_edits).length > 0) {
      snapshot = { ...snapshot, settings: { ...snapshot.settings, ...unsaved_edits } }
    }
    current_snapshot.value = snapshot
  }

  // The optimistic edit: the shown snapshot with new settings at once.
  function apply_edit(patch: Partial<TovraSettings>): TovraSettings | null {
    const shown = current_snapshot.value
    if (!shown) return null
    unsaved_edits = { ...unsaved_edits, ...patch }
    const settings = { ...shown.settings, ...patch }
    current_snapshot.value = { ...shown, settings }
    return settings
  }

  function forget_edits(): void {
    unsaved_edits = {}
  }

  // Makes fields bound to the snapshot draw their values again (a refused
  // edit puts the field back) without changing anything shown.
  function redraw(): void {
    const shown = current_snapshot.value
    if (shown) current_snapshot.value = { ...shown }
  }

  function clear_message_timer(): void {
    if (message_timer !== null) clearTimeout(message_timer)
    message_timer = null
  }

  function show_message(text: string): void {
    message_text.value = text
    clear_message_timer()
    if (text !== '') {
      message_timer = setTimeout(() => {
        message_timer = null
        message_text.value = ''
      }, MESSAGE_LIFETIME_MS)
    }
  }

  function clear_message(): void {
    show_message('')
  }

  function clear_last_error_timer(): void {
    if (last_error_timer !== null) clearTimeout(last_error_timer)
    last_error_timer = null
  }

  scope.run(() => {
    // Compared as text: the same error in the next snapshot is no change.
    watch(
      () => current_snapshot.value?.last_error ?? '',
      (error) => {
        clear_last_error_timer()
        last_error_text.value = error
        if (error !== '') {
          last_error_timer = setTimeout(() => {
            last_error_timer = null
            last_error_text.value = ''
          }, LAST_ERROR_LIFETIME_MS)
        }
      },
      { flush: 'sync' },
    )
  })

  const toast_is_error = computed(() => last_error_text.value !== '')

  const toast_text = computed(() => {
    const text = last_error_text.value !== '' ? last_error_text.value : message_text.value
    if (text !== SWITCH_PREVIOUS_ACTIVE) return text
    const snapshot = current_snapshot.value
    const active = active_server(snapshot)
    if (snapshot?.connected && active) {
      return fill_text(t('server_switch_kept'), { server: server_display_name(active) })
    }
    return t('server_switch_failed')
  })

  function stop(): void {
    clear_message_timer()
    clear_last_error_timer()
    scope.stop()
  }

  return {
    current_snapshot,
    message_text,
    last_error_text,
    toast_text,
    toast_is_error,
    adopt,
    apply_edit,
    forget_edits,
    redraw,
    show_message,
    clear_message,
    stop,
  }
}

export type SnapshotStore = ReturnType<typeof create_snapshot_store>
