// Traffic speeds from the byte counters of consecutive snapshots. The
// speeds change only when a counter changes.

export interface CounterSample {
  upload: number
  download: number
  at_ms: number
}

export interface SpeedState {
  sample: CounterSample | null
  upload_speed: number
  download_speed: number
}

export function initial_speed_state(): SpeedState {
  return { sample: null, upload_speed: 0, download_speed: 0 }
}

export function next_speed_state(
  state: SpeedState,
  connected: boolean,
  upload: number,
  download: number,
  now_ms: number,
): SpeedState {
  if (!connected) return initial_speed_state()
  const fresh = { upload, download, at_ms: now_ms }
  const sample = state.sample
  if (!sample) return { ...state, sample: fresh }
  if (upload === sample.upload && download === sample.download) return state
  if (upload < sample.upload || download < sample.download) return { ...state, sample: fresh }
  const elapsed = (now_ms - sample.at_ms) / 1000
  if (elapsed < 0.5) return { ...state, sample: fresh }
  return {
    sample: fresh,
    upload_speed: Math.max(0, Math.round((upload - sample.upload) / elapsed)),
    download_speed: Math.max(0, Math.round((download - sample.download) / elapsed)),
  }
}
