// The whole interface state in one object: made once when the page starts,
// handed to the components by provide/inject, started when App is set up
// and stopped when it is unmounted.

import { effectScope, inject, onBeforeUnmount, onUnmounted, ref, shallowRef, watch, type InjectionKey } from 'vue'
import type { BridgeClient } from './bridge'
import { createCommandClient, type CommandClient } from './commands'
import { createDerived } from './derived'
import type { InterfacePlatform } from './platform'
import { createSnapshotEvents } from './snapshot_events'
import { createSnapshotStore } from './store'
import { asSnapshot } from './types'
import { keyLookup, type TextLookup } from '../rules/language'
import { isAdviceText, localizeBackendText, type BackendTextLookup } from '../i18n/backend'
import { initialSpeedState, nextSpeedState } from '../rules/speed'
import { createRunner } from '../operations/runner'
import { createConnectionOperations } from '../operations/connection'
import { createToolOperations } from '../operations/tools'
import { createBranding } from '../branding/branding'
import { createLinkOpener } from '../branding/links'
import { documentTitle } from '../branding/theme'

export const POLL_PERIOD_MS = 5000
export const POLL_FAILURE_THRESHOLD = 3

export interface InterfaceOptions {
  bridge: Pick<BridgeClient, 'invoke' | 'listen'>
  platform: InterfacePlatform
  // The language tables' lookups (the i18n module).
  texts?: TextLookup
  commands?: CommandClient
}

