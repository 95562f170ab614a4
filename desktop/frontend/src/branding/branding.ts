// Provider branding, the theme and the VPN catalog, derived from the shown
// snapshot. Provider texts are plain texts for text interpolation only; no
// address here ever becomes a remote image or script of the page.

import { computed, effectScope, ref, shallowRef, watch, type Ref } from 'vue'
import type { CommandClient } from '../core/commands'
import { COMMAND_TIME_LIMITS } from '../core/commands'
import type { SnapshotStore } from '../core/store'
import { withTimeLimit } from '../core/time_limit'
import { subscriptionTitle } from '../rules/status'
import {
  catalogEntries as mergeCatalog,
  hasProviderProfile,
  normalizeRecommendations,
  noticeText as joinNotices,
  parseBackgroundSpec,
  parseProviderProfile,
  providerBackground as backgroundOf,
  providerBannerText,
  providerFeatures,
  sameBackgroundSpec,
  supportLink as supportLinkOf,
  type CatalogEntry,
  type ProviderBackgroundSpec,
} from './profile'
import { brandSubtitle as subtitleOf, followsProviderTheme, themeChoice as choiceOf, themeClass as classOf } from './theme'

// The version the interface was built as, shown until the first snapshot
// brings the program's own (the unit tests hold it to the back end's).
export const INTERFACE_VERSION = '0.4.15'

const BUTTON_LABEL_KEYS = { site: 'sayt', bot: 'bot', channel: 'kanal', support: 'podderzhka' } as const

export interface BrandingDeps {
  store: SnapshotStore
  commands: CommandClient
  t: (key: string) => string
  prefersLight: Ref<boolean>
  currentPage: Ref<string>
  openExternal: (url: string) => Promise<boolean>
  // The shell's address for a local file of its asset protocol.
  assetAddress: (path: string) => string
}

