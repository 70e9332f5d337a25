// Shared steps of the page tests: open the main window on one section, read
// the simulated backend's settings once the throttled change has reached it,
// and check a page with axe-core and screenshots in both themes.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { seriousViolations } from './axe.mjs';
import { artefactsDir, byTestId, openPage } from './harness.mjs';

export async function openSection(harness, id, options, query = '') {
  const opened = await openPage(harness, `/index.html${query}`, options);
  await byTestId(opened.page, 'page-home').waitFor();
  await byTestId(opened.page, `nav-${id}`).click();
  await byTestId(opened.page, `page-${id}`).waitFor();
  return opened;
}

export const mockSettings = (page) => page.evaluate(async () => (await window.__mock.getAppState()).settings);

// Polls the backend's settings until the check passes (changes are throttled).
export async function settled(page, check, timeoutMs = 3000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const s = await mockSettings(page);
    try {
      check(s);
      return s;
    } catch (e) {
      if (Date.now() > end) throw e;
      await page.waitForTimeout(60);
    }
  }
}

// Keeps every text of the main window's live region, so that a later
// announcement cannot hide an earlier one.
export const recordSaid = (page) =>
  page.evaluate(() => {
    const region = document.querySelector('[data-testid="status-announce"]');
    window.__said = [];
    new MutationObserver(() => window.__said.push(region.textContent.replace('\u200b', ''))).observe(region, {
      childList: true,
      characterData: true,
      subtree: true,
    });
  });
export const said = (page, text) => page.waitForFunction((t) => window.__said.includes(t), text);

export const force = (page, fn, ...args) => page.evaluate(([f, a]) => window.__mock.force[f](...a), [fn, args]);

// Scans the page in both themes and writes a full-page screenshot of each.
export async function reviewPage(harness, id, name, arrange = async () => {}, query = '') {
  for (const colorScheme of ['light', 'dark']) {
    const { page, context, problems } = await openSection(harness, id, { colorScheme, viewport: { width: 1100, height: 1900 } }, query);
    await arrange(page);
    assert.deepEqual(await seriousViolations(page), [], `${name} (${colorScheme})`);
    await page.screenshot({ path: join(artefactsDir, `${name}-${colorScheme}.png`) });
    assert.deepEqual(await problems(), []);
    await context.close();
  }
}