export function createInterface(options: InterfaceOptions) {
  const { bridge, platform } = options
  const commands = options.commands ?? createCommandClient(bridge)
  const texts = shallowRef<TextLookup>(options.texts ?? keyLookup)
  const currentPage = ref('home')
  // The settings tab shown; kept when the user leaves the page.
  const settingsTab = ref('general')
  const prefersLight = ref(false)

  let tImpl: (key: string) => string = (key) => key
  const t = (key: string) => tImpl(key)
  let languageOf: () => string = () => 'ru'
  const backendLookup: BackendTextLookup = {
    shown: (record) => texts.value.backendText?.(languageOf(), record),
    t,
  }
  const localize = (text: string) => localizeBackendText(text, backendLookup)
  const store = createSnapshotStore(t, {
    localize,
    isAdvice: isAdviceText,
  })
  const runner = createRunner({ store, commands, t, confirm: (text) => platform.confirm(text) })
  const serverSearchText = ref('')
  const derived = createDerived({
    store,
    texts,
    viewLanguage: () => platform.viewLanguage(),
    now: () => platform.now(),
    serverSearchText,
    welcomeDismissed: runner.welcomeDismissed,
  })
  tImpl = derived.t
  languageOf = () => derived.language.value

  const connection = createConnectionOperations({
    store,
    runner,
    commands,
    t,
    readClipboard: () => platform.readClipboard(),
    confirm: (text) => platform.confirm(text),
    welcomeVisible: derived.welcomeVisible,
    currentPage,
    serverSearchText,
  })

  const tools = createToolOperations({
    store,
    runner,
    commands,
    t,
    confirm: (text) => platform.confirm(text),
    writeClipboard: (text) => platform.writeClipboard(text),
  })

  const openExternal = createLinkOpener(commands, store.showError)
  const branding = createBranding({
    store,
    commands,
    t,
    prefersLight,
    currentPage,
    openExternal,
    assetAddress: (path) => platform.assetAddress(path),
  })

  // ---- the upkeep poll -------------------------------------------------------

  let pollInFlight = false
  let pollFailures = 0

  function adoptReply(reply: unknown): void {
    const snapshot = asSnapshot(reply)
    if (snapshot) store.adopt(snapshot)
  }

  async function pollConnection(): Promise<void> {
    if (
      pollInFlight ||
      runner.operationBusy.value ||
      runner.queue.busy ||
      runner.queue.hasPending ||
      store.currentSnapshot.value?.connecting === true
    ) {
      return
    }
    pollInFlight = true
    try {
      adoptReply(await commands.ensureConnection())
      adoptReply(await commands.refreshRuntimeStats())
      pollFailures = 0
    } catch (error) {
      pollFailures += 1
      if (pollFailures === POLL_FAILURE_THRESHOLD) store.showError(error)
    } finally {
      pollInFlight = false
    }
  }

  // ---- start and stop ---------------------------------------------------------

  const scope = effectScope(true)
  const cleanups: (() => void)[] = []
  let pollTimer: ReturnType<typeof setInterval> | null = null
  let started = false
  let stopped = false

  function watchDerivedState(): void {
    scope.run(() => {
      let speeds = initialSpeedState()
      watch(
        () => {
          const s = store.currentSnapshot.value
          return [s?.connected === true, s?.stats?.upload_bytes ?? 0, s?.stats?.download_bytes ?? 0] as const
        },
        ([connected, upload, download]) => {
          speeds = nextSpeedState(speeds, connected, upload, download, platform.now())
          derived.uploadSpeed.value = speeds.uploadSpeed
          derived.downloadSpeed.value = speeds.downloadSpeed
        },
        { immediate: true },
      )
      watch(branding.brandTitle, (title) => platform.setDocumentTitle(documentTitle(title)), {
        immediate: true,
      })
      watch(derived.language, (language) => platform.setDocumentLanguage(language), { immediate: true })
      // Entering a page starts the loads that page needs.
      watch(currentPage, (page) => {
        if (page === 'catalog') void branding.enterCatalogPage()
        else tools.enterPage(page)
      })
    })
    branding.start()
  }

  function startPingOnStart(): void {
    const snapshot = store.currentSnapshot.value
    if (!snapshot || snapshot.settings.ping_on_start !== true || snapshot.servers.length === 0) return
    setTimeout(() => {
      commands.pingAllServers(true).then(adoptReply, (error: unknown) => store.showError(error))
    }, 0)
  }

  // Settles once the first snapshot came or could not be had: the page is
  // drawn from it, so the first frame already knows about the welcome card.
  let firstSnapshotSettled: () => void = () => undefined
  const firstSnapshot = new Promise<void>((resolve) => (firstSnapshotSettled = resolve))

  async function start(): Promise<void> {
    if (started) return
    started = true
    watchDerivedState()
    cleanups.push(platform.watchLightScheme((light) => (prefersLight.value = light)))
    cleanups.push(platform.onUserAction(() => store.userActed()))
    try {
      adoptReply(await commands.snapshot())
    } catch (error) {
      store.showError(error)
    } finally {
      firstSnapshotSettled()
    }
    if (stopped) return
    const events = createSnapshotEvents({
      adopt: (snapshot) => store.adopt(snapshot),
      requestWhole: () => commands.snapshot().then(adoptReply, (error: unknown) => store.showError(error)),
    })
    cleanups.push(bridge.listen('snapshot', events.onSnapshot))
    cleanups.push(bridge.listen('snapshot_update', events.onUpdate))
    startPingOnStart()
    cleanups.push(platform.onBeforeUnload(runner.flushSettings))
    pollTimer = setInterval(() => void pollConnection(), POLL_PERIOD_MS)
  }

  function stop(): void {
    if (stopped) return
    stopped = true
    for (const cleanup of cleanups.splice(0)) cleanup()
    branding.stop()
    if (pollTimer !== null) clearInterval(pollTimer)
    pollTimer = null
    store.stop()
    scope.stop()
  }

  function setTexts(lookup: TextLookup): void {
    texts.value = lookup
  }

  return {
    commands,
    store,
    runner,
    derived,
    connection,
    tools,
    branding,
    currentPage,
    settingsTab,
    prefersLight,
    t,
    // The caption of launch at login: Windows says so by its name.
    loginLaunchKey: /^win/i.test(platform.systemName()) ? 'zapusk_s_windows' : 'zapusk_pri_vhode_v_sistemu',
    // The system proxy's listener by the name of what sets it: WinINet on
    // Windows, the desktop's proxy setting elsewhere.
    systemProxyKey: /^win/i.test(platform.systemName()) ? 'expr_wininet' : 'sistemnyy_proksi',
    // A back-end text as the user reads it.
    localize,
    openExternal,
    pollConnection,
    firstSnapshot,
    start,
    stop,
    setTexts,
  }
}

export type TovraInterface = ReturnType<typeof createInterface>

export const INTERFACE_KEY: InjectionKey<TovraInterface> = Symbol('tovra-interface')

export function useInterface(): TovraInterface {
  const ui = inject(INTERFACE_KEY)
  if (!ui) throw new Error('the interface state was not provided')
  return ui
}

// For App: the start sequence as soon as it is set up, the save of pending
// settings just before it goes, the stop afterwards. The start asks for the
// snapshot before the page's first layout (the first layout of a page takes
// long): the back end answers meanwhile, and the answer is taken as soon as
// the page is drawn.
export function useInterfaceLifecycle(ui: TovraInterface): void {
  void ui.start()
  onBeforeUnmount(() => ui.runner.flushSettings())
  onUnmounted(() => ui.stop())
}
