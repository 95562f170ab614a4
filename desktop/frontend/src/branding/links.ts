// Opening outside addresses: only https and tg://resolve with a valid name
// ever reach the back end's opener.

import type { CommandClient } from '../core/commands'
import { safeLinkUrl } from '../rules/text'

export function createLinkOpener(commands: CommandClient, showError: (error: unknown) => void) {
  return async function openExternal(url: string): Promise<boolean> {
    const address = safeLinkUrl(url)
    if (address === '') return false
    try {
      await commands.openExternalUrl(address)
      return true
    } catch (error) {
      showError(error)
      return false
    }
  }
}
