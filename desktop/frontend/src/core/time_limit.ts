// Races a command against a timer. Only the interface's wait ends: the back
// end finishes the command, and its late reply or error is dropped.

export class TimeLimitError extends Error {}

export function timeLimitText(label: string, limitMs: number): string {
  // Seconds to the nearest whole number, a half going up.
  return `${label} timeout after ${Math.round(limitMs / 1000)}s`
}

export function withTimeLimit<T>(promise: Promise<T>, limitMs: number, label: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new TimeLimitError(timeLimitText(label, limitMs))), limitMs)
    promise.then(
      (value) => {
        clearTimeout(timer)
        resolve(value)
      },
      (error: unknown) => {
        clearTimeout(timer)
        reject(error)
      },
    )
  })
}
