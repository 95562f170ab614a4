// Settings edits and the operation runner: every change the user makes goes
// through update_settings (saved by the queue) or run_operation (one at a
// time, after the pending settings are saved).

import { ref } from 'vue'
import type { CommandClient } from '../core/commands'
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
export const SETTINGS_SAVE_TIME_LIMIT_MS = 20000

interface SaveOutcome {
  reply: unknown
  sent: Partial<TovraSettings>
}

// The user's name for each operation, for its time-out message.
const OPERATION_LABEL_KEYS: Record<OperationKind, string> = {
  import: 'importirovat',
  select: 'connect_to_server',
  connect: 'expr_connect',
  disconnect: 'expr_disconnect',
  'routing-import': 'importirovat_profil',
  'backup-restore': 'vosstanovit',
  'routing-preset': 'profil_marshrutizacii',
  'sub-refresh': 'obnovit',
  'sub-clear': 'udalit_podpisku',
  operation: 'nastroyki',
}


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

  // The save is built when it goes out: the user's edits and the version of
  // the snapshot under them, so a change the back end made meanwhile (a
  // subscription refresh, a selection, another page's save), even one this
  // page has not seen yet, is not written back over. The save has its own
  // time limit: one that never answers must not hold every later save and
  // the poll.
  const queue: SettingsSaveQueue<true, SaveOutcome> = new SettingsSaveQueue<true, SaveOutcome>({
    save: async () => {
      const record = store.settingsToSave()
      if (!record) return { reply: null, sent: {} }
      try {
        const reply = await withTimeLimit(
          record.version === null
            ? commands.saveSettings(record.settings, null)
            : commands.saveSettings(record.edits, record.version),
          SETTINGS_SAVE_TIME_LIMIT_MS,
          t('nastroyki'),
        )
        return { reply, sent: record.edits }
      } catch (error) {
        store.settleEdits(record.edits)
        throw error
      }
    },
    onSuccess: ({ reply, sent }) => {
      store.settleEdits(sent)
      const snapshot = asSnapshot(reply)
      if (snapshot) store.adopt(snapshot)
    },
    onError: async (error) => {
      // Reading the snapshot again takes the refused edit back off the
      // screen; edits made since stay on top and are saved after it.
      await rereadSnapshot()
      store.showError(error)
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
      store.showMessage(t('dozhdites_zaversheniya_tekuschey_operacii_pe'), 'error')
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
      const applied = store.applyEdit(accepted)
      if (!keepMessage) store.clearMessage()
      if (applied) queue.schedule(true, SETTINGS_DEBOUNCE_MS)
    }
    if (refusal !== '') {
      store.redraw()
      store.showMessage(refusal, 'error')
      return 'refused-invalid'
    }
    return 'accepted'
  }

  // The message of success: a text, or one made from the command's answer.
  async function runOperation(
    action: OperationAction,
    successMessage: string | ((result: unknown) => string) = '',
    kind: OperationKind = 'operation',
  ): Promise<boolean> {
    if (operationBusy.value) {
      store.showMessage(t('operaciya_uzhe_vypolnyaetsya_dozhdites_zaver'), 'error')
      return false
    }
    operationKind.value = kind
    operationBusy.value = true
    store.clearMessage()
    let live = true
    const context: OperationContext = { live: () => live }
    const steps = (async () => {
      if (!(await waitForSettings())) return { saved: false as const }
      // Past the time limit the user was told it failed: send nothing more.
      if (!live) return { saved: false as const }
      return { saved: true as const, result: await action(context) }
    })()
    try {
      const outcome = await operationTimeLimit(steps, t(OPERATION_LABEL_KEYS[kind]))
      if (!outcome.saved) return false
      const snapshot = asSnapshot(outcome.result)
      if (snapshot) store.adopt(snapshot)
      const said = typeof successMessage === 'function' ? successMessage(outcome.result) : successMessage
      if (said !== '') store.showMessage(said)
      return true
    } catch (error) {
      live = false
      if (error instanceof TimeLimitError) {
        // The back end may still be busy with the command: free the controls
        // now and let the snapshot follow when it comes.
        store.showError(error)
        void rereadSnapshot()
      } else {
        await rereadSnapshot()
        store.showError(error)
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
    // Said in the new language, which the edit has made the current one.
    if (outcome === 'accepted') store.showMessage(t('yazyk_obnovlen'))
    return outcome
  }

  function dismissWelcome(): EditOutcome {
    welcomeDismissed.value = true
    return updateSettings({ welcome_seen: true }, true)
  }

  // The back end opens the LAN listener only with a username and a password
  // required, so opening it without them first asks the one question that
  // has a real answer: open it with a password (given right there when
  // none is set yet), or leave it closed.
  const lanQuestion = ref<LanQuestion | null>(null)

  function setAllowLan(enabled: boolean): EditOutcome | 'asked' {
    const settings = store.currentSnapshot.value?.settings
    if (enabled && settings && !lanCredentialsComplete(settings)) {
      const username = typeof settings.socks_username === 'string' ? settings.socks_username : ''
      const password = typeof settings.socks_password === 'string' ? settings.socks_password : ''
      lanQuestion.value = {
        port: computeLanPort(settings),
        username,
        password,
        askCredentials: username.trim() === '' || password === '',
      }
      return 'asked'
    }
    return updateSettings({ allow_lan: enabled })
  }

  // The question closes while the answer is saved; when the back end refuses
  // it (a password it does not take), it opens again with what was typed,
  // beside the refusal.
  async function answerLanQuestion(
    answer: { username: string; password: string } | null,
  ): Promise<EditOutcome | 'declined'> {
    const asked = lanQuestion.value
    if (!answer) {
      lanQuestion.value = null
      return 'declined'
    }
    if (answer.username.trim() === '' || answer.password === '') return 'refused-invalid'
    const outcome = updateSettings({
      allow_lan: true,
      socks_auth_required: true,
      socks_username: answer.username,
      socks_password: answer.password,
    })
    if (outcome !== 'accepted') return outcome
    lanQuestion.value = null
    if (await waitForSettings()) return 'accepted'
    if (asked) lanQuestion.value = { ...asked, ...answer, askCredentials: true }
    return 'refused-invalid'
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
    lanQuestion,
    setAllowLan,
    answerLanQuestion,
    setLoginLaunch,
  }
}

export type Runner = ReturnType<typeof createRunner>

export interface LanQuestion {
  port: number
  username: string
  password: string
  // Whether the card asks for the username and the password.
  askCredentials: boolean
}

// What the back end needs to open the LAN listener. The password is taken
// as it is: blanks are a password.
export function lanCredentialsComplete(settings: TovraSettings): boolean {
  return (
    settings.socks_auth_required === true &&
    typeof settings.socks_username === 'string' &&
    settings.socks_username.trim() !== '' &&
    typeof settings.socks_password === 'string' &&
    settings.socks_password !== ''
  )
}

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
