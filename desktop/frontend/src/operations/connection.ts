// The operations of the home and servers pages, the Add page and the welcome
// overlay: import, connect, disconnect, choose, ping, subscription refresh
// and removal.

import { computed, ref, type Ref } from 'vue'
import type { CommandClient } from '../core/commands'
import { error_text } from '../core/errors'
import type { SnapshotStore } from '../core/store'
import { as_snapshot, type AppSnapshot, type TovraServer } from '../core/types'
import { classify_import_text } from '../rules/import_text'
import { selected_server } from '../rules/servers'
import type { Runner } from './runner'

export interface ConnectionDeps {
  store: SnapshotStore
  runner: Runner
  commands: CommandClient
  t: (key: string) => string
  read_clipboard: () => Promise<string>
  welcome_visible: Ref<boolean>
  current_page: Ref<string>
  server_search_text: Ref<string>
}

// A snapshot without servers fails with the given text and the provider's
// announcement on the next line.
export function require_servers(reply: unknown, text: string): unknown {
  const snapshot = as_snapshot(reply)
  if (snapshot && snapshot.servers.length > 0) return reply
  const announce = typeof snapshot?.subscription?.announce === 'string' ? snapshot.subscription.announce.trim() : ''
  throw new Error(announce === '' ? text : `${text}\n${announce}`)
}

export function create_connection_operations(deps: ConnectionDeps) {
  const { store, runner, commands, t } = deps
  const import_text = ref('')
  const server_search_text = deps.server_search_text
  const connect_target = ref<string | null>(null)
  const pinging_server_ids = ref<ReadonlySet<string>>(new Set())
  const ping_all_running = ref(false)

  const snapshot = (): AppSnapshot | null => store.current_snapshot.value

  const needs_elevation = computed(() => {
    const s = store.current_snapshot.value
    return !!s && s.settings.connection_mode === 'tun' && s.admin !== true
  })

  async function submit_import(): Promise<boolean> {
    const text = import_text.value.trim()
    if (text === '') return false
    const ok = classify_import_text(text)
      ? await runner.run_operation(() => commands.addLink(text), t('server_dobavlen'), 'import')
      : await runner.run_operation(
          async () => require_servers(await commands.fetchSubscription(text), t('subscription_no_nodes')),
          t('podpiska_zagruzhena'),
          'import',
        )
    if (ok) {
      if (deps.welcome_visible.value) runner.dismiss_welcome()
      server_search_text.value = ''
      import_text.value = ''
      deps.current_page.value = 'servers'
    } else {
      import_text.value = text
    }
    return ok
  }

  async function paste_import(): Promise<void> {
    try {
      import_text.value = (await deps.read_clipboard()).trim()
    } catch {
      store.show_message(t('clipboard_manual'))
    }
  }

  function connect_blocked(): boolean {
    return runner.operation_busy.value || snapshot()?.connecting === true
  }

  async function connect_to_server(server_id: string | null = null): Promise<boolean> {
    const s = snapshot()
    if (connect_blocked()) return false
    if (needs_elevation.value) {
      return runner.run_operation(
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
    if (target === null && s && s.settings.fastest_enabled !== true) target = selected_server(s)?.id ?? null
    return runner.run_operation(() => commands.connect(target), '', 'connect')
  }

  async function choose_server(server: TovraServer): Promise<boolean> {
    const s = snapshot()
    if (!s || connect_blocked()) return false
    if (s.connected && s.active_server_id === server.id) {
      return runner.run_operation(() => commands.selectServer(server.id), '', 'select')
    }
    connect_target.value = server.id
    try {
      return await connect_to_server(server.id)
    } finally {
      connect_target.value = null
    }
  }

  async function connect_auto(): Promise<boolean> {
    const s = snapshot()
    if (!s || s.servers.length === 0 || connect_blocked()) return false
    if (s.settings.fastest_enabled === true && s.connected) return false
    if (s.settings.fastest_enabled !== true && runner.update_settings({ fastest_enabled: true }) !== 'accepted') {
      return false
    }
    connect_target.value = 'auto'
    try {
      return await connect_to_server(null)
    } finally {
      connect_target.value = null
    }
  }

  function disconnect_now(): Promise<boolean> {
    return runner.run_operation(() => commands.disconnect(), '', 'disconnect')
  }

  const any_ping_running = () => ping_all_running.value || pinging_server_ids.value.size > 0

  async function ping_one_server(server_id: string): Promise<void> {
    if (any_ping_running()) return
    pinging_server_ids.value = new Set([...pinging_server_ids.value, server_id])
    try {
      // A failed save cancels the ping; the save shows its own error.
      // The ping controls come free after the interface's limit even when the
      // back end never answers.
      if (await runner.wait_for_settings()) {
        await runner.operation_time_limit(commands.pingServer(server_id), 'ping')
      }
    } catch (error) {
      store.show_message(error_text(error))
    } finally {
      const rest = new Set(pinging_server_ids.value)
      rest.delete(server_id)
      pinging_server_ids.value = rest
    }
  }

  async function ping_every_server(): Promise<void> {
    if (any_ping_running()) return
    ping_all_running.value = true
    try {
      if (!(await runner.wait_for_settings())) return
      // The reply is not adopted: the back end pushes the result as an event.
      await runner.operation_time_limit(commands.pingAllServers(false), 'ping')
      if (!runner.operation_busy.value) store.show_message(t('ping_serverov_zavershen'))
    } catch (error) {
      store.show_message(error_text(error))
    } finally {
      ping_all_running.value = false
    }
  }

  function refresh_subscription(): Promise<boolean> {
    return runner.run_operation(
      async () => require_servers(await commands.refreshSubscriptionNow(), t('subscription_no_nodes')),
      t('podpiska_obnovlena'),
      'sub-refresh',
    )
  }

  async function remove_subscription(): Promise<boolean> {
    try {
      return await runner.run_operation(
        () => commands.clearSubscription(),
        t('podpiska_udalena_servery_ochischeny'),
        'sub-clear',
      )
    } finally {
      import_text.value = ''
    }
  }

  // The big button of the home page.
  function main_button(): Promise<boolean> | 'open-add' {
    const s = snapshot()
    if (!selected_server(s)) {
      deps.current_page.value = 'add'
      return 'open-add'
    }
    return s?.connected ? disconnect_now() : connect_to_server(null)
  }

  return {
    import_text,
    server_search_text,
    connect_target,
    pinging_server_ids,
    ping_all_running,
    needs_elevation,
    submit_import,
    paste_import,
    connect_to_server,
    choose_server,
    connect_auto,
    disconnect_now,
    ping_one_server,
    ping_every_server,
    refresh_subscription,
    remove_subscription,
    main_button,
  }
}

export type ConnectionOperations = ReturnType<typeof create_connection_operations>