export function createBranding(deps: BrandingDeps) {
  const { store, commands, t } = deps
  const scope = effectScope(true)
  const snapshot = store.currentSnapshot

  const features = computed(() => providerFeatures(snapshot.value?.subscription?.premium_features))
  const branded = computed(() => hasProviderProfile(features.value))
  const webPageUrl = computed(() => {
    const url = snapshot.value?.subscription?.web_page_url
    return typeof url === 'string' ? url : ''
  })
  // The card's view of the provider: present with or without a document.
  const cardProfile = computed(() =>
    parseProviderProfile(features.value, subscriptionTitle(snapshot.value, t), webPageUrl.value),
  )
  const profile = computed(() => (branded.value ? cardProfile.value : null))

  const following = computed(() => !!snapshot.value && followsProviderTheme(snapshot.value.settings, profile.value))
  const themeChoice = computed(() => choiceOf(snapshot.value?.settings ?? null, following.value))
  const themeClass = computed(() =>
    classOf(following.value, profile.value, themeChoice.value, deps.prefersLight.value),
  )
  const customThemeActive = computed(() => following.value && profile.value?.customTheme === true)
  // Bound with Vue's style binding, which sets each variable through the
  // CSS object model; the page's policy needs no inline styles for it.
  const providerThemeStyles = computed<Record<string, string>>(() =>
    customThemeActive.value && profile.value ? profile.value.styles : {},
  )
  const providerThemeClasses = computed<string[]>(() =>
    customThemeActive.value && profile.value ? ['provider-custom-theme', ...profile.value.classes] : [],
  )

  const brandTitle = computed(() => profile.value?.title ?? 'Tovra')
  const brandSubtitle = computed(() => subtitleOf(profile.value, snapshot.value?.version ?? INTERFACE_VERSION))
  const providerTitle = computed(() => cardProfile.value.title)
  const providerSubtitle = computed(() =>
    cardProfile.value.subtitle === cardProfile.value.title ? '' : cardProfile.value.subtitle,
  )
  const providerButtons = computed(() =>
    cardProfile.value.buttons.map((button) => ({ ...button, label: t(BUTTON_LABEL_KEYS[button.kind]) })),
  )
  const providerBanner = computed(() => providerBannerText(features.value))
  const noticeText = computed(() => joinNotices(snapshot.value?.subscription?.announce, providerBanner.value))
  const supportLink = computed(() => supportLinkOf(snapshot.value?.subscription?.support_url))

  // ---- background ----------------------------------------------------------

  const backgroundSpec = computed<ProviderBackgroundSpec | null>(() => parseBackgroundSpec(features.value))
  let backgroundGeneration = 0
  const resolvedBackgroundUrl = ref('')
  const providerBackground = computed(() => backgroundOf(backgroundSpec.value, resolvedBackgroundUrl.value))

  async function resolveBackgroundUrl(spec: ProviderBackgroundSpec | null): Promise<string> {
    if (!spec?.enabled) return ''
    try {
      const path = await commands.resolveProviderBackground(spec)
      return typeof path === 'string' && path !== '' ? deps.assetAddress(path) : ''
    } catch {
      return ''
    }
  }

  let lastSpec: ProviderBackgroundSpec | null | undefined
  function onBackgroundSpec(spec: ProviderBackgroundSpec | null): void {
    if (lastSpec !== undefined && sameBackgroundSpec(lastSpec, spec)) return
    lastSpec = spec
    backgroundGeneration += 1
    const generation = backgroundGeneration
    resolvedBackgroundUrl.value = ''
    void resolveBackgroundUrl(spec).then((url) => {
      if (generation === backgroundGeneration) resolvedBackgroundUrl.value = url
    })
  }

  // ---- logos -----------------------------------------------------------------

  // The page loads no remote image: the back end downloads a logo and the
  // page shows its local copy through the asset protocol. Each address is
  // asked for once at a time; one the back end could not get is asked for
  // again the next time it is needed.
  const logoAddresses = shallowRef<ReadonlyMap<string, string>>(new Map())
  const logosAsked = new Set<string>()
  const brokenLogos = shallowRef<ReadonlySet<string>>(new Set())

  function resolveLogo(url: string): void {
    if (url === '' || logosAsked.has(url)) return
    logosAsked.add(url)
    commands.resolveLogoImage(url).then(
      (path) => {
        if (typeof path === 'string' && path !== '') {
          logoAddresses.value = new Map(logoAddresses.value).set(url, deps.assetAddress(path))
        } else {
          logosAsked.delete(url)
        }
      },
      () => logosAsked.delete(url),
    )
  }

  // The local address of a logo, or '' while there is none to show.
  function logoAddress(url: string): string {
    if (url === '' || brokenLogos.value.has(url)) return ''
    return logoAddresses.value.get(url) ?? ''
  }

  // A logo whose image fails to load is not shown again in this run.
  function hideBrokenLogo(url: string): void {
    if (url !== '') brokenLogos.value = new Set(brokenLogos.value).add(url)
  }

  const providerImageUrl = computed(() => (branded.value ? (profile.value?.imageUrl ?? '') : ''))
  const brandImageFailed = ref(false)
  // The provider's logo for the sidebar, '' for the product logo.
  const brandLogo = computed(() =>
    brandImageFailed.value ? '' : (logoAddresses.value.get(providerImageUrl.value) ?? ''),
  )
  function markBrandImageFailed(): void {
    brandImageFailed.value = true
  }
  function onProviderImageUrl(url: string): void {
    brandImageFailed.value = false
    resolveLogo(url)
  }

  // ---- catalog ---------------------------------------------------------------

  // The reply is kept as it came: the default button label is the current
  // language's, read whenever the entries are shown.
  const fetchedReply = shallowRef<unknown>(null)
  // True once a fetch was started (the page then shows its empty box).
  const catalogLoaded = ref(false)
  let catalogFetched = false
  let catalogFetching: Promise<void> | null = null
  const impressionsSent = new Set<string>()
  const defaultLabel = () => t('expr_open')
  const providerCatalog = computed(() => normalizeRecommendations(features.value, defaultLabel()))
  const fetchedCatalog = computed(() => normalizeRecommendations(fetchedReply.value, defaultLabel()))
  const catalogEntries = computed(() => mergeCatalog(providerCatalog.value, fetchedCatalog.value))
  const topCatalogEntries = computed(() => catalogEntries.value.filter((entry) => entry.topTier))
  const otherCatalogEntries = computed(() => catalogEntries.value.filter((entry) => !entry.topTier))

  // Fetched on the first visit of the page; a failed fetch is tried again
  // on the next visit; `force` (the page's refresh button) always fetches.
  function loadCatalog(force = false): Promise<void> {
    if (catalogFetching) return catalogFetching
    if (catalogFetched && !force) return Promise.resolve()
    catalogLoaded.value = true
    const limit = COMMAND_TIME_LIMITS.fetchRecommendations
    catalogFetching = withTimeLimit(commands.fetchRecommendations(), limit.ms, limit.label)
      .then(
        (reply) => {
          fetchedReply.value = reply
          catalogFetched = true
        },
        () => {
          // The catalog stays as it was; its failures are not shown.
        },
      )
      .finally(() => {
        catalogFetching = null
      })
    return catalogFetching
  }

  function sendEvent(id: string, eventType: string, target: string): void {
    commands.trackRecommendationEvent(id, eventType, target, 'catalog').catch(() => undefined)
  }

  function trackImpressions(): void {
    if (deps.currentPage.value !== 'catalog') return
    for (const entry of catalogEntries.value) resolveLogo(entry.logoUrl)
    for (const entry of catalogEntries.value) {
      if (impressionsSent.has(entry.id)) continue
      impressionsSent.add(entry.id)
      sendEvent(entry.id, 'impression', 'card')
    }
  }

  async function enterCatalogPage(): Promise<void> {
    await loadCatalog()
    trackImpressions()
  }

  async function openCatalogLink(entry: CatalogEntry, target: 'site' | 'telegram'): Promise<void> {
    const address = target === 'site' ? entry.siteUrl : entry.telegramUrl
    if (address === '') return
    sendEvent(entry.id, 'click', target)
    await deps.openExternal(address)
  }

  function start(): void {
    scope.run(() => {
      watch(backgroundSpec, onBackgroundSpec, { immediate: true })
      watch(providerImageUrl, onProviderImageUrl, { immediate: true })
      watch(catalogEntries, trackImpressions)
    })
  }

  function stop(): void {
    backgroundGeneration += 1
    scope.stop()
  }

  return {
    features,
    branded,
    profile,
    cardProfile,
    following,
    themeChoice,
    themeClass,
    customThemeActive,
    providerThemeStyles,
    providerThemeClasses,
    brandTitle,
    brandSubtitle,
    providerTitle,
    providerSubtitle,
    providerButtons,
    providerBanner,
    noticeText,
    supportLink,
    backgroundSpec,
    resolvedBackgroundUrl,
    providerBackground,
    logoAddress,
    hideBrokenLogo,
    brandLogo,
    markBrandImageFailed,
    fetchedCatalog,
    catalogLoaded,
    catalogEntries,
    topCatalogEntries,
    otherCatalogEntries,
    loadCatalog,
    trackImpressions,
    enterCatalogPage,
    openCatalogLink,
    start,
    stop,
  }
}

export type Branding = ReturnType<typeof createBranding>
