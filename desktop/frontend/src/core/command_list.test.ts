// The interface's command module against the back end's command table (the
// list the C++ build writes from it).
import { describe, expect, it } from 'vitest'
import { INTERFACE_VERSION } from '../branding/branding'
import { loadBackendCommandList } from '../test_support/backend_command_list.js'
import { COMMANDS, type CommandName } from './commands'

const { path, list } = loadBackendCommandList()

describe('command module against the back end', () => {
  it('has the back end list to compare with', () => {
    expect(list, `no command list at ${path}: build the C++ tree (or set TOVRA_COMMAND_LIST)`).not.toBeNull()
  })

  const backend = new Map((list?.commands ?? []).map((c) => [c.name, c]))
  const names = Object.keys(COMMANDS) as CommandName[]

  it('calls only commands the back end has, with the keys it reads, unless planned', () => {
    const problems: string[] = []
    for (const name of names) {
      const entry: { args: readonly string[]; planned?: true } = COMMANDS[name]
      const found = backend.get(name)
      if (entry.planned) {
        // Once the body exists the mark must go, so its keys get compared.
        if (found) problems.push(`${name}: marked planned, but the back end has it`)
        continue
      }
      if (!found) {
        problems.push(`${name}: the back end has no such command`)
        continue
      }
      const ours = [...entry.args].sort()
      const theirs = [...found.args].sort()
      if (ours.join(',') !== theirs.join(',')) problems.push(`${name}: keys [${ours}] here, [${theirs}] in the back end`)
    }
    expect(problems).toEqual([])
  })

  it('knows every command the back end offers', () => {
    const ours = new Set<string>(names)
    expect([...backend.keys()].filter((name) => !ours.has(name))).toEqual([])
  })

  it('shows the version the back end was built as', () => {
    expect(INTERFACE_VERSION).toBe(list?.version)
  })
})
