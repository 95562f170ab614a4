// Debounced, coalescing save of the whole settings record: at most one save in
// flight, and the last record saved is always the newest one edited.

export interface SaveQueueOptions<T, R> {
  save(value: T): Promise<R>
  // `newer_pending`: another value waits behind this save.
  onSuccess?(reply: R, newerPending: boolean): void | Promise<void>
  onError?(error: unknown, newerPending: boolean): void | Promise<void>
  // Called whenever busy or hasPending may have changed.
  onStateChange?(): void
}

export type DrainResult = { ok: true } | { ok: false; error: unknown }

export class SettingsSaveQueue<T, R = unknown> {
  private pending: { value: T } | null = null
  private timer: ReturnType<typeof setTimeout> | null = null
  private draining: Promise<DrainResult> | null = null

  constructor(private readonly options: SaveQueueOptions<T, R>) {}

  get busy(): boolean {
    return this.draining !== null
  }

  get hasPending(): boolean {
    return this.pending !== null || this.timer !== null
  }

  schedule(value: T, delayMs: number): void {
    this.pending = { value }
    if (!this.draining) {
      this.cancelTimer()
      this.timer = setTimeout(() => {
        this.timer = null
        void this.drain()
      }, Math.max(0, delayMs))
    }
    this.changed()
  }

  drain(): Promise<DrainResult> {
    this.cancelTimer()
    if (this.draining) return this.draining
    const run = this.runDrain()
    this.draining = run
    this.changed()
    void run.then(() => {
      if (this.draining === run) this.draining = null
      this.changed()
      if (this.pending) void this.drain()
    })
    return run
  }

  private async runDrain(): Promise<DrainResult> {
    let result: DrainResult = { ok: true }
    while (this.pending) {
      const { value } = this.pending
      this.pending = null
      this.changed()
      try {
        const reply = await this.options.save(value)
        try {
          await this.options.onSuccess?.(reply, this.pending !== null)
        } catch (error) {
          console.error(error)
        }
        result = { ok: true }
      } catch (error) {
        try {
          await this.options.onError?.(error, this.pending !== null)
        } catch (inner) {
          console.error(inner)
        }
        result = { ok: false, error }
      }
    }
    return result
  }

  private cancelTimer(): void {
    if (this.timer !== null) {
      clearTimeout(this.timer)
      this.timer = null
    }
  }

  private changed(): void {
    this.options.onStateChange?.()
  }
}
