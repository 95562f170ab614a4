// Settings edits and the operation runner: every change the user makes goes
// through update_settings (saved by the queue) or run_operation (one at a
// time, after the pending settings are saved).

import { ref } from 'vue'
import type { CommandClient } from '../core/commands'
import { error_text } from '../core/errors'
import type { SnapshotStore } from '../core/store'
import { TimeLimitError, with_time_limit } from '../core/time_limit'
import { as_snapshot, type TovraSettings } from '../core/types'
import { compute_lan_port } from '../rules/lan_port'
import { fill_text } from '../rules/language'
import { check_setting_value } from './numeric_settings'
import { SettingsSaveQueue } from './save_queue'

export const SETTINGS_DEBOUNCE_MS = 260
// The interface stops waiting for an operation after this long and frees the
// controls; the back end is not cancelled and finishes on its own.
export const OPERATION_TIME_LIMIT_MS = 120000


export type OperationKind =
  | 'import'
  | 'select'
  | 'connect'
  | 'disconnect'
  | 'routing-import'
  | 'backup-restore'
  | 'routing-preset'
  | 'sub-refresh'
  | 'sub-clear'
  | 'operation'

// What an action may ask while it runs: whether the runner still waits for it
// (false after the time limit), so a later step of a multi-step action is
// not sent.
export interface OperationContext {
  live(): boolean
}

export type OperationAction = (op: OperationContext) => Promise<unknown>

export type EditOutcome = 'accepted' | 'refused-busy' | 'refused-invalid' | 'no-snapshot'

export interface RunnerDeps {
  store: SnapshotStore
  commands: CommandClient
  t: (key: string) => string
  confirm: (text: string) => boolean
}

