// node e2e/run.mjs [--bench] HARNESS [DIST [SHOTS]]: runs the end-to-end tests
// against the tovra-harness program at HARNESS and the built interface in DIST
// (desktop/frontend/dist by default); screenshots go to SHOTS
// (desktop/frontend/test-results by default). With --bench it runs the speed
// measurements of e2e/bench instead, which print their figures.
import { existsSync } from 'node:fs'
import { dirname, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { startVitest } from 'vitest/node'

const here = dirname(fileURLToPath(import.meta.url))
const args = process.argv.slice(2)
const bench = args[0] === '--bench'
const [harness, dist = resolve(here, '..', 'dist'), shots = resolve(here, '..', 'test-results')] = args.slice(
  bench ? 1 : 0,
)
if (!harness || !existsSync(harness)) {
  console.error('usage: node e2e/run.mjs [--bench] HARNESS [DIST [SHOTS]] (the tovra-harness program must exist)')
  process.exit(2)
}
if (!existsSync(resolve(dist, 'index.html'))) {
  console.error(`no built interface in ${dist}: run "npm run build" first`)
  process.exit(2)
}
process.env.TOVRA_HARNESS_PATH = resolve(harness)
process.env.TOVRA_INTERFACE_DIST = resolve(dist)
process.env.TOVRA_E2E_SHOTS = resolve(shots)

const vitest = await startVitest('test', [], {
  config: resolve(here, 'vitest.config.ts'),
  run: true,
  watch: false,
  ...(bench ? { include: ['e2e/bench/**/*.bench.ts'] } : {}),
})
await vitest?.close()
process.exit(process.exitCode ?? (vitest?.state.getCountOfFailedTests() ? 1 : 0))
