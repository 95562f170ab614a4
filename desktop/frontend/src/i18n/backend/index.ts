// The back end's texts in the user's language. The back end keeps its own
// wording (logs, stored files and its tests rely on it); the window finds the
// record whose pattern matches the text and shows the record's text in the
// user's language, each value put in as it came, or itself shown in the
// language where it is a known text. A text no record knows is shown as it
// came. The records are per back-end library, in the files beside this one.
import { appTexts } from './app'
import { coreconfigTexts } from './coreconfig'
import { httpTexts } from './http'
import { interfaceTexts } from './interface'
import { jsonTexts } from './json'
import { platformTexts } from './platform'
import { recordText, type BackendTextRecord } from './record'
import { runtimeTexts } from './runtime'
import { serversTexts } from './servers'
import { shellTexts } from './shell'
import { stateTexts } from './state'
import { subscriptionsTexts } from './subscriptions'
import { wgconfTexts } from './wgconf'

export type { BackendTextRecord } from './record'
export { recordText } from './record'

export const BACKEND_TEXTS: readonly BackendTextRecord[] = [
  ...runtimeTexts,
  ...stateTexts,
  ...shellTexts,
  ...subscriptionsTexts,
  ...serversTexts,
  ...coreconfigTexts,
  ...appTexts,
  ...platformTexts,
  ...jsonTexts,
  ...httpTexts,
  ...wgconfTexts,
  ...interfaceTexts,
]

// The labels of the commands' time limits, as the user names what timed out.
const TIME_LIMIT_LABELS: Record<string, string> = {
  'config check': 'proverit_podklyuchenie',
  'ip check': 'proverit_ip',
  'export backup': 'rezervnaya_kopiya',
  'scan apps': 'skanirovat',
  'read logs': 'zhurnaly',
  'clear logs': 'zhurnaly',
  'export diagnostics': 'diagnostika',
  'VPN catalog': 'katalog_vpn',
  'health check': 'proverka',
  history: 'istoriya_podklyucheniy',
  'clear history': 'istoriya_podklyucheniy',
  'export routing': 'eksport_profilya',
  'support bundle': 'otchet',
  'support report': 'otpravit_v_tovra',
  ping: 'ping',
}

interface Compiled {
  record: BackendTextRecord
  regex: RegExp
  // The same with any value holding a "; ": a first test for a text that
  // holds a text of ours joined by one.
  loose: RegExp
  names: string[]
  // The pattern's fixed texts and names in turn (text, name, text, …).
  parts: string[]
  // Per value: whether it may hold a "; " (the last one, and a wrapper's failure).
  free: boolean[]
  // How much of the pattern is fixed text: of two patterns that match, the
  // one with more says more about the text.
  weight: number
  // Ends in "; how the rollback went": that tail is taken off first, so it
  // is not read as one more failure of a list inside.
  tail: boolean
}

const escape = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')

export function placeholders(text: string): string[] {
  return [...text.matchAll(/\{([a-z_]+)\}/g)].map((m) => m[1] ?? '')
}

// The fixed texts of ours that hold a "; " of their own ("Proxy mode; use TUN
// mode"): a value may be one of them, "; " and all, where a value otherwise
// never holds one.
const JOINED_TEXTS = new Set(
  BACKEND_TEXTS.map((r) => r.pattern).filter((p) => p.includes('; ') && placeholders(p).length === 0),
)

function compile(record: BackendTextRecord): Compiled {
  const names: string[] = []
  const free: boolean[] = []
  const parts = record.pattern.split(/\{([a-z_]+)\}/)
  let source = ''
  let loose = ''
  let weight = 0
  // "{error}; how the rollback went" wraps any failure, lists and all.
  const wrapper = parts[0] === '' && parts.length > 2 && (parts[2] ?? '').startsWith('; ')
  const tail = parts.length > 1 && (parts[parts.length - 1] ?? '').startsWith('; ')
  parts.forEach((part, i) => {
    if (i % 2 === 0) {
      source += escape(part)
      loose += escape(part)
      weight += part.length
    } else {
      names.push(part)
      // The last part takes the rest, and so does a wrapper's failure; one
      // inside takes as little as it can, and never a "; " (that joins
      // failures: a host before ": proxy request failed" is one host) but
      // inside a text of ours.
      const takesAll = (i === parts.length - 2 && parts[i + 1] === '') || (wrapper && i === 1)
      free.push(takesAll)
      source += takesAll ? '([\\s\\S]*)' : '((?:(?!; )[\\s\\S])*?)'
      loose += takesAll ? '([\\s\\S]*)' : '([\\s\\S]*?)'
    }
  })
  return {
    record,
    regex: new RegExp(`^${source}$`),
    loose: new RegExp(`^${loose}$`),
    names,
    parts,
    free,
    weight,
    tail,
  }
}

