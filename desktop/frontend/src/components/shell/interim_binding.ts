// A thin binding of the frame to the back end over the page bridge, for as
// long as the frame stands alone: it loads and follows the snapshot, shows
// messages and carries out the frame's own requests. It holds no rules of
// its own beyond what the frame needs; the full interface state replaces it.
import { computed, onBeforeUnmount, onMounted, reactive, ref, shallowRef, watch, watchEffect } from 'vue'
import { has_language, text_direction, translate } from '../../i18n'
import type { PageId } from '../../i18n'
import productLogo from './product_logo.svg'
import type { ConnectionMode, ShellActions, ShellSnapshot, ShellState } from './shell_model'

declare global {
  interface Window {
    __tovraTransport?: { send(line: string): void }
    __tovraReceive?: (line: string) => void
  }
}

type Settings = ShellSnapshot['settings'] & Record<string, unknown>
type Snapshot = ShellSnapshot & { version: string; settings: Settings }

const INTERFACE_VERSION = '0.4.15'
const MESSAGE_MS = 4500
const LAST_ERROR_MS = 6500
const POLL_MS = 5000
const COMMAND_TIMEOUT_MS = 120_000

function isSnapshot(value: unknown): value is Snapshot {
  return typeof value === 'object' && value !== null && 'version' in value
}

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error)
}

