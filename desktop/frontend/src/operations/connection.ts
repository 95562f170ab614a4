// The operations of the home and servers pages, the Add page and the welcome
// overlay: import, connect, disconnect, choose, ping, subscription refresh
// and removal.

import { computed, ref, type Ref } from 'vue'
import type { CommandClient } from '../core/commands'
import type { SnapshotStore } from '../core/store'
import { asSnapshot, type AppSnapshot, type TovraServer } from '../core/types'
import { classifyImportText } from '../rules/import_text'
import { fillText } from '../rules/language'
import { selectedServer } from '../rules/servers'
import type { EditOutcome, Runner } from './runner'

export interface ConnectionDeps {
  store: SnapshotStore
  runner: Runner
  commands: CommandClient
  t: (key: string) => string
  readClipboard: () => Promise<string>
  confirm: (text: string) => boolean
  welcomeVisible: Ref<boolean>
  currentPage: Ref<string>
  serverSearchText: Ref<string>
}

// A snapshot without servers fails with the given text and the provider's
// announcement on the next line.
export function requireServers(reply: unknown, text: string): unknown {
  const snapshot = asSnapshot(reply)
  if (snapshot && snapshot.servers.length > 0) return reply
  const announce = typeof snapshot?.subscription?.announce === 'string' ? snapshot.subscription.announce.trim() : ''
  throw new Error(announce === '' ? text : `${text}\n${announce}`)
}

