import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { deferred, FakeBackend, makeSnapshot } from '../test_support/fake_backend'
import { settle, startedInterface } from '../test_support/interface'
import type { AppRule, TovraSettings } from '../core/types'

function backendWithSaves(settings: Record<string, unknown> = {}) {
  const backend = new FakeBackend()
  let stored = makeSnapshot({}, settings)
  backend.on('get_snapshot', () => structuredClone(stored))
  backend.on('save_settings', (args) => {
    stored = { ...stored, settings: args.settings as TovraSettings }
    return structuredClone(stored)
  })
  return backend
}

describe('tool operations', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('entering the statistics page reads the history, then checks the health, and shows a route code as its note', async () => {
    const backend = backendWithSaves()
    backend.on('get_connection_history', () => [{ time: '1.000', event: 'connected', server_name: 'A', mode: 'proxy' }])
    backend.on('connection_health', () => ({ ok: true, core_alive: true, config_ok: true, message: 'wireguard_interface_ready' }))
    const { ui } = await startedInterface(backend, null)
    backend.forget()
    ui.currentPage.value = 'stats'
    await settle(0)
    expect(backend.names()).toEqual(['get_connection_history', 'connection_health'])
    expect(ui.tools.historyEntries.value).toHaveLength(1)
    // The test tables have no text for the code: the key itself is the note.
    expect(ui.store.toastText.value).toBe('wireguard_interface_ready')
    ui.stop()
  })

  it('a scan past its limit names "scan apps"; entering again scans only while the list is empty', async () => {
    const backend = backendWithSaves()
    const slow = deferred()
    backend.on('scan_apps', () => slow.promise)
    const { ui } = await startedInterface(backend, null)
    ui.currentPage.value = 'apps'
    await settle(12000)
    expect(ui.store.toastText.value).toBe('scan apps timeout after 12s')
    backend.on('scan_apps', () => [{ name: 'Firefox', path: '/usr/bin/firefox', selected: false, mode: null }])
    ui.currentPage.value = 'home'
    await settle(0)
    ui.currentPage.value = 'apps'
    await settle(0)
    expect(ui.tools.scannedApps.value.map((a) => a.name)).toEqual(['Firefox'])
    ui.currentPage.value = 'home'
    await settle(0)
    ui.currentPage.value = 'apps'
    await settle(0)
    expect(backend.of('scan_apps')).toHaveLength(2)
    ui.stop()
  })

  it('an application rule is replaced by path whatever its case, and removed by pressing its mode again', async () => {
    const backend = backendWithSaves({
      app_rules: [{ name: 'Old', path: 'C:\\Apps\\Tool.EXE', mode: 'proxy', source: 'desktop-scan' }],
    })
    backend.on('scan_apps', () => [{ name: 'Tool', path: 'c:\\apps\\tool.exe', selected: true, mode: 'proxy' }])
    const { ui } = await startedInterface(backend, null)
    await ui.tools.scanAppList()
    const rules = () => (ui.store.currentSnapshot.value?.settings.app_rules ?? []) as AppRule[]
    const row = () => ui.tools.scannedApps.value[0]!
    ui.tools.setAppRule(row(), 'direct')
    expect(rules()).toEqual([{ name: 'Tool', path: 'c:\\apps\\tool.exe', mode: 'direct', source: 'desktop-scan' }])
    expect(row()).toMatchObject({ selected: true, mode: 'direct' })
    ui.tools.setAppRule(row(), 'direct')
    expect(rules()).toEqual([])
    expect(row()).toMatchObject({ selected: false, mode: null })
    await settle(260)
    expect((backend.of('save_settings').at(-1)?.settings as TovraSettings).app_rules).toEqual([])
    ui.stop()
  })

  it('the support report goes out only as the draft the user saw and agreed to', async () => {
    const backend = backendWithSaves()
    backend.on('prepare_support_report', (args) => ({
      draftId: 'd1',
      address: 'https://panel.example/api/client/support-report',
      body: JSON.stringify({ message: args.message, domain: 'p.example' }),
    }))
    backend.on('send_support_report', () => 'r-42')
    const { ui } = await startedInterface(backend, null)
    await ui.tools.sendReport()
    expect(backend.of('prepare_support_report')).toEqual([{ message: 'Tovra Desktop support report' }])
    expect(ui.tools.reportDraft.value?.body).toContain('p.example')
    ui.tools.declineReport()
    expect(backend.of('send_support_report')).toEqual([])
    await ui.tools.sendReport()
    await ui.tools.agreeToReport()
    expect(backend.of('send_support_report')).toEqual([{ draftId: 'd1' }])
    expect(ui.tools.reportDraft.value).toBeNull()
    ui.stop()
  })

  it('clearing logs or history asks first; a decline sends nothing', async () => {
    const backend = backendWithSaves()
    backend.on('clear_logs', () => null)
    backend.on('clear_connection_history', () => null)
    let answer = false
    const { ui, record } = await startedInterface(backend, null, {
      confirm: (text) => {
        record.confirms.push(text)
        return answer
      },
    })
    ui.tools.logsText.value = 'old'
    await ui.tools.clearLogFile()
    await ui.tools.clearHistory()
    expect(record.confirms).toEqual(['confirm_clear_logs', 'confirm_clear_history'])
    expect(backend.names()).not.toContain('clear_logs')
    expect(backend.names()).not.toContain('clear_connection_history')
    answer = true
    await ui.tools.clearLogFile()
    expect(ui.tools.logsText.value).toBe('')
    expect(backend.of('clear_logs')).toHaveLength(1)
    ui.stop()
  })

  it.each([
    ['a blank profile sends nothing', '   ', 0, '   '],
    ['a profile goes untrimmed and the box empties', ' {"a":1} ', 1, ''],
  ])('routing import: %s', async (_, text, sent, left) => {
    const backend = backendWithSaves()
    backend.on('import_routing_profile_from_json', () => makeSnapshot())
    const { ui } = await startedInterface(backend, null)
    ui.tools.routingImportText.value = text
    await ui.tools.importRouting()
    expect(backend.of('import_routing_profile_from_json')).toEqual(sent ? [{ text }] : [])
    expect(ui.tools.routingImportText.value).toBe(left)
    ui.stop()
  })

  it('a failed configuration check shows ERROR and the reply in its line, the reply as the message', async () => {
    const backend = backendWithSaves()
    backend.on('validate_selected_config', () => ({ ok: false, message: 'm' }))
    const { ui } = await startedInterface(backend, null)
    await ui.tools.checkConfig()
    expect(ui.tools.configCheckLine.value).toBe('ERROR: m')
    expect(ui.store.toastText.value).toBe('m')
    ui.stop()
  })
})