export function useInterimShellBinding(): { state: ShellState; actions: ShellActions } {
  let nextId = 1
  const pending = new Map<number, { resolve(v: unknown): void; reject(e: Error): void; timer: number }>()

  const snapshot = shallowRef<Snapshot | null>(null)
  const messageText = ref('')
  const lastErrorText = ref('')
  const currentPage = ref<PageId>('home')
  const welcomeDismissed = ref(false)
  const importText = ref('')
  const operationBusy = ref(false)
  const prefersLight = ref(false)

  function receive(line: string) {
    let message: { id?: unknown; ok?: unknown; err?: unknown; event?: unknown; payload?: unknown }
    try {
      message = JSON.parse(line)
    } catch {
      return
    }
    if (message.event === 'snapshot') {
      if (isSnapshot(message.payload)) snapshot.value = message.payload
      return
    }
    if (typeof message.id !== 'number') return
    const waiter = pending.get(message.id)
    if (!waiter) return
    pending.delete(message.id)
    window.clearTimeout(waiter.timer)
    if ('err' in message) waiter.reject(new Error(String(message.err)))
    else waiter.resolve(message.ok)
  }

  function invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    const transport = window.__tovraTransport
    if (!transport) return Promise.reject(new Error(`${cmd}: no bridge to the back end`))
    const id = nextId++
    return new Promise((resolve, reject) => {
      const timer = window.setTimeout(() => {
        pending.delete(id)
        reject(new Error(`${cmd} timeout after ${COMMAND_TIMEOUT_MS / 1000}s`))
      }, COMMAND_TIMEOUT_MS)
      pending.set(id, { resolve, reject, timer })
      transport.send(JSON.stringify({ cmd, args, id }))
    })
  }

  let messageTimer = 0
  function showMessage(text: string) {
    messageText.value = text
    window.clearTimeout(messageTimer)
    if (text) messageTimer = window.setTimeout(() => (messageText.value = ''), MESSAGE_MS)
  }

  // The snapshot's last error shows for a while each time it changes.
  let lastErrorTimer = 0
  watch(
    () => snapshot.value?.last_error ?? '',
    (text) => {
      window.clearTimeout(lastErrorTimer)
      lastErrorText.value = text
      if (text) lastErrorTimer = window.setTimeout(() => (lastErrorText.value = ''), LAST_ERROR_MS)
    },
  )

  const language = computed(() => {
    const chosen = String(snapshot.value?.settings.language ?? 'system').toLowerCase()
    if (chosen !== 'system' && has_language(chosen)) return chosen
    const locale = snapshot.value?.system_locale || navigator.language || 'en'
    const code = locale.slice(0, 2).toLowerCase()
    return has_language(code) ? code : 'en'
  })

  const themeClass = computed(() => {
    const theme = String(snapshot.value?.settings.theme ?? 'nova')
    if (theme === 'system') return prefersLight.value ? 'theme-light' : 'theme-dark'
    return `theme-${theme}`
  })

  const toastText = computed(() => {
    const text = lastErrorText.value || messageText.value
    if (text !== 'server_switch_previous_active') return text
    return translate(language.value, 'server_switch_failed')
  })

  async function save(patch: Partial<Settings>): Promise<void> {
    const current = snapshot.value
    if (!current) return
    try {
      const reply = await invoke('save_settings', { settings: { ...current.settings, ...patch } })
      if (isSnapshot(reply)) snapshot.value = reply
    } catch (error) {
      showMessage(errorText(error))
    }
  }

  async function runOperation(body: () => Promise<void>) {
    if (operationBusy.value) {
      showMessage(translate(language.value, 'operaciya_uzhe_vypolnyaetsya_dozhdites_zaver'))
      return
    }
    operationBusy.value = true
    try {
      await body()
    } catch (error) {
      showMessage(errorText(error))
    } finally {
      operationBusy.value = false
    }
  }

  const actions: ShellActions = {
    navigate(page) {
      currentPage.value = page
    },
    setConnectionMode(mode: ConnectionMode) {
      void save({ connection_mode: mode })
    },
    dismissWelcome() {
      welcomeDismissed.value = true
      void save({ welcome_seen: true })
    },
    submitImport() {
      const text = importText.value.trim()
      if (!text) return
      void runOperation(async () => {
        const subscription = /^https?:\/\//i.test(text)
        const reply = subscription ? await invoke('fetch_subscription', { url: text }) : await invoke('add_link', { link: text })
        if (isSnapshot(reply)) snapshot.value = reply
        showMessage(translate(language.value, subscription ? 'podpiska_zagruzhena' : 'server_dobavlen'))
        welcomeDismissed.value = true
        importText.value = ''
        currentPage.value = 'servers'
      })
    },
    pasteImport() {
      navigator.clipboard
        .readText()
        .then((text) => (importText.value = text.trim()))
        .catch(() => showMessage(translate(language.value, 'clipboard_manual')))
    },
    setImportText(text) {
      importText.value = text
    },
    brandImageFailed() {
      // Without a provider profile the mark already is the product logo.
    },
  }

  const state = reactive({
    snapshot,
    language,
    direction: computed(() => text_direction(language.value)),
    themeClass,
    providerThemeClasses: [] as string[],
    providerThemeStyles: {} as Record<string, string>,
    brandTitle: 'Tovra',
    brandSubtitle: `Desktop ${INTERFACE_VERSION}`,
    brandLogo: productLogo,
    productLogo,
    interfaceVersion: INTERFACE_VERSION,
    currentPage,
    welcomeVisible: computed(
      () => snapshot.value !== null && snapshot.value.settings.welcome_seen !== true && !welcomeDismissed.value,
    ),
    toastText,
    toastIsError: computed(() => lastErrorText.value !== ''),
    messageText,
    importText,
    operationBusy,
  }) as ShellState

  watchEffect(() => {
    document.title = `${state.brandTitle} · Tovra`
  })

  let pollTimer = 0
  let media: MediaQueryList | null = null
  const onScheme = (e: MediaQueryListEvent) => (prefersLight.value = e.matches)

  onMounted(async () => {
    window.__tovraReceive = receive
    media = window.matchMedia('(prefers-color-scheme: light)')
    prefersLight.value = media.matches
    media.addEventListener('change', onScheme)
    try {
      const reply = await invoke('get_snapshot')
      if (isSnapshot(reply)) snapshot.value = reply
    } catch (error) {
      showMessage(errorText(error))
    }
    pollTimer = window.setInterval(() => {
      invoke('get_snapshot')
        .then((reply) => {
          if (isSnapshot(reply)) snapshot.value = reply
        })
        .catch(() => {})
    }, POLL_MS)
  })

  onBeforeUnmount(() => {
    window.clearInterval(pollTimer)
    media?.removeEventListener('change', onScheme)
  })

  return { state, actions }
}
