// The client of the back-end commands: one method per command. A command
// without arguments sends an empty object.

import type { BridgeClient } from './bridge'
import type { TovraSettings } from './types'

export interface ProviderBackgroundSpec {
  enabled: boolean
  url: string
  sha256: string
  width: number
  height: number
  focalX: number
  focalY: number
  scrim: number
}

// The back-end commands the interface calls, each with the argument keys its
// body reads. The back end's command table is the one list: the unit tests
// compare this one with the list the C++ build writes from it, so a name or
// a key the back end lacks fails there, unless the command is marked
// `planned` (its body is still to come; until then the back end answers
// "Command NAME not found").
export const COMMANDS = {
  get_snapshot: { args: [] },
  save_settings: { args: ['settings', 'settingsVersion'] },
  select_server: { args: ['serverId'] },
  fetch_subscription: { args: ['url'] },
  add_link: { args: ['link'] },
  ping_server: { args: ['serverId'] },
  ping_all_servers: { args: ['reuseCachedGet'] },
  connect: { args: ['serverId'] },
  disconnect: { args: [] },
  ensure_connection: { args: [] },
  refresh_runtime_stats: { args: [] },
  validate_selected_config: { args: [] },
  check_ip: { args: [] },
  refresh_subscription_now: { args: [] },
  clear_subscription: { args: [] },
  export_backup: { args: [] },
  set_launch_at_login: { args: ['enabled'] },
  scan_apps: { args: [] },
  read_logs: { args: [] },
  clear_logs: { args: [] },
  export_diagnostics: { args: [] },
  open_logs: { args: [] },
  open_config: { args: [] },
  open_project_channel: { args: [] },
  open_external_url: { args: ['url'] },
  resolve_provider_background: { args: ['background'] },
  resolve_logo_image: { args: ['url'] },
  fetch_recommendations: { args: [] },
  track_recommendation_event: { args: ['recommendationId', 'eventType', 'target', 'placement'] },
  relaunch_admin: { args: [] },
  connection_health: { args: [] },
  get_connection_history: { args: [] },
  clear_connection_history: { args: [] },
  export_routing_profile: { args: [] },
  import_routing_profile_from_json: { args: ['text'] },
  restore_backup_from_json: { args: ['text'] },
  apply_routing_preset: { args: ['preset'] },
  export_support_bundle: { args: [] },
  prepare_support_report: { args: ['message'] },
  send_support_report: { args: ['draftId'] },
} as const satisfies Record<string, { args: readonly string[]; planned?: true }>

export type CommandName = keyof typeof COMMANDS
// The argument object of a command: exactly its listed keys.
type CommandArgs<N extends CommandName> = { [K in (typeof COMMANDS)[N]['args'][number]]: unknown }

export function createCommandClient(bridge: Pick<BridgeClient, 'invoke'>) {
  const call = <N extends CommandName>(cmd: N, ...args: keyof CommandArgs<N> extends never ? [] : [CommandArgs<N>]) =>
    bridge.invoke(cmd, args[0] ?? {})
  return {
    snapshot: () => call('get_snapshot'),
    // With a version, only the keys the user changed since the snapshot of
    // that version: the back end writes them over its newer settings and
    // keeps the rest. Without one, the whole record.
    saveSettings: (settings: Partial<TovraSettings>, settingsVersion: number | null) =>
      call('save_settings', { settings, settingsVersion }),
    selectServer: (serverId: string) => call('select_server', { serverId }),
    fetchSubscription: (url: string) => call('fetch_subscription', { url }),
    addLink: (link: string) => call('add_link', { link }),
    pingServer: (serverId: string) => call('ping_server', { serverId }),
    pingAllServers: (reuseCachedGet: boolean) => call('ping_all_servers', { reuseCachedGet }),
    connect: (serverId: string | null) => call('connect', { serverId }),
    disconnect: () => call('disconnect'),
    ensureConnection: () => call('ensure_connection'),
    refreshRuntimeStats: () => call('refresh_runtime_stats'),
    validateSelectedConfig: () => call('validate_selected_config'),
    checkIp: () => call('check_ip'),
    refreshSubscriptionNow: () => call('refresh_subscription_now'),
    clearSubscription: () => call('clear_subscription'),
    exportBackup: () => call('export_backup'),
    setLaunchAtLogin: (enabled: boolean) => call('set_launch_at_login', { enabled }),
    scanApps: () => call('scan_apps'),
    readLogs: () => call('read_logs'),
    clearLogs: () => call('clear_logs'),
    exportDiagnostics: () => call('export_diagnostics'),
    openLogs: () => call('open_logs'),
    openConfig: () => call('open_config'),
    openProjectChannel: () => call('open_project_channel'),
    openExternalUrl: (url: string) => call('open_external_url', { url }),
    resolveProviderBackground: (background: ProviderBackgroundSpec) =>
      call('resolve_provider_background', { background }),
    resolveLogoImage: (url: string) => call('resolve_logo_image', { url }),
    fetchRecommendations: () => call('fetch_recommendations'),
    trackRecommendationEvent: (recommendationId: string, eventType: string, target: string, placement: string) =>
      call('track_recommendation_event', { recommendationId, eventType, target, placement }),
    relaunchAdmin: () => call('relaunch_admin'),
    connectionHealth: () => call('connection_health'),
    getConnectionHistory: () => call('get_connection_history'),
    clearConnectionHistory: () => call('clear_connection_history'),
    exportRoutingProfile: () => call('export_routing_profile'),
    importRoutingProfileFromJson: (text: string) => call('import_routing_profile_from_json', { text }),
    restoreBackupFromJson: (text: string) => call('restore_backup_from_json', { text }),
    applyRoutingPreset: (preset: string) => call('apply_routing_preset', { preset }),
    exportSupportBundle: () => call('export_support_bundle'),
    prepareSupportReport: (message: string) => call('prepare_support_report', { message }),
    sendSupportReport: (draftId: string) => call('send_support_report', { draftId }),
  }
}

export type CommandClient = ReturnType<typeof createCommandClient>

// The client time limits of the slower commands, with the label of their
// timeout text.
export const COMMAND_TIME_LIMITS = {
  validateSelectedConfig: { ms: 12000, label: 'config check' },
  checkIp: { ms: 10000, label: 'ip check' },
  exportBackup: { ms: 8000, label: 'export backup' },
  scanApps: { ms: 12000, label: 'scan apps' },
  readLogs: { ms: 4500, label: 'read logs' },
  clearLogs: { ms: 5000, label: 'clear logs' },
  exportDiagnostics: { ms: 8000, label: 'export diagnostics' },
  fetchRecommendations: { ms: 9000, label: 'VPN catalog' },
  connectionHealth: { ms: 12000, label: 'health check' },
  getConnectionHistory: { ms: 5000, label: 'history' },
  clearConnectionHistory: { ms: 5000, label: 'clear history' },
  exportRoutingProfile: { ms: 5000, label: 'export routing' },
  exportSupportBundle: { ms: 10000, label: 'support bundle' },
  prepareSupportReport: { ms: 15000, label: 'support report' },
  sendSupportReport: { ms: 15000, label: 'support report' },
} as const
