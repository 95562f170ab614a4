import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

// The built files are compiled into the desktop program, so the output has
// stable names; the page's security policy allows index.html's one inline
// script by its hash, and no other.
export default defineConfig({
  plugins: [vue()],
  base: './',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts'],
  },
})
