// Traffic speeds from the byte counters of consecutive snapshots. The
// speeds change only when a counter changes.

export interface CounterSample {
  upload: number
  download: number
  atMs: number
}

export interface SpeedState {
  sample: CounterSample | null
  uploadSpeed: number
  downloadSpeed: number
}

export function initialSpeedState(): SpeedState {
  return { sample: null, uploadSpeed: 0, downloadSpeed: 0 }
}

export function nextSpeedState(
  state: SpeedState,
  connected: boolean,
  upload: number,
  download: number,
  nowMs: number,
): SpeedState {
  if (!connected) return initialSpeedState()
  const fresh = { upload, download, atMs: nowMs }
  const sample = state.sample
  if (!sample) return { ...state, sample: fresh }
  if (upload === sample.upload && download === sample.download) return state
  if (upload < sample.upload || download < sample.download) return { ...state, sample: fresh }
  const elapsed = (nowMs - sample.atMs) / 1000
  if (elapsed < 0.5) return { ...state, sample: fresh }
  return {
    sample: fresh,
    uploadSpeed: Math.max(0, Math.round((upload - sample.upload) / elapsed)),
    downloadSpeed: Math.max(0, Math.round((download - sample.download) / elapsed)),
  }
}
