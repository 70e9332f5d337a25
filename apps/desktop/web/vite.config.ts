import { readFileSync } from 'node:fs';
import { defineConfig } from 'vitest/config';

// The program's version is the one of the top CMakeLists.txt's project():
// the build passes it in VLMX_APP_VERSION, and a page built on its own reads
// it from there.
function appVersion(): string {
  const given = process.env.VLMX_APP_VERSION;
  if (given) return given;
  const top = readFileSync(new URL('../../../CMakeLists.txt', import.meta.url), 'utf8');
  const version = /project\([^)]*\bVERSION\s+([0-9][0-9A-Za-z.+-]*)/.exec(top)?.[1];
  if (!version) throw new Error('no VERSION in the project() of the top CMakeLists.txt');
  return version;
}

// The built page lives under the app's own origin: scripts only from its own
// files, so no inline module preload helper and no evaluation of strings.
export default defineConfig({
  base: '/',
  define: { 'import.meta.env.VITE_APP_VERSION': JSON.stringify(appVersion()) },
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