export function createConnectionOperations(deps: ConnectionDeps) {
  const { store, runner, commands, t } = deps
  const importText = ref('')
  const serverSearchText = deps.serverSearchText
  const connectTarget = ref<string | null>(null)
  const pingingServerIds = ref<ReadonlySet<string>>(new Set())
  const pingAllRunning = ref(false)

  const snapshot = (): AppSnapshot | null => store.currentSnapshot.value

  const needsElevation = computed(() => {
    const s = store.currentSnapshot.value
    return !!s && s.settings.connection_mode === 'tun' && s.admin !== true
  })

  async function submitImport(): Promise<boolean> {
    const text = importText.value.trim()
    if (text === '') return false
    // A text of several links says how many servers it added.
    const before = snapshot()?.servers.length ?? 0
    const added = (result: unknown) => {
      if (!text.includes('\n') || /^\s*\[interface\]/im.test(text)) return t('server_dobavlen')
      const after = asSnapshot(result)?.servers.length ?? before
      return fillText(t('servery_dobavleny'), { count: Math.max(0, after - before) })
    }
    const kind = classifyImportText(text)
    if (kind === 'neither') {
      store.showMessage(t('ne_ssylka_i_ne_adres'), 'error')
      return false
    }
    const ok = kind === 'link'
      ? await runner.runOperation(() => commands.addLink(text), added, 'import')
      : await runner.runOperation(
          async () => requireServers(await commands.fetchSubscription(text), t('subscription_no_nodes')),
          t('podpiska_zagruzhena'),
          'import',
        )
    if (ok) {
      if (deps.welcomeVisible.value) runner.dismissWelcome()
      serverSearchText.value = ''
      importText.value = ''
      deps.currentPage.value = 'servers'
    } else {
      importText.value = text
    }
    return ok
  }

  async function pasteImport(): Promise<void> {
    try {
      importText.value = (await deps.readClipboard()).trim()
    } catch {
      store.showMessage(t('clipboard_manual'), 'info', true)
    }
  }

  // A connect that the one-operation rule refuses says why.
  function connectBlocked(): boolean {
    if (runner.operationBusy.value) {
      store.showMessage(t('operaciya_uzhe_vypolnyaetsya_dozhdites_zaver'), 'error')
      return true
    }
    if (snapshot()?.connecting === true) {
      store.showMessage(t('connect_already_connecting'), 'error')
      return true
    }
    return false
  }

  async function connectToServer(server_id: string | null = null): Promise<boolean> {
    const s = snapshot()
    if (connectBlocked()) return false
    if (needsElevation.value) {
      return runner.runOperation(
        async (op) => {
          if (server_id !== null) await commands.selectServer(server_id)
          if (!op.live()) return null
          return commands.relaunchAdmin()
        },
        '',
        'connect',
      )
    }
    let target = server_id
    if (target === null && s && s.settings.fastest_enabled !== true) target = selectedServer(s)?.id ?? null
    return runner.runOperation(() => commands.connect(target), '', 'connect')
  }

  async function chooseServer(server: TovraServer): Promise<boolean> {
    const s = snapshot()
    if (!s || connectBlocked()) return false
    if (s.connected && s.active_server_id === server.id) {
      return runner.runOperation(() => commands.selectServer(server.id), '', 'select')
    }
    connectTarget.value = server.id
    try {
      return await connectToServer(server.id)
    } finally {
      connectTarget.value = null
    }
  }

  async function connectAuto(): Promise<boolean> {
    const s = snapshot()
    if (!s || s.servers.length === 0 || connectBlocked()) return false
    if (s.settings.fastest_enabled === true && s.connected) return false
    if (s.settings.fastest_enabled !== true && runner.updateSettings({ fastest_enabled: true }) !== 'accepted') {
      return false
    }
    connectTarget.value = 'auto'
    try {
      return await connectToServer(null)
    } finally {
      connectTarget.value = null
    }
  }

  function disconnectNow(): Promise<boolean> {
    return runner.runOperation(() => commands.disconnect(), '', 'disconnect')
  }

  const anyPingRunning = () => {
    if (!pingAllRunning.value && pingingServerIds.value.size === 0) return false
    store.showMessage(t('ping_already_running'), 'error')
    return true
  }

  async function pingOneServer(server_id: string): Promise<void> {
    if (anyPingRunning()) return
    pingingServerIds.value = new Set([...pingingServerIds.value, server_id])
    try {
      // A failed save cancels the ping; the save shows its own error.
      // The ping controls come free after the interface's limit even when the
      // back end never answers.
      if (await runner.waitForSettings()) {
        await runner.operationTimeLimit(commands.pingServer(server_id), 'ping')
      }
    } catch (error) {
      store.showError(error)
    } finally {
      const rest = new Set(pingingServerIds.value)
      rest.delete(server_id)
      pingingServerIds.value = rest
    }
  }

  async function pingEveryServer(): Promise<void> {
    if (anyPingRunning()) return
    pingAllRunning.value = true
    try {
      if (!(await runner.waitForSettings())) return
      // The reply is not adopted: the back end pushes the result as an event.
      await runner.operationTimeLimit(commands.pingAllServers(false), 'ping')
      if (!runner.operationBusy.value) store.showMessage(t('ping_serverov_zavershen'))
    } catch (error) {
      store.showError(error)
    } finally {
      pingAllRunning.value = false
    }
  }

  function refreshSubscription(): Promise<boolean> {
    return runner.runOperation(
      async () => requireServers(await commands.refreshSubscriptionNow(), t('subscription_no_nodes')),
      t('podpiska_obnovlena'),
      'sub-refresh',
    )
  }

  async function removeSubscription(): Promise<boolean> {
    if (!deps.confirm(t('confirm_delete_subscription'))) return false
    try {
      return await runner.runOperation(
        () => commands.clearSubscription(),
        t('podpiska_udalena_servery_ochischeny'),
        'sub-clear',
      )
    } finally {
      importText.value = ''
    }
  }

  // The top bar's mode switch. A running connection cannot turn into a TUN
  // one without administrator rights: the restart would fail after the old
  // connection is gone, so the switch is refused and says how to get there.
  function setConnectionMode(mode: 'tun' | 'proxy'): EditOutcome | 'refused-elevation' {
    const s = snapshot()
    if (mode === 'tun' && s?.connected === true && s.admin !== true && s.settings.connection_mode !== 'tun') {
      store.showMessage(t('tun_needs_admin_connected'), 'error', true)
      return 'refused-elevation'
    }
    return runner.updateSettings({ connection_mode: mode })
  }

  // The big button of the home page.
  function mainButton(): Promise<boolean> | 'open-add' {
    const s = snapshot()
    if (!selectedServer(s)) {
      deps.currentPage.value = 'add'
      return 'open-add'
    }
    if (s?.connected) return connectBlocked() ? Promise.resolve(false) : disconnectNow()
    return connectToServer(null)
  }

  return {
    importText,
    serverSearchText,
    connectTarget,
    pingingServerIds,
    pingAllRunning,
    needsElevation,
    submitImport,
    pasteImport,
    connectToServer,
    chooseServer,
    connectAuto,
    disconnectNow,
    pingOneServer,
    pingEveryServer,
    refreshSubscription,
    removeSubscription,
    setConnectionMode,
    mainButton,
  }
}

export type ConnectionOperations = ReturnType<typeof createConnectionOperations>
