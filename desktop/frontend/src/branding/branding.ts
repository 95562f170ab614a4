// Provider branding, the theme and the VPN catalog, derived from the shown
// snapshot. Provider texts are plain texts for text interpolation only; no
// address here ever becomes a remote image or script of the page.

import { computed, effectScope, ref, watch, type Ref } from 'vue'
import type { CommandClient } from '../core/commands'
import { COMMAND_TIME_LIMITS } from '../core/commands'
import type { SnapshotStore } from '../core/store'
import { with_time_limit } from '../core/time_limit'
import { subscription_title } from '../rules/status'
import {
  catalog_entries as merge_catalog,
  has_provider_profile,
  normalize_recommendations,
  notice_text as join_notices,
  parse_background_spec,
  parse_provider_profile,
  provider_background as background_of,
  provider_banner_text,
  provider_features,
  same_background_spec,
  support_link as support_link_of,
  type CatalogEntry,
  type ProviderBackgroundSpec,
} from './profile'
import { brand_subtitle as subtitle_of, follows_provider_theme, theme_choice as choice_of, theme_class as class_of } from './theme'

// The version the interface itself was built as.
export const INTERFACE_VERSION = '0.4.15'

const BUTTON_LABEL_KEYS = { site: 'sayt', bot: 'bot', channel: 'kanal', support: 'podderzhka' } as const

export interface BrandingDeps {
  store: SnapshotStore
  commands: CommandClient
  t: (key: string) => string
  prefers_light: Ref<boolean>
  current_page: Ref<string>
  open_external: (url: string) => Promise<boolean>
  // The shell's address for a local file of its asset protocol.
  asset_address: (path: string) => string
}

