// The page's reading of a pasted text against the back end's rule, which the
// build exports with the texts: the same schemes, the same answer for each of
// the back end's examples.
import { describe, expect, it } from 'vitest'
import { loadBackendUserTexts } from '../test_support/backend_user_texts.js'
import { hasShareLinkForm, LINK_SCHEMES } from './import_text'

const { path, list } = loadBackendUserTexts()

describe('the rule for a pasted text against the back end', () => {
  it('has the back end rule to compare with', () => {
    expect(list?.link_rule, `no link rule at ${path}: build the C++ tree (or set TOVRA_USER_TEXTS)`).toBeDefined()
  })

  it('knows the schemes the back end reads', () => {
    expect([...LINK_SCHEMES].sort()).toEqual([...(list?.link_rule.schemes ?? [])].sort())
  })

  it('tells a link from the rest as the back end does', () => {
    const differ = (list?.link_rule.examples ?? []).filter((e) => hasShareLinkForm(e.text) !== e.link)
    expect(differ).toEqual([])
    expect(list?.link_rule.examples.length ?? 0).toBeGreaterThan(0)
  })
})
