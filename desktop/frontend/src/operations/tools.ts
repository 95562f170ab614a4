// The tools of the routing, per-application, statistics, logs and settings
// pages: the application scan and its rules, logs, checks, history, exports,
// the support report, routing presets and imports, the backup restore.
// Only the three that replace state go through runOperation; the others call
// their command within its own time limit and report through the message.

import { ref, shallowRef } from 'vue'
import { COMMAND_TIME_LIMITS, type CommandClient } from '../core/commands'
import type { SnapshotStore } from '../core/store'
import { withTimeLimit } from '../core/time_limit'
import { errorText } from '../core/errors'
import { isPlainObject, type AppRule } from '../core/types'
import type { ScannedApp } from '../rules/apps'
import { fillText } from '../rules/language'
import type { Runner } from './runner'

export interface HealthResult {
  ok: boolean
  core_alive: boolean
  config_ok: boolean
  public_ip?: string | null
  latency_ms?: number | null
  message: string
}

export interface HistoryEntry {
  time: string
  event: string
  server_name?: string | null
  mode?: string | null
  [key: string]: unknown
}

// What the user is asked to agree to before a support report goes out: the
// exact request body the back end prepared.
export interface ReportDraft {
  draftId: string
  address: string
  body: string
}

export const ROUTING_PRESETS = ['global', 'provider', 'balanced', 'ru_direct', 'streaming', 'ads_block'] as const
export type RoutingPreset = (typeof ROUTING_PRESETS)[number]

export const DEFAULT_REPORT_MESSAGE = 'Tovra Desktop support report'
const HEALTH_NOTE_CODES = new Set(['wireguard_split_routes_ready', 'wireguard_interface_ready'])

export interface ToolDeps {
  store: SnapshotStore
  runner: Runner
  commands: CommandClient
  t: (key: string) => string
  confirm: (text: string) => boolean
  writeClipboard: (text: string) => Promise<void>
}

// Paths compare as the back end's rule index compares them.
const samePath = (a: string, b: string) => a.toLowerCase() === b.toLowerCase()

function asScannedApps(reply: unknown): ScannedApp[] {
  if (!Array.isArray(reply)) return []
  return reply.filter(isPlainObject).map((row) => ({
    name: typeof row.name === 'string' ? row.name : '',
    path: typeof row.path === 'string' ? row.path : '',
    selected: row.selected === true,
    mode: typeof row.mode === 'string' ? row.mode : null,
  }))
}

function asHealth(reply: unknown): HealthResult | null {
  if (!isPlainObject(reply)) return null
  return {
    ok: reply.ok === true,
    core_alive: reply.core_alive === true,
    config_ok: reply.config_ok === true,
    public_ip: typeof reply.public_ip === 'string' ? reply.public_ip : null,
    latency_ms: typeof reply.latency_ms === 'number' ? reply.latency_ms : null,
    message: typeof reply.message === 'string' ? reply.message : '',
  }
}

function asDraft(reply: unknown): ReportDraft {
  if (!isPlainObject(reply) || typeof reply.draftId !== 'string' || typeof reply.body !== 'string') {
    throw new Error('support report draft is invalid')
  }
  return { draftId: reply.draftId, address: typeof reply.address === 'string' ? reply.address : '', body: reply.body }
}

export function healthNote(result: HealthResult | null, t: (key: string) => string): string {
  if (!result || !result.ok || !HEALTH_NOTE_CODES.has(result.message)) return ''
  return t(result.message)
}

// Newest first, at most 20.
export function recentHistory(entries: readonly HistoryEntry[]): HistoryEntry[] {
  return entries.slice(-20).reverse()
}

