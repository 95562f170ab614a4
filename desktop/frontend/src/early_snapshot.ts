// The page's first snapshot request leaves from index.html, before this code
// is parsed. This takes it over once the bridge exists: the lines kept meanwhile
// go to the bridge in order, and the interface's first get_snapshot call is
// answered by that early reply instead of a second request.

import type { BridgeClient } from './core/bridge'

// The id of index.html's request, and how its reply line starts.
export const EARLY_SNAPSHOT_ID = 'early'
const EARLY_REPLY_START = `{"id":"${EARLY_SNAPSHOT_ID}",`

interface EarlyRequest {
  lines: string[]
  // Whether the request went out (or is about to); when its sending fails
  // later, `sent` turns false and `unsent` is called.
  sent: boolean
  unsent: (() => void) | null
}

declare global {
  interface Window {
    __tovraEarly?: EarlyRequest
  }
}

type Bridge = Pick<BridgeClient, 'invoke' | 'listen'>

function replyValue(line: string): unknown {
  const message = JSON.parse(line) as { ok?: unknown; err?: unknown }
  if ('err' in message) throw new Error(typeof message.err === 'string' ? message.err : String(message.err))
  if (!('ok' in message)) throw new Error('bad reply from the back end')
  return message.ok
}

// Call right after installBridge(target) made `client`.
export function adoptEarlySnapshot(target: Window, client: Bridge): Bridge {
  const early = target.__tovraEarly
  const receive = target.__tovraReceive
  delete target.__tovraEarly
  if (!early || !receive) return client
  if (!early.sent) {
    for (const line of early.lines) receive(line)
    return client
  }
  // The reply line, or null when the request could not be sent after all.
  let settle: (line: string | null) => void = () => undefined
  const replied = new Promise<string | null>((resolve) => (settle = resolve))
  // Lines older than the reply go on at once (the reply supersedes them);
  // newer ones wait until whoever asked has taken the reply and listens, as
  // they would after a reply of its own request.
  let answered = false
  let held: string[] | null = []
  const release = (): void => {
    const lines = held ?? []
    held = null
    if (target.__tovraReceive === take) target.__tovraReceive = receive
    for (const line of lines) receive(line)
  }
  const take = (line: string): void => {
    if (answered) {
      if (held) held.push(line)
      else receive(line)
    } else if (line.startsWith(EARLY_REPLY_START)) {
      answered = true
      settle(line)
    } else {
      receive(line)
    }
  }
  early.unsent = () => {
    settle(null)
    release()
  }
  target.__tovraReceive = take
  for (const line of early.lines.splice(0)) take(line)
  let first: Promise<unknown> | null = replied.then((line) =>
    line === null ? client.invoke('get_snapshot') : replyValue(line),
  )
  return {
    invoke(cmd, args) {
      if (cmd !== 'get_snapshot' || !first) return client.invoke(cmd, args)
      const answer = first
      first = null
      // A task later: the caller's own continuation runs first.
      const released = () => void setTimeout(release, 0)
      answer.then(released, released)
      return answer
    },
    listen: (event, handler) => client.listen(event, handler),
  }
}
