// Page benchmarks: the compressed size of the main script and style sheet, and
// the time from navigation to the first render of the main window's root in
// Chromium (median of 10 loads). Run after `npm run build`.
import { readdir, readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { brotliCompressSync, gzipSync, constants } from 'node:zlib';
import { openPage, packageDir, startHarness } from '../tests/browser/harness.mjs';

const assets = join(packageDir, 'dist', 'assets');
const files = (await readdir(assets)).filter((f) => /^index-.*\.(js|css)$/.test(f));
for (const f of files) {
  const bytes = await readFile(join(assets, f));
  const br = brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  console.log(`${f}: ${bytes.length} bytes, gzip ${gzipSync(bytes, { level: 9 }).length}, brotli ${br}`);
}

const harness = await startHarness();
const times = [];
for (let i = 0; i < 10; i++) {
  const { page, context } = await openPage(harness, '/index.html', {
    init: () => {
      new MutationObserver((_, observer) => {
        if (document.querySelector('[data-testid="main-window"]')) {
          window.__firstRenderMs = performance.now();
          observer.disconnect();
        }
      }).observe(document, { childList: true, subtree: true });
    },
  });
  await page.waitForFunction(() => window.__firstRenderMs !== undefined);
  times.push(await page.evaluate(() => window.__firstRenderMs));
  await context.close();
}
await harness.close();
times.sort((a, b) => a - b);
const median = (times[4] + times[5]) / 2;
console.log(`navigation to first render of the main window: median ${median.toFixed(1)} ms (min ${times[0].toFixed(1)}, max ${times[9].toFixed(1)})`);
