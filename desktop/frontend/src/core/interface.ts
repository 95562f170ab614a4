// The whole interface state in one object: made once when the page starts,
// handed to the components by provide/inject, started when App is mounted
// and stopped when it is unmounted.

import { effectScope, inject, onBeforeUnmount, onMounted, onUnmounted, ref, shallowRef, watch, type InjectionKey } from 'vue'
import type { BridgeClient } from './bridge'
import { create_command_client, type CommandClient } from './commands'
import { create_derived } from './derived'
import { error_text } from './errors'
import type { InterfacePlatform } from './platform'
import { create_snapshot_store } from './store'
import { as_snapshot } from './types'
import { key_lookup, type TextLookup } from '../rules/language'
import { initial_speed_state, next_speed_state } from '../rules/speed'
import { create_runner } from '../operations/runner'
import { create_connection_operations } from '../operations/connection'
import { create_branding } from '../branding/branding'
import { create_link_opener } from '../branding/links'
import { document_title } from '../branding/theme'

export const POLL_PERIOD_MS = 5000
export const POLL_FAILURE_THRESHOLD = 3

export interface InterfaceOptions {
  bridge: Pick<BridgeClient, 'invoke' | 'listen'>
  platform: InterfacePlatform
  // The language tables' lookups (the i18n module).
  texts?: TextLookup
  commands?: CommandClient
}

export function create_interface(options: InterfaceOptions) {
  const { bridge, platform } = options
  const commands = options.commands ?? create_command_client(bridge)
  const texts = shallowRef<TextLookup>(options.texts ?? key_lookup)
  const current_page = ref('home')
  const prefers_light = ref(false)

  let t_impl: (key: string) => string = (key) => key
  const t = (key: string) => t_impl(key)
  const store = create_snapshot_store(t)
  const runner = create_runner({ store, commands, t, confirm: (text) => platform.confirm(text) })
  const server_search_text = ref('')
  const derived = create_derived({
    store,
    texts,
    view_language: () => platform.view_language(),
    now: () => platform.now(),
    server_search_text,
    welcome_dismissed: runner.welcome_dismissed,
  })
  t_impl = derived.t

  const connection = create_connection_operations({
    store,
    runner,
    commands,
    t,
    read_clipboard: () => platform.read_clipboard(),
    welcome_visible: derived.welcome_visible,
    current_page,
    server_search_text,
  })

  const open_external = create_link_opener(commands, store.show_message)
  const branding = create_branding({
    store,
    commands,
    t,
    prefers_light,
    current_page,
    open_external,
    asset_address: (path) => platform.asset_address(path),
  })

  // ---- the upkeep poll -------------------------------------------------------

  let poll_in_flight = false
  let poll_failures = 0

  function adopt_reply(reply: unknown): void {
    const snapshot = as_snapshot(reply)
    if (snapshot) store.adopt(snapshot)
  }

  async function poll_connection(): Promise<void> {
    if (
      poll_in_flight ||
      runner.operation_busy.value ||
      runner.queue.busy ||
      runner.queue.hasPending ||
      store.current_snapshot.value?.connecting === true
    ) {
      return
    }
    poll_in_flight = true
    try {
      adopt_reply(await commands.ensureConnection())
      adopt_reply(await commands.refreshRuntimeStats())
      poll_failures = 0
    } catch (error) {
      poll_failures += 1
      if (poll_failures === POLL_FAILURE_THRESHOLD) store.show_message(error_text(error))
    } finally {
      poll_in_flight = false
    }
  }

  // ---- start and stop ---------------------------------------------------------

  const scope = effectScope(true)
  const cleanups: (() => void)[] = []
  let poll_timer: ReturnType<typeof setInterval> | null = null
  let started = false
  let stopped = false

  function watch_derived_state(): void {
    scope.run(() => {
      let speeds = initial_speed_state()
      watch(
        () => {
          const s = store.current_snapshot.value
          return [s?.connected === true, s?.stats?.upload_bytes ?? 0, s?.stats?.download_bytes ?? 0] as const
        },
        ([connected, upload, download]) => {
          speeds = next_speed_state(speeds, connected, upload, download, platform.now())
          derived.upload_speed.value = speeds.upload_speed
          derived.download_speed.value = speeds.download_speed
        },
        { immediate: true },
      )
      watch(branding.brand_title, (title) => platform.set_document_title(document_title(title)), {
        immediate: true,
      })
      watch(derived.language, (language) => platform.set_document_language(language), { immediate: true })
      // Entering a page starts the loads that page needs.
      watch(current_page, (page) => {
        if (page === 'catalog') void branding.enter_catalog_page()
      })
    })
    branding.start()
  }

  function start_ping_on_start(): void {
    const snapshot = store.current_snapshot.value
    if (!snapshot || snapshot.settings.ping_on_start !== true || snapshot.servers.length === 0) return
    setTimeout(() => {
      commands.pingAllServers(true).then(adopt_reply, (error: unknown) => store.show_message(error_text(error)))
    }, 0)
  }

  async function start(): Promise<void> {
    if (started) return
    started = true
    watch_derived_state()
    cleanups.push(platform.watch_light_scheme((light) => (prefers_light.value = light)))
    try {
      adopt_reply(await commands.snapshot())
    } catch (error) {
      store.show_message(error_text(error))
    }
    if (stopped) return
    void branding.load_catalog()
    cleanups.push(bridge.listen('snapshot', adopt_reply))
    start_ping_on_start()
    cleanups.push(platform.on_before_unload(runner.flush_settings))
    poll_timer = setInterval(() => void poll_connection(), POLL_PERIOD_MS)
  }

  function stop(): void {
    if (stopped) return
    stopped = true
    for (const cleanup of cleanups.splice(0)) cleanup()
    branding.stop()
    if (poll_timer !== null) clearInterval(poll_timer)
    poll_timer = null
    store.stop()
    scope.stop()
  }

  function set_texts(lookup: TextLookup): void {
    texts.value = lookup
  }

  return {
    commands,
    store,
    runner,
    derived,
    connection,
    branding,
    current_page,
    prefers_light,
    t,
    open_external,
    poll_connection,
    start,
    stop,
    set_texts,
  }
}

export type TovraInterface = ReturnType<typeof create_interface>

export const INTERFACE_KEY: InjectionKey<TovraInterface> = Symbol('tovra-interface')

export function use_interface(): TovraInterface {
  const ui = inject(INTERFACE_KEY)
  if (!ui) throw new Error('the interface state was not provided')
  return ui
}

// For App: the start sequence when it is mounted, the save of pending
// settings just before it goes, the stop afterwards.
export function use_interface_lifecycle(ui: TovraInterface): void {
  onMounted(() => void ui.start())
  onBeforeUnmount(() => ui.runner.flush_settings())
  onUnmounted(() => ui.stop())
}
