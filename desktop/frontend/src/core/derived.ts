// The values the pages show, computed from the snapshot and a few local
// values; every one follows the snapshot as it is replaced.

import { computed, ref, shallowRef, type Ref } from 'vue'
import type { SnapshotStore } from './store'
import type { TovraServer } from './types'
import { locale_of, resolve_ui_language, text_direction, type TextLookup } from '../rules/language'
import {
  active_server,
  fastest_server,
  filter_servers,
  flag_image_url,
  selected_server,
  server_country_code,
  sort_servers,
} from '../rules/servers'
import {
  expiry_notice_text,
  format_expiry_date,
  has_subscription,
  headline_text,
  snapshot_expiry_notice,
  status_word,
  subscription_expired,
  subscription_host,
  subscription_state_text,
  subscription_title,
  subscription_without_servers,
  traffic_figures,
} from '../rules/status'
import { compute_lan_port } from '../rules/lan_port'
import { format_ping } from '../rules/format'
import { grade_ping, normalize_ping_style, ping_grade_class, ping_meter_cells } from '../rules/ping'

export interface DerivedDeps {
  store: SnapshotStore
  texts: Ref<TextLookup>
  view_language: () => string
  now: () => number
  server_search_text: Ref<string>
  welcome_dismissed: Ref<boolean>
}

export function create_derived(deps: DerivedDeps) {
  const snapshot = deps.store.current_snapshot
  const settings = computed(() => snapshot.value?.settings ?? null)

  const language = computed(() =>
    resolve_ui_language(settings.value?.language, snapshot.value?.system_locale, deps.view_language()),
  )
  const direction = computed(() => text_direction(language.value))
  const locale = computed(() => locale_of(language.value))
  const t = (key: string) => deps.texts.value.translate(language.value, key)
  const page = (id: string) => deps.texts.value.page_label(language.value, id)
  const tab = (id: string) => deps.texts.value.tab_label(language.value, id)
  const hint = (key: string) => deps.texts.value.hint_text(language.value, key)

  // The list by itself, so that an edit of the settings (a new snapshot with
  // the same list) does not sort thousands of servers again.
  const servers = computed(() => snapshot.value?.servers ?? [])
  const server_sort = computed(() => {
    const sort = settings.value?.server_sort
    return typeof sort === 'string' && sort !== '' ? sort : 'provider'
  })
  const sorted_servers = computed(() => sort_servers(servers.value, server_sort.value))
  const visible_servers = computed(() =>
    filter_servers(sorted_servers.value, deps.server_search_text.value, locale.value),
  )

  const selected = computed(() => selected_server(snapshot.value))
  const active = computed(() => active_server(snapshot.value))
  const fastest = computed(() => fastest_server(snapshot.value))

  const welcome_visible = computed(
    () => !!snapshot.value && snapshot.value.settings.welcome_seen !== true && !deps.welcome_dismissed.value,
  )

  const status = computed(() => status_word(snapshot.value, t))
  const headline = computed(() => headline_text(snapshot.value, t))
  const sub_title = computed(() => subscription_title(snapshot.value, t))
  const sub_host = computed(() => subscription_host(snapshot.value, t))
  const traffic = computed(() => traffic_figures(snapshot.value, t))
  const subscription_present = computed(() => has_subscription(snapshot.value))
  const expired = computed(() => subscription_expired(snapshot.value, deps.now()))
  const without_servers = computed(() => subscription_without_servers(snapshot.value))
  const sub_state = computed(() => subscription_state_text(snapshot.value, deps.now(), t))
  const expiry_notice = computed(() => snapshot_expiry_notice(snapshot.value, deps.now()))
  const expiry_text = computed(() => expiry_notice_text(expiry_notice.value, t))
  const expiry_date = computed(() =>
    format_expiry_date(snapshot.value?.subscription?.expire, locale.value, deps.now(), hint('expiredOn')),
  )
  const lan_port = computed(() => compute_lan_port(settings.value))

  // Latency display under the current settings.
  const ping_method = computed(() => settings.value?.ping_method ?? 'http_get')
  const ping_style = computed(() => normalize_ping_style(settings.value?.ping_display_style))
  const ping_text = (ping: unknown) => format_ping(ping, settings.value?.ping_display_unit)
  const ping_grade = (ping: unknown) => grade_ping(ping, ping_method.value)
  const ping_cells = (ping: unknown) => ping_meter_cells(ping, ping_method.value, ping_style.value)
  const ping_class = (ping: unknown) => ping_grade_class(ping, ping_method.value)

  // Flag images that failed once are not asked for again during the run.
  const failed_flag_codes = shallowRef<ReadonlySet<string>>(new Set())
  const flag_url = (server: TovraServer) => flag_image_url(server, failed_flag_codes.value)
  function mark_flag_failed(server: TovraServer): void {
    const code = server_country_code(server).toLowerCase()
    if (code === '' || failed_flag_codes.value.has(code)) return
    failed_flag_codes.value = new Set([...failed_flag_codes.value, code])
  }

  const speed_visible = computed(() => settings.value?.clash_api_enabled !== false)
  const upload_speed = ref(0)
  const download_speed = ref(0)

  return {
    settings,
    language,
    direction,
    locale,
    t,
    page_label: page,
    tab_label: tab,
    hint_text: hint,
    servers,
    sorted_servers,
    visible_servers,
    selected_server: selected,
    active_server: active,
    fastest_server: fastest,
    welcome_visible,
    status_word: status,
    headline_text: headline,
    subscription_title: sub_title,
    subscription_host: sub_host,
    traffic,
    has_subscription: subscription_present,
    subscription_expired: expired,
    subscription_without_servers: without_servers,
    subscription_state_text: sub_state,
    expiry_notice,
    expiry_notice_text: expiry_text,
    expiry_date_text: expiry_date,
    lan_port,
    ping_style,
    ping_text,
    ping_grade,
    ping_cells,
    ping_class,
    failed_flag_codes,
    flag_url,
    mark_flag_failed,
    speed_visible,
    upload_speed,
    download_speed,
  }
}

export type Derived = ReturnType<typeof create_derived>