export function create_runner(deps: RunnerDeps) {
  const { store, commands, t } = deps
  const operation_busy = ref(false)
  const operation_kind = ref<OperationKind | null>(null)
  const welcome_dismissed = ref(false)
  // Mirrors of the queue's state for the poll and the pages.
  const settings_saving = ref(false)
  const settings_pending = ref(false)

  async function reread_snapshot(): Promise<void> {
    try {
      const snapshot = as_snapshot(await commands.snapshot())
      if (snapshot) store.adopt(snapshot)
    } catch {
      // The snapshot stays as it was.
    }
  }

  const queue: SettingsSaveQueue<TovraSettings, unknown> = new SettingsSaveQueue<TovraSettings, unknown>({
    save: (settings) => commands.saveSettings(settings),
    onSuccess: (reply, newer_pending) => {
      if (newer_pending) return
      store.forget_edits()
      const snapshot = as_snapshot(reply)
      if (snapshot) store.adopt(snapshot)
    },
    onError: async (error, newer_pending) => {
      if (newer_pending) return
      // Reading the snapshot again takes the unsaved edit back off the screen.
      store.forget_edits()
      await reread_snapshot()
      store.show_message(error_text(error))
    },
    onStateChange: () => {
      settings_saving.value = queue.busy
      settings_pending.value = queue.hasPending
    },
  })

  // The interface's own limit on a user action: past it the wait ends with a
  // message in the user's language; the back end finishes the command.
  function operation_time_limit<T>(promise: Promise<T>, label: string): Promise<T> {
    return with_time_limit(promise, OPERATION_TIME_LIMIT_MS, label).catch((error: unknown) => {
      if (!(error instanceof TimeLimitError)) throw error
      throw new TimeLimitError(
        fill_text(t('expr_operation_timeout'), { label, seconds: OPERATION_TIME_LIMIT_MS / 1000 }),
      )
    })
  }

  async function wait_for_settings(): Promise<boolean> {
    return (await queue.drain()).ok
  }

  function flush_settings(): void {
    void queue.drain()
  }

  // `keep_message`: an edit made for the user by another step (closing the
  // welcome overlay after an import) leaves that step's message standing.
  // The patch holds settings keys with the values their controls give; a
  // numeric field may give its text.
  function update_settings(patch: Record<string, unknown>, keep_message = false): EditOutcome {
    if (!store.current_snapshot.value) return 'no-snapshot'
    if (operation_kind.value !== null) {
      store.show_message(t('dozhdites_zaversheniya_tekuschey_operacii_pe'))
      return 'refused-busy'
    }
    const accepted: Partial<TovraSettings> = {}
    let refusal = ''
    for (const [key, value] of Object.entries(patch)) {
      const check = check_setting_value(key, value)
      if (check.ok) accepted[key] = check.value
      else refusal = check.message
    }
    if (Object.keys(accepted).length > 0) {
      const settings = store.apply_edit(accepted)
      if (!keep_message) store.clear_message()
      if (settings) queue.schedule(settings, SETTINGS_DEBOUNCE_MS)
    }
    if (refusal !== '') {
      store.redraw()
      store.show_message(refusal)
      return 'refused-invalid'
    }
    return 'accepted'
  }

  async function run_operation(
    action: OperationAction,
    success_message = '',
    kind: OperationKind = 'operation',
  ): Promise<boolean> {
    if (operation_busy.value) {
      store.show_message(t('operaciya_uzhe_vypolnyaetsya_dozhdites_zaver'))
      return false
    }
    operation_kind.value = kind
    operation_busy.value = true
    store.clear_message()
    let live = true
    const context: OperationContext = { live: () => live }
    const steps = (async () => {
      if (!(await wait_for_settings())) return { saved: false as const }
      return { saved: true as const, result: await action(context) }
    })()
    try {
      const outcome = await operation_time_limit(steps, kind)
      if (!outcome.saved) return false
      const snapshot = as_snapshot(outcome.result)
      if (snapshot) store.adopt(snapshot)
      if (success_message !== '') store.show_message(success_message)
      return true
    } catch (error) {
      live = false
      if (error instanceof TimeLimitError) {
        // The back end may still be busy with the command: free the controls
        // now and let the snapshot follow when it comes.
        store.show_message(error_text(error))
        void reread_snapshot()
      } else {
        await reread_snapshot()
        store.show_message(error_text(error))
      }
      return false
    } finally {
      live = false
      operation_kind.value = null
      operation_busy.value = false
    }
  }

  // Edits with more than one effect.

  function set_theme(id: string): EditOutcome {
    if (id === 'provider') return update_settings({ follow_provider_theme: true })
    return update_settings({ theme: id, follow_provider_theme: false })
  }

  function set_language(code: string): EditOutcome {
    const outcome = update_settings({ language: code })
    // The edit is on screen at once, so the text is read in the new language.
    if (outcome === 'accepted') store.show_message(t('yazyk_obnovlen'))
    return outcome
  }

  function dismiss_welcome(): EditOutcome {
    welcome_dismissed.value = true
    return update_settings({ welcome_seen: true }, true)
  }

  // The LAN listener has no password unless the user asked for one: opening
  // it is confirmed first.
  function set_allow_lan(enabled: boolean): EditOutcome | 'declined' {
    const settings = store.current_snapshot.value?.settings
    if (enabled && settings?.socks_auth_required !== true) {
      const question =
        `${fill_text(t('expr_lan_listener_open'), { port: compute_lan_port(settings) })} ` +
        t('lyuboy_klient_v_etoy_seti_smozhet_ispolzovat')
      if (!deps.confirm(question)) return 'declined'
    }
    return update_settings({ allow_lan: enabled })
  }

  function set_login_launch(enabled: boolean): EditOutcome {
    return update_settings({ launch_at_login: enabled })
  }

  return {
    queue,
    operation_busy,
    operation_kind,
    welcome_dismissed,
    settings_saving,
    settings_pending,
    reread_snapshot,
    operation_time_limit,
    wait_for_settings,
    flush_settings,
    update_settings,
    run_operation,
    set_theme,
    set_language,
    dismiss_welcome,
    set_allow_lan,
    set_login_launch,
  }
}

export type Runner = ReturnType<typeof create_runner>

// Settings that can be switched on only under a condition; each can always be
// switched off, and stays on when the condition later stops holding.
export function can_switch_on(key: string, snapshot: { admin?: boolean; settings: TovraSettings } | null): boolean {
  if (!snapshot) return false
  const s = snapshot.settings
  if (key === 'tls_fragment_enabled') return snapshot.admin === true
  if (key === 'fake_dns') return s.connection_mode === 'tun' && s.dns_hijack === true
  if (key === 'allow_lan') return s.connection_mode === 'proxy'
  return true
}

export function conditional_control_enabled(
  key: string,
  snapshot: { admin?: boolean; settings: TovraSettings } | null,
): boolean {
  if (!snapshot) return false
  return snapshot.settings[key] === true || can_switch_on(key, snapshot)
}