const COMPILED = BACKEND_TEXTS.map(compile).sort(
  (a, b) => Number(b.tail) - Number(a.tail) || b.weight - a.weight,
)

export interface KnownMatch {
  record: BackendTextRecord
  values: Record<string, string>
}

// The most ways one pattern's values are tried against one text.
const MAX_SPLITS = 64

// Every way `known` takes `text` apart into its values, each value as short
// as it can be first (the regular expression's own way).
function splits(known: Compiled, text: string, joined: boolean): string[][] {
  const first = known.regex.exec(text)
  if (!first && !(joined && known.loose.test(text))) return []
  if (first && known.names.length < 2) return [known.names.map((_, i) => first[i + 1] ?? '')]
  const out: string[][] = []
  const values: string[] = []
  const walk = (part: number, at: number) => {
    const fixed = known.parts[part] ?? ''
    if (!text.startsWith(fixed, at)) return
    const from = at + fixed.length
    if (part === known.parts.length - 1) {
      if (from === text.length) out.push([...values])
      return
    }
    const next = known.parts[part + 2] ?? ''
    const last = part + 2 === known.parts.length - 1
    const free = known.free[part / 2] ?? false
    let end = last ? text.length - next.length : text.indexOf(next, from)
    while (end >= from && out.length < MAX_SPLITS) {
      const value = text.slice(from, end)
      if (free || !value.includes('; ') || JOINED_TEXTS.has(value)) {
        values.push(value)
        walk(part + 2, end)
        values.pop()
      }
      if (last || end >= text.length) return
      end = text.indexOf(next, end + 1)
    }
  }
  walk(0, 0)
  return out
}

interface Reading {
  match: KnownMatch
  tail: boolean
  // How much of the text the reading knows as fixed text: the pattern's own
  // and, inside each value that is a text of ours, that value's reading's.
  known: number
}

// Readings of texts already read (the records never change).
const READINGS = new Map<string, Reading | null>()
const READINGS_KEPT = 2000

// The reading of `text` that knows most of it: a status with a ": " of its
// own ("exit code: 1") is read as one value when it is a text of ours. Of
// readings that know as much, the pattern with more fixed text wins; one that
// takes a rollback's tail off always goes first.
function readText(text: string): Reading | null {
  const kept = READINGS.get(text)
  if (kept !== undefined) return kept
  if (READINGS.size >= READINGS_KEPT) READINGS.clear()
  let best: Reading | null = null
  const joined = [...JOINED_TEXTS].some((t) => t !== text && text.includes(t))
  for (const known of COMPILED) {
    if (best && best.known === text.length) break
    if (best && known.tail !== best.tail) break
    for (const values of splits(known, text, joined)) {
      let score = known.weight
      known.names.forEach((name, i) => {
        const value = values[i] ?? ''
        if (value === '' || value === text || known.record.verbatim?.includes(name)) return
        score += coverage(value)
      })
      if (!best || score > best.known) {
        const named: Record<string, string> = {}
        known.names.forEach((name, i) => (named[name] = values[i] ?? ''))
        best = { match: { record: known.record, values: named }, tail: known.tail, known: score }
      }
    }
  }
  READINGS.set(text, best)
  return best
}

// A text that holds "; " may be failures joined one after another, each of
// which may hold a "; " of its own (an import's refusals, one per entry).
// The way to cut it at its "; " into pieces that know most of it, each piece
// read on its own; null where no cut knows more than the text read whole.
// The most parts one piece is made of: a text of ours holds at most one
// "; " of its own, and a value inside it one more.
const MAX_PIECE_PARTS = 4
const CUTS = new Map<string, { pieces: string[]; known: number } | null>()

