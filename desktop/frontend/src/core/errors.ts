// How a rejection becomes the one text the user sees: back-end errors are
// shown as they come, never reworded.
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message
  return String(error)
}
