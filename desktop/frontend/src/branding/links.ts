// Opening outside addresses: only https and tg://resolve with a valid name
// ever reach the back end's opener.

import type { CommandClient } from '../core/commands'
import { error_text } from '../core/errors'
import { safe_link_url } from '../rules/text'

export function create_link_opener(commands: CommandClient, show_message: (text: string) => void) {
  return async function open_external(url: string): Promise<boolean> {
    const address = safe_link_url(url)
    if (address === '') return false
    try {
      await commands.openExternalUrl(address)
      return true
    } catch (error) {
      show_message(error_text(error))
      return false
    }
  }
}