function joinedPieces(text: string): { pieces: string[]; known: number } | null {
  const kept = CUTS.get(text)
  if (kept !== undefined) return kept
  if (CUTS.size >= READINGS_KEPT) CUTS.clear()
  const parts = text.split('; ')
  let cut: { pieces: string[]; known: number } | null = null
  if (parts.length > 1) {
    // best[i]: the most the parts from i on can know, and the piece that
    // begins there; of cuts that know as much, the one with fewer pieces.
    const best: { known: number; end: number; count: number }[] = []
    best[parts.length] = { known: 0, end: parts.length, count: 0 }
    for (let i = parts.length - 1; i >= 0; i--) {
      let here = { known: -1, end: i + 1, count: 0 }
      for (let j = Math.min(parts.length, i + MAX_PIECE_PARTS); j > i; j--) {
        if (i === 0 && j === parts.length) continue
        const rest = best[j]!
        const known = (readText(parts.slice(i, j).join('; '))?.known ?? 0) + rest.known
        if (known > here.known || (known === here.known && rest.count + 1 < here.count)) {
          here = { known, end: j, count: rest.count + 1 }
        }
      }
      best[i] = here
    }
    if (best[0]!.known > (readText(text)?.known ?? 0)) {
      const pieces: string[] = []
      for (let i = 0; i < parts.length; i = best[i]!.end) pieces.push(parts.slice(i, best[i]!.end).join('; '))
      cut = { pieces, known: best[0]!.known }
    }
  }
  CUTS.set(text, cut)
  return cut
}

// How much of `text` is known as our fixed text: read whole, or cut at "; ".
function coverage(text: string): number {
  return joinedPieces(text)?.known ?? readText(text)?.known ?? 0
}

export function matchBackendText(text: string): KnownMatch | null {
  return readText(text)?.match ?? null
}

export function isAdviceText(text: string): boolean {
  return text.split('\n').some((line) => matchBackendText(line)?.record.advice === true)
}

export interface BackendTextLookup {
  // The record's text in the user's language; undefined: the text stays as it came.
  shown(record: BackendTextRecord): string | undefined
  // A key of the language tables (what a time limit's label names).
  t(key: string): string
  // A right-to-left language: a value that is not our text (a host, a path,
  // an OS or library error) is put inside a bidi isolate, so it keeps its own
  // direction inside the translated frame.
  isolate?: boolean
}

const RTL_LANGUAGES = new Set(['fa'])
const FSI = '\u2068'
const PDI = '\u2069'

// The lookup in one language of the tables.
export function backendTextLookup(language: string, t: (key: string) => string): BackendTextLookup {
  return { shown: (record) => recordText(record, language), t, isolate: RTL_LANGUAGES.has(language) }
}

// The text in the user's language. Each line is taken on its own (an error
// with the provider's announcement under it).
export function localizeBackendText(text: string, lookup: BackendTextLookup, depth = 0): string {
  if (text === '' || depth > 8) return text
  if (text.includes('\n')) return text.split('\n').map((line) => localizeBackendText(line, lookup, depth)).join('\n')
  // Failures joined by "; " (one per address tried, one per entry refused),
  // each on its own.
  const cut = text.includes('; ') ? joinedPieces(text) : null
  if (cut) return cut.pieces.map((piece) => localizeBackendText(piece, lookup, depth + 1)).join('; ')
  const known = matchBackendText(text)
  if (!known) return text
  let shown = lookup.shown(known.record)
  if (shown === undefined) return text
  for (const [name, value] of Object.entries(known.values)) {
    let filled = known.record.verbatim?.includes(name) ? value : localizeBackendText(value, lookup, depth + 1)
    if (name === 'label' && known.record.own && TIME_LIMIT_LABELS[value]) filled = lookup.t(TIME_LIMIT_LABELS[value])
    else if (lookup.isolate && filled === value && value !== '') filled = FSI + value + PDI
    // Literally: a value holding "{...}" or "$&" stays as it is.
    shown = shown.split(`{${name}}`).join(filled)
  }
  return shown
}
