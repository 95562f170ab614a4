import { defineConfig } from 'vitest/config'

// End-to-end tests: the built interface in headless Chromium against the real
// back end. One file at a time; each test has its own back end and browser.
export default defineConfig({
  test: {
    root: new URL('..', import.meta.url).pathname,
    include: ['e2e/**/*.test.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 90_000,
    hookTimeout: 60_000,
    // The back end may share the machine with a whole test run: waits for
    // what the page shows get room, and still end.
    expect: { poll: { timeout: 15_000, interval: 50 } },
  },
})
