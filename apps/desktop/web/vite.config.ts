import { defineConfig } from 'vitest/config';

// The built page lives under the app's own origin: scripts only from its own
// files, so no inline module preload helper and no evaluation of strings.
export default defineConfig({
  base: '/',
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    reportCompressedSize: false,
    // The acknowledgements asset carries every licence text; it loads only on demand.
    chunkSizeWarningLimit: 2048,
  },
  server: { port: 1420, strictPort: true, host: '127.0.0.1' },
  test: {
    include: ['tests/unit/**/*.test.ts'],
    environment: 'node',
    pool: 'threads',
    maxWorkers: 2,
  },
});
