// Shared set-up of the browser tests: one page server over the built page and
// Debian's chromium driven through playwright-core. Nothing downloads a browser.
import { execFileSync } from 'node:child_process';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startPageServer } from '../../tools/serve-page.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const packageDir = resolve(here, '../..');
export const artefactsDir = resolve(packageDir, 'test-artefacts');

function chromiumPath() {
  if (process.env.VLMX_CHROMIUM) return process.env.VLMX_CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('which', [name], { encoding: 'utf8' }).trim();
    } catch {
      // next name
    }
  }
  throw new Error('chromium was not found on PATH (install the chromium package or set VLMX_CHROMIUM)');
}

export async function startHarness(distDir = 'dist') {
  const { server, url } = await startPageServer(resolve(packageDir, distDir));
  const browser = await chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run', '--disable-sync'],
  });
  return {
    url,
    browser,
    async close() {
      await browser.close();
      await new Promise((ok) => server.close(ok));
    },
  };
}

// Builds the page into its own folder with one build-time switch on (for
// example VITE_ROOM_AVAILABLE) and serves that build. The test files run a few
// at a time, so two such builds may overlap; each writes only its own folder,
// so Vite's one-build-per-project lock is passed over.
export async function startSwitchedHarness(variable, outDir) {
  execFileSync('npx', ['vite', 'build', '--outDir', outDir, '--logLevel', 'error', '--bypass-lock'], {
    cwd: packageDir,
    env: { ...process.env, [variable]: 'on' },
    stdio: 'inherit',
  });
  return startHarness(outDir);
}

// Opens a page in its own context and records console errors, page errors and
// policy violations so that a test can insist there were none.
export async function openPage(harness, path, { context, viewport = { width: 1100, height: 760 }, colorScheme = 'light', init } = {}) {
  const ctx = context ?? (await harness.browser.newContext({ viewport, colorScheme }));
  const page = await ctx.newPage();
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) =>
      window.__violations.push(`${e.violatedDirective} blocked ${e.blockedURI || 'inline'}`),
    );
  });
  if (init) await page.addInitScript(init);
  await page.goto(`${harness.url}${path}`);
  return {
    page,
    context: ctx,
    async problems() {
      const violations = await page.evaluate(() => window.__violations ?? []);
      return [...problems, ...violations.map((v) => `csp: ${v}`)];
    },
  };
}

export const byTestId = (page, id) => page.locator(`[data-testid="${id}"]`);
