// The values the pages show, computed from the snapshot and a few local
// values; every one follows the snapshot as it is replaced.

import { computed, ref, shallowRef, type Ref } from 'vue'
import type { SnapshotStore } from './store'
import type { TovraServer } from './types'
import { localeOf, resolveUiLanguage, textDirection, type TextLookup } from '../rules/language'
import {
  activeServer,
  fastestServer,
  filterServers,
  flagImageUrl,
  selectedServer,
  serverCountryCode,
  sortServers,
} from '../rules/servers'
import {
  expiryNoticeText,
  formatExpiryDate,
  hasSubscription,
  headlineText,
  snapshotExpiryNotice,
  statusWord,
  subscriptionExpired,
  subscriptionHost,
  subscriptionStateText,
  subscriptionTitle,
  subscriptionWithoutServers,
  trafficFigures,
} from '../rules/status'
import { computeLanPort } from '../rules/lan_port'
import { formatBytes, formatHistoryTime, formatPing, formatSpeed, unitTexts } from '../rules/format'
import { gradePing, normalizePingStyle, pingGradeClass, pingMeterCells } from '../rules/ping'

export interface DerivedDeps {
  store: SnapshotStore
  texts: Ref<TextLookup>
  viewLanguage: () => string
  now: () => number
  serverSearchText: Ref<string>
  welcomeDismissed: Ref<boolean>
}

export function createDerived(deps: DerivedDeps) {
  const snapshot = deps.store.currentSnapshot
  const settings = computed(() => snapshot.value?.settings ?? null)

  const language = computed(() =>
    resolveUiLanguage(settings.value?.language, snapshot.value?.system_locale, deps.viewLanguage()),
  )
  const direction = computed(() => textDirection(language.value))
  const locale = computed(() => localeOf(language.value))
  const t = (key: string) => deps.texts.value.translate(language.value, key)
  const page = (id: string) => deps.texts.value.pageLabel(language.value, id)
  const tab = (id: string) => deps.texts.value.tabLabel(language.value, id)
  const hint = (key: string) => deps.texts.value.hintText(language.value, key)

  // The list by itself, so that an edit of the settings (a new snapshot with
  // the same list) does not sort thousands of servers again.
  const servers = computed(() => snapshot.value?.servers ?? [])
  const serverSort = computed(() => {
    const sort = settings.value?.server_sort
    return typeof sort === 'string' && sort !== '' ? sort : 'provider'
  })
  const sortedServers = computed(() => sortServers(servers.value, serverSort.value))
  const visibleServers = computed(() =>
    filterServers(sortedServers.value, deps.serverSearchText.value, locale.value),
  )

  const selected = computed(() => selectedServer(snapshot.value))
  const active = computed(() => activeServer(snapshot.value))
  const fastest = computed(() => fastestServer(snapshot.value))

  const welcomeVisible = computed(
    () => !!snapshot.value && snapshot.value.settings.welcome_seen !== true && !deps.welcomeDismissed.value,
  )

  const status = computed(() => statusWord(snapshot.value, t))
  const headline = computed(() => headlineText(snapshot.value, t))
  const subTitle = computed(() => subscriptionTitle(snapshot.value, t))
  const subHost = computed(() => subscriptionHost(snapshot.value, t))
  const traffic = computed(() => trafficFigures(snapshot.value, t))
  const subscriptionPresent = computed(() => hasSubscription(snapshot.value))
  const expired = computed(() => subscriptionExpired(snapshot.value, deps.now()))
  const withoutServers = computed(() => subscriptionWithoutServers(snapshot.value))
  const subState = computed(() => subscriptionStateText(snapshot.value, deps.now(), t))
  const expiryNotice = computed(() => snapshotExpiryNotice(snapshot.value, deps.now()))
  const expiryText = computed(() => expiryNoticeText(expiryNotice.value, t))
  const expiryDate = computed(() =>
    formatExpiryDate(snapshot.value?.subscription?.expire, locale.value, deps.now(), hint('expiredOn')),
  )
  const lanPort = computed(() => computeLanPort(settings.value))

  // Latency display under the current settings.
  const pingMethod = computed(() => settings.value?.ping_method ?? 'http_get')
  const pingStyle = computed(() => normalizePingStyle(settings.value?.ping_display_style))
  const units = computed(() => unitTexts(t))
  const pingText = (ping: unknown) => formatPing(ping, settings.value?.ping_display_unit, units.value)
  const bytesText = (bytes: unknown) => formatBytes(bytes, units.value)
  const speedText = (speed: unknown) => formatSpeed(speed, units.value)
  const historyTime = (time: unknown) => formatHistoryTime(time, locale.value)
  const pingGrade = (ping: unknown) => gradePing(ping, pingMethod.value)
  const pingCells = (ping: unknown) => pingMeterCells(ping, pingMethod.value, pingStyle.value)
  const pingClass = (ping: unknown) => pingGradeClass(ping, pingMethod.value)

  // Flag images that failed once are not asked for again during the run.
  const failedFlagCodes = shallowRef<ReadonlySet<string>>(new Set())
  const flagUrl = (server: TovraServer) => flagImageUrl(server, failedFlagCodes.value)
  function markFlagFailed(server: TovraServer): void {
    const code = serverCountryCode(server).toLowerCase()
    if (code === '' || failedFlagCodes.value.has(code)) return
    failedFlagCodes.value = new Set([...failedFlagCodes.value, code])
  }

  const speedVisible = computed(() => settings.value?.clash_api_enabled !== false)
  const uploadSpeed = ref(0)
  const downloadSpeed = ref(0)

  return {
    settings,
    language,
    direction,
    locale,
    t,
    pageLabel: page,
    tabLabel: tab,
    hintText: hint,
    servers,
    sortedServers,
    visibleServers,
    selectedServer: selected,
    activeServer: active,
    fastestServer: fastest,
    welcomeVisible,
    statusWord: status,
    headlineText: headline,
    subscriptionTitle: subTitle,
    subscriptionHost: subHost,
    traffic,
    hasSubscription: subscriptionPresent,
    subscriptionExpired: expired,
    subscriptionWithoutServers: withoutServers,
    subscriptionStateText: subState,
    expiryNotice,
    expiryNoticeText: expiryText,
    expiryDateText: expiryDate,
    lanPort,
    pingStyle,
    pingText,
    bytesText,
    speedText,
    historyTime,
    pingGrade,
    pingCells,
    pingClass,
    failedFlagCodes,
    flagUrl,
    markFlagFailed,
    speedVisible,
    uploadSpeed,
    downloadSpeed,
  }
}

export type Derived = ReturnType<typeof createDerived>