export function createToolOperations(deps: ToolDeps) {
  const { store, runner, commands, t } = deps
  const scannedApps = ref<ScannedApp[]>([])
  const scanningApps = ref(false)
  const appSearchText = ref('')
  const logsText = ref('')
  const configCheckLine = ref('')
  const ipCheckText = ref('')
  const healthResult = shallowRef<HealthResult | null>(null)
  const historyEntries = shallowRef<HistoryEntry[]>([])
  const routingImportText = ref('')
  const restoreText = ref('')
  const reportSending = ref(false)
  // The prepared report the user is looking at; null while none is asked.
  const reportDraft = shallowRef<ReportDraft | null>(null)
  // Why the last send of that draft failed, shown in the dialog itself.
  const reportError = ref('')

  type Limited = keyof typeof COMMAND_TIME_LIMITS
  async function limited<T>(name: Limited, call: () => Promise<T>): Promise<{ ok: true; value: T } | { ok: false }> {
    const limit = COMMAND_TIME_LIMITS[name]
    try {
      return { ok: true, value: await withTimeLimit(call(), limit.ms, limit.label) }
    } catch (error) {
      store.showError(error)
      return { ok: false }
    }
  }

  const pathMessage = (template: string, reply: unknown) =>
    fillText(t(template), { path: typeof reply === 'string' ? reply : String(reply) })

  async function scanAppList(): Promise<void> {
    if (scanningApps.value) return
    scanningApps.value = true
    try {
      const result = await limited('scanApps', () => commands.scanApps())
      if (result.ok) scannedApps.value = asScannedApps(result.value)
    } finally {
      scanningApps.value = false
    }
  }

  function setAppRule(row: ScannedApp, mode: 'direct' | 'proxy'): void {
    const snapshot = store.currentSnapshot.value
    if (!snapshot) return
    const current = Array.isArray(snapshot.settings.app_rules) ? snapshot.settings.app_rules : []
    const rules: AppRule[] = current.filter((rule) => !samePath(String(rule.path ?? ''), row.path))
    const removing = row.selected && row.mode === mode
    if (!removing) rules.push({ name: row.name, path: row.path, mode, source: 'desktop-scan' })
    if (runner.updateSettings({ app_rules: rules }) !== 'accepted') return
    scannedApps.value = scannedApps.value.map((app) =>
      samePath(app.path, row.path)
        ? { ...app, selected: !removing, mode: removing ? null : mode }
        : app,
    )
  }

  async function loadLogs(): Promise<void> {
    const result = await limited('readLogs', () => commands.readLogs())
    if (result.ok) logsText.value = typeof result.value === 'string' ? result.value : ''
  }

  async function clearLogFile(): Promise<void> {
    if (!deps.confirm(t('confirm_clear_logs'))) return
    const result = await limited('clearLogs', () => commands.clearLogs())
    if (!result.ok) return
    logsText.value = ''
    store.showMessage(t('logi_ochischeny'))
  }

  async function checkConfig(): Promise<void> {
    const result = await limited('validateSelectedConfig', () => commands.validateSelectedConfig())
    if (!result.ok) return
    const reply = isPlainObject(result.value) ? result.value : {}
    const ok = reply.ok === true
    const message = typeof reply.message === 'string' ? reply.message : ''
    configCheckLine.value = `${ok ? 'OK' : 'ERROR'}: ${message}`
    if (ok) store.showMessage(t('konfiguraciya_ispravna'))
    else store.showMessage(message, 'error')
  }

  async function checkPublicIp(): Promise<void> {
    const result = await limited('checkIp', () => commands.checkIp())
    if (!result.ok) return
    ipCheckText.value = typeof result.value === 'string' ? result.value : JSON.stringify(result.value)
    store.showMessage(t('ip_proveren'))
  }

  async function checkHealth(): Promise<void> {
    const result = await limited('connectionHealth', () => commands.connectionHealth())
    if (!result.ok) return
    const health = asHealth(result.value)
    if (!health) return
    healthResult.value = health
    const note = healthNote(health, t)
    if (note !== '') store.showMessage(note)
    else if (health.ok) store.showMessage(t('soedinenie_ispravno'))
    else store.showMessage(health.message, 'error')
  }

  async function loadHistory(): Promise<void> {
    const result = await limited('getConnectionHistory', () => commands.getConnectionHistory())
    if (result.ok) historyEntries.value = Array.isArray(result.value) ? result.value.filter(isPlainObject) as HistoryEntry[] : []
  }

  async function clearHistory(): Promise<void> {
    if (!deps.confirm(t('confirm_clear_history'))) return
    const result = await limited('clearConnectionHistory', () => commands.clearConnectionHistory())
    if (!result.ok) return
    historyEntries.value = []
    store.showMessage(t('istoriya_ochischena'))
  }

  async function exportDiagnosticsFile(): Promise<void> {
    const result = await limited('exportDiagnostics', () => commands.exportDiagnostics())
    if (result.ok) store.showMessage(pathMessage('expr_diagnostics_saved', result.value))
  }

  async function exportBackupFile(): Promise<void> {
    const result = await limited('exportBackup', () => commands.exportBackup())
    if (result.ok) store.showMessage(pathMessage('expr_backup_saved', result.value))
  }

  async function exportBundleFile(): Promise<void> {
    const result = await limited('exportSupportBundle', () => commands.exportSupportBundle())
    if (result.ok) store.showMessage(pathMessage('expr_report_saved', result.value))
  }

  async function exportRouting(): Promise<void> {
    const result = await limited('exportRoutingProfile', () => commands.exportRoutingProfile())
    if (result.ok) store.showMessage(pathMessage('expr_profile_saved', result.value))
  }

  // The report goes out only after the user has read what it holds: the back
  // end prepares the exact request, the page shows it, and only an agreement
  // sends that draft.
  async function sendReport(): Promise<void> {
    if (reportSending.value || reportDraft.value) return
    const lastError = store.currentSnapshot.value?.last_error
    const message = typeof lastError === 'string' && lastError !== '' ? lastError : DEFAULT_REPORT_MESSAGE
    reportSending.value = true
    try {
      const result = await limited('prepareSupportReport', () => commands.prepareSupportReport(message))
      if (result.ok) {
        try {
          reportDraft.value = asDraft(result.value)
        } catch (error) {
          store.showError(error)
        }
      }
    } finally {
      reportSending.value = false
    }
  }

  async function agreeToReport(): Promise<void> {
    const draft = reportDraft.value
    if (!draft || reportSending.value) return
    reportSending.value = true
    reportError.value = ''
    const limit = COMMAND_TIME_LIMITS.sendSupportReport
    try {
      const id = await withTimeLimit(commands.sendSupportReport(draft.draftId), limit.ms, limit.label)
      reportDraft.value = null
      store.showMessage(fillText(t('expr_report_sent'), { id: String(id) }))
    } catch (error) {
      // The dialog stays up over the message line: the failure shows in it.
      reportError.value = errorText(error)
    } finally {
      reportSending.value = false
    }
  }

  function declineReport(): void {
    if (reportSending.value) return
    reportDraft.value = null
    reportError.value = ''
  }

  async function importRouting(): Promise<boolean> {
    const text = routingImportText.value
    if (text.trim() === '') return false
    const ok = await runner.runOperation(
      () => commands.importRoutingProfileFromJson(text),
      t('profil_marshrutizacii_importirovan'),
      'routing-import',
    )
    if (ok) routingImportText.value = ''
    return ok
  }

  async function restoreBackup(): Promise<boolean> {
    const text = restoreText.value
    if (text.trim() === '') return false
    const ok = await runner.runOperation(
      () => commands.restoreBackupFromJson(text),
      t('rezervnaya_kopiya_vosstanovlena'),
      'backup-restore',
    )
    if (ok) restoreText.value = ''
    return ok
  }

  function applyPreset(preset: RoutingPreset): Promise<boolean> {
    return runner.runOperation(
      () => commands.applyRoutingPreset(preset),
      t('profil_marshrutizacii_primenen'),
      'routing-preset',
    )
  }

  async function copyDeviceId(): Promise<void> {
    const hwid = store.currentSnapshot.value?.hwid
    if (typeof hwid !== 'string') return
    try {
      await deps.writeClipboard(hwid)
      store.showMessage(t('id_ustroystva_skopirovan'))
    } catch {
      // A refused clipboard shows nothing.
    }
  }

  // The loads each page runs when it is entered.
  function enterPage(page: string): void {
    if (page === 'apps' && scannedApps.value.length === 0 && !scanningApps.value) void scanAppList()
    else if (page === 'logs') void loadLogs()
    else if (page === 'stats') void loadHistory().then(checkHealth)
  }

  return {
    scannedApps,
    scanningApps,
    appSearchText,
    logsText,
    configCheckLine,
    ipCheckText,
    healthResult,
    historyEntries,
    routingImportText,
    restoreText,
    reportSending,
    reportDraft,
    reportError,
    scanAppList,
    setAppRule,
    loadLogs,
    clearLogFile,
    checkConfig,
    checkPublicIp,
    checkHealth,
    loadHistory,
    clearHistory,
    exportDiagnosticsFile,
    exportBackupFile,
    exportBundleFile,
    exportRouting,
    sendReport,
    agreeToReport,
    declineReport,
    importRouting,
    restoreBackup,
    applyPreset,
    copyDeviceId,
    enterPage,
  }
}

export type ToolOperations = ReturnType<typeof createToolOperations>
