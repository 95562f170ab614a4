// Races a command against a timer. Only the interface's wait ends: the back
// end finishes the command, and its late reply or error is dropped.

export class TimeLimitError extends Error {}

export function time_limit_text(label: string, limit_ms: number): string {
  // Seconds to the nearest whole number, a half going up.
  return `${label} timeout after ${Math.round(limit_ms / 1000)}s`
}

export function with_time_limit<T>(promise: Promise<T>, limit_ms: number, label: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new TimeLimitError(time_limit_text(label, limit_ms))), limit_ms)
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
