// Settings edits and the operation runner: every change the user makes goes
// through update_settings (saved by the queue) or run_operation (one at a
// time, after the pending settings are saved).

import { ref } from 'vue'
import type { CommandClient } from '../core/commands'
import { errorText } from '../core/errors'
import type { SnapshotStore } from '../core/store'
import { TimeLimitError, withTimeLimit } from '../core/time_limit'
import { asSnapshot, type TovraSettings } from '../core/types'
import { computeLanPort } from '../rules/lan_port'
import { fillText } from '../rules/language'
import { checkSettingValue } from './numeric_settings'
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

export function createRunner(deps: RunnerDeps) {
  const { store, commands, t } = deps
  const operationBusy = ref(false)
  const operationKind = ref<OperationKind | null>(null)
  const welcomeDismissed = ref(false)
  // Mirrors of the queue's state for the poll and the pages.
  const settingsSaving = ref(false)
  const settingsPending = ref(false)

  async function rereadSnapshot(): Promise<void> {
    try {
      const snapshot = asSnapshot(await commands.snapshot())
      if (snapshot) store.adopt(snapshot)
    } catch {
      // The snapshot stays as it was.
    }
  }

  const queue: SettingsSaveQueue<TovraSettings, unknown> = new SettingsSaveQueue<TovraSettings, unknown>({
    save: (settings) => commands.saveSettings(settings),
    onSuccess: (reply, newerPending) => {
      if (newerPending) return
      store.forgetEdits()
      const snapshot = asSnapshot(reply)
      if (snapshot) store.adopt(snapshot)
    },
    onError: async (error, newerPending) => {
      if (newerPending) return
      // Reading the snapshot again takes the unsaved edit back off the screen.
      store.forgetEdits()
      await rereadSnapshot()
      store.showMessage(errorText(error))
    },
    onStateChange: () => {
      settingsSaving.value = queue.busy
      settingsPending.value = queue.hasPending
    },
  })

  // The interface's own limit on a user action: past it the wait ends with a
  // message in the user's language; the back end finishes the command.
  function operationTimeLimit<T>(promise: Promise<T>, label: string): Promise<T> {
    return withTimeLimit(promise, OPERATION_TIME_LIMIT_MS, label).catch((error: unknown) => {
      if (!(error instanceof TimeLimitError)) throw error
      throw new TimeLimitError(
        fillText(t('expr_operation_timeout'), { label, seconds: OPERATION_TIME_LIMIT_MS / 1000 }),
      )
    })
  }

  async function waitForSettings(): Promise<boolean> {
    return (await queue.drain()).ok
  }

  function flushSettings(): void {
    void queue.drain()
  }

  // `keep_message`: an edit made for the user by another step (closing the
  // welcome overlay after an import) leaves that step's message standing.
  // The patch holds settings keys with the values their controls give; a
  // numeric field may give its text.
  function updateSettings(patch: Record<string, unknown>, keepMessage = false): EditOutcome {
    if (!store.currentSnapshot.value) return 'no-snapshot'
    if (operationKind.value !== null) {
      store.showMessage(t('dozhdites_zaversheniya_tekuschey_operacii_pe'))
      return 'refused-busy'
    }
    const accepted: Partial<TovraSettings> = {}
    let refusal = ''
    for (const [key, value] of Object.entries(patch)) {
      const check = checkSettingValue(key, value)
      if (check.ok) accepted[key] = check.value
      else refusal = check.message
    }
    if (Object.keys(accepted).length > 0) {
      const settings = store.applyEdit(accepted)
      if (!keepMessage) store.clearMessage()
      if (settings) queue.schedule(settings, SETTINGS_DEBOUNCE_MS)
    }
    if (refusal !== '') {
      store.redraw()
      store.showMessage(refusal)
      return 'refused-invalid'
    }
    return 'accepted'
  }

  async function runOperation(
    action: OperationAction,
    successMessage = '',
    kind: OperationKind = 'operation',
  ): Promise<boolean> {
    if (operationBusy.value) {
      store.showMessage(t('operaciya_uzhe_vypolnyaetsya_dozhdites_zaver'))
      return false
    }
    operationKind.value = kind
    operationBusy.value = true
    store.clearMessage()
    let live = true
    const context: OperationContext = { live: () => live }
    const steps = (async () => {
      if (!(await waitForSettings())) return { saved: false as const }
      return { saved: true as const, result: await action(context) }
    })()
    try {
      const outcome = await operationTimeLimit(steps, kind)
      if (!outcome.saved) return false
      const snapshot = asSnapshot(outcome.result)
      if (snapshot) store.adopt(snapshot)
      if (successMessage !== '') store.showMessage(successMessage)
      return true
    } catch (error) {
      live = false
      if (error instanceof TimeLimitError) {
        // The back end may still be busy with the command: free the controls
        // now and let the snapshot follow when it comes.
        store.showMessage(errorText(error))
        void rereadSnapshot()
      } else {
        await rereadSnapshot()
        store.showMessage(errorText(error))
      }
      return false
    } finally {
      live = false
      operationKind.value = null
      operationBusy.value = false
    }
  }

  // Edits with more than one effect.

  function setTheme(id: string): EditOutcome {
    if (id === 'provider') return updateSettings({ follow_provider_theme: true })
    return updateSettings({ theme: id, follow_provider_theme: false })
  }

  function setLanguage(code: string): EditOutcome {
    const outcome = updateSettings({ language: code })
    // The edit is on screen at once, so the text is read in the new language.
    if (outcome === 'accepted') store.showMessage(t('yazyk_obnovlen'))
    return outcome
  }

  function dismissWelcome(): EditOutcome {
    welcomeDismissed.value = true
    return updateSettings({ welcome_seen: true }, true)
  }

  // The LAN listener has no password unless the user asked for one: opening
  // it is confirmed first.
  function setAllowLan(enabled: boolean): EditOutcome | 'declined' {
    const settings = store.currentSnapshot.value?.settings
    if (enabled && settings?.socks_auth_required !== true) {
      const question =
        `${fillText(t('expr_lan_listener_open'), { port: computeLanPort(settings) })} ` +
        t('lyuboy_klient_v_etoy_seti_smozhet_ispolzovat')
      if (!deps.confirm(question)) return 'declined'
    }
    return updateSettings({ allow_lan: enabled })
  }

  function setLoginLaunch(enabled: boolean): EditOutcome {
    return updateSettings({ launch_at_login: enabled })
  }

  return {
    queue,
    operationBusy,
    operationKind,
    welcomeDismissed,
    settingsSaving,
    settingsPending,
    rereadSnapshot,
    operationTimeLimit,
    waitForSettings,
    flushSettings,
    updateSettings,
    runOperation,
    setTheme,
    setLanguage,
    dismissWelcome,
    setAllowLan,
    setLoginLaunch,
  }
}

export type Runner = ReturnType<typeof createRunner>

// Settings that can be switched on only under a condition; each can always be
// switched off, and stays on when the condition later stops holding.
export function canSwitchOn(key: string, snapshot: { admin?: boolean; settings: TovraSettings } | null): boolean {
  if (!snapshot) return false
  const s = snapshot.settings
  if (key === 'tls_fragment_enabled') return snapshot.admin === true
  if (key === 'fake_dns') return s.connection_mode === 'tun' && s.dns_hijack === true
  if (key === 'allow_lan') return s.connection_mode === 'proxy'
  return true
}

export function conditionalControlEnabled(
  key: string,
  snapshot: { admin?: boolean; settings: TovraSettings } | null,
): boolean {
  if (!snapshot) return false
  return snapshot.settings[key] === true || canSwitchOn(key, snapshot)
}