export function create_branding(deps: BrandingDeps) {
  const { store, commands, t } = deps
  const scope = effectScope(true)
  const snapshot = store.current_snapshot

  const features = computed(() => provider_features(snapshot.value?.subscription?.premium_features))
  const branded = computed(() => has_provider_profile(features.value))
  const web_page_url = computed(() => {
    const url = snapshot.value?.subscription?.web_page_url
    return typeof url === 'string' ? url : ''
  })
  // The card's view of the provider: present with or without a document.
  const card_profile = computed(() =>
    parse_provider_profile(features.value, subscription_title(snapshot.value, t), web_page_url.value),
  )
  const profile = computed(() => (branded.value ? card_profile.value : null))

  const following = computed(() => !!snapshot.value && follows_provider_theme(snapshot.value.settings, profile.value))
  const theme_choice = computed(() => choice_of(snapshot.value?.settings ?? null, following.value))
  const theme_class = computed(() =>
    class_of(following.value, profile.value, theme_choice.value, deps.prefers_light.value),
  )
  const custom_theme_active = computed(() => following.value && profile.value?.customTheme === true)
  // Bound with Vue's style binding, which sets each variable through the
  // CSS object model; the page's policy needs no inline styles for it.
  const provider_theme_styles = computed<Record<string, string>>(() =>
    custom_theme_active.value && profile.value ? profile.value.styles : {},
  )
  const provider_theme_classes = computed<string[]>(() =>
    custom_theme_active.value && profile.value ? ['provider-custom-theme', ...profile.value.classes] : [],
  )

  const brand_title = computed(() => profile.value?.title ?? 'Tovra')
  const brand_subtitle = computed(() => subtitle_of(profile.value, snapshot.value?.version ?? INTERFACE_VERSION))
  const provider_title = computed(() => card_profile.value.title)
  const provider_subtitle = computed(() =>
    card_profile.value.subtitle === card_profile.value.title ? '' : card_profile.value.subtitle,
  )
  const provider_buttons = computed(() =>
    card_profile.value.buttons.map((button) => ({ ...button, label: t(BUTTON_LABEL_KEYS[button.kind]) })),
  )
  const provider_banner = computed(() => provider_banner_text(features.value))
  const notice_text = computed(() => join_notices(snapshot.value?.subscription?.announce, provider_banner.value))
  const support_link = computed(() => support_link_of(snapshot.value?.subscription?.support_url))

  // ---- background ----------------------------------------------------------

  const background_spec = computed<ProviderBackgroundSpec | null>(() => parse_background_spec(features.value))
  let background_generation = 0
  const resolved_background_url = ref('')
  const provider_background = computed(() => background_of(background_spec.value, resolved_background_url.value))

  async function resolve_background_url(spec: ProviderBackgroundSpec | null): Promise<string> {
    if (!spec?.enabled) return ''
    try {
      const path = await commands.resolveProviderBackground(spec)
      return typeof path === 'string' && path !== '' ? deps.asset_address(path) : ''
    } catch {
      return ''
    }
  }

  let last_spec: ProviderBackgroundSpec | null | undefined
  function on_background_spec(spec: ProviderBackgroundSpec | null): void {
    if (last_spec !== undefined && same_background_spec(last_spec, spec)) return
    last_spec = spec
    background_generation += 1
    const generation = background_generation
    resolved_background_url.value = ''
    void resolve_background_url(spec).then((url) => {
      if (generation === background_generation) resolved_background_url.value = url
    })
  }

  // ---- catalog ---------------------------------------------------------------

  const fetched_catalog = ref<CatalogEntry[]>([])
  let catalog_loaded = false
  const impressions_sent = new Set<string>()
  const default_label = () => t('expr_open')
  const provider_catalog = computed(() => normalize_recommendations(features.value, default_label()))
  const catalog_entries = computed(() => merge_catalog(provider_catalog.value, fetched_catalog.value))
  const top_catalog_entries = computed(() => catalog_entries.value.filter((entry) => entry.topTier))
  const other_catalog_entries = computed(() => catalog_entries.value.filter((entry) => !entry.topTier))

  async function load_catalog(force = false): Promise<void> {
    if (catalog_loaded && !force) return
    catalog_loaded = true
    const limit = COMMAND_TIME_LIMITS.fetchRecommendations
    try {
      const reply = await with_time_limit(commands.fetchRecommendations(), limit.ms, limit.label)
      fetched_catalog.value = normalize_recommendations(reply, default_label())
    } catch {
      // The catalog stays as it was; its failures are not shown.
    }
  }

  function send_event(id: string, event_type: string, target: string): void {
    commands.trackRecommendationEvent(id, event_type, target, 'catalog').catch(() => undefined)
  }

  function track_impressions(): void {
    if (deps.current_page.value !== 'catalog') return
    for (const entry of catalog_entries.value) {
      if (impressions_sent.has(entry.id)) continue
      impressions_sent.add(entry.id)
      send_event(entry.id, 'impression', 'card')
    }
  }

  async function enter_catalog_page(): Promise<void> {
    await load_catalog()
    track_impressions()
  }

  async function open_catalog_link(entry: CatalogEntry, target: 'site' | 'telegram'): Promise<void> {
    const address = target === 'site' ? entry.siteUrl : entry.telegramUrl
    if (address === '') return
    send_event(entry.id, 'click', target)
    await deps.open_external(address)
  }

  function start(): void {
    scope.run(() => {
      watch(background_spec, on_background_spec, { immediate: true })
      watch(catalog_entries, track_impressions)
    })
  }

  function stop(): void {
    background_generation += 1
    scope.stop()
  }

  return {
    features,
    branded,
    profile,
    card_profile,
    following,
    theme_choice,
    theme_class,
    custom_theme_active,
    provider_theme_styles,
    provider_theme_classes,
    brand_title,
    brand_subtitle,
    provider_title,
    provider_subtitle,
    provider_buttons,
    provider_banner,
    notice_text,
    support_link,
    background_spec,
    resolved_background_url,
    provider_background,
    fetched_catalog,
    catalog_entries,
    top_catalog_entries,
    other_catalog_entries,
    load_catalog,
    track_impressions,
    enter_catalog_page,
    open_catalog_link,
    start,
    stop,
  }
}

export type Branding = ReturnType<typeof create_branding>
