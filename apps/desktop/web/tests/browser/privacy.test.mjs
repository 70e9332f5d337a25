// The Privacy page and the acknowledgements against the simulated backend:
// deleting all data quits only after success, the views switch with the
// focus, and the component search filters the table.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { after, before, describe, test } from 'node:test';
import { artefactsDir, byTestId, startHarness } from './harness.mjs';
import { openSection, reviewPage } from './pages.mjs';

let harness;
before(async () => {
  harness = await startHarness();
  await mkdir(artefactsDir, { recursive: true });
});
after(async () => harness?.close());

const requests = (page, command) => page.evaluate((c) => window.__mock.requests(c), command);
const focused = (page) => page.evaluate(() => document.activeElement?.dataset.testid);
const rowCount = (page) => byTestId(page, 'about-row').count();

describe('privacy page', () => {
  test('the folders to remove by hand are the ones in use', async () => {
    const { page, context } = await openSection(harness, 'privacy');
    const app = await page.evaluate(() => window.__mock.getAppState());
    assert.equal(await page.locator('code', { hasText: app.configDir }).count(), 1);
    assert.equal(await page.getByText('~/.config/Vellumix', { exact: true }).count(), 0);
    // The web view's folders, in the leftover list and in what is not in place yet.
    for (const dir of app.webStorageDirs) assert.equal(await page.locator('code', { hasText: dir }).count(), 2, dir);
    assert.match(await byTestId(page, 'not-in-place').innerText(), new RegExp(`caches in ${app.webStorageDirs.join(' and ')}\\.`));
    await context.close();
  });

  test('delete all asks first, sends the recordings choice and quits only after success', async () => {
    const { page, context } = await openSection(harness, 'privacy');
    await byTestId(page, 'delete-all-data').click();
    await byTestId(page, 'delete-all-confirm').waitFor();
    await byTestId(page, 'delete-all-recordings').check();
    await page.getByRole('button', { name: 'Cancel' }).click();
    await byTestId(page, 'delete-all-data').click();
    assert.equal(await byTestId(page, 'delete-all-recordings').isChecked(), false, 'reopened with the box off');
    await page.evaluate(() => window.__mock.force.commandFailure('delete_all_data', 'Could not delete /home/me/.config/Vellumix: busy'));
    await byTestId(page, 'confirm-yes').click();
    await page.waitForFunction(() => window.__mock.requests('delete_all_data').length === 1);
    await page.getByText('Could not delete /home/me/.config/Vellumix: busy').waitFor();
    assert.deepEqual(await requests(page, 'quit_app'), []);
    await page.evaluate(() => window.__mock.force.commandFailure('delete_all_data', null));
    await byTestId(page, 'delete-all-data').click();
    await byTestId(page, 'delete-all-recordings').check();
    await byTestId(page, 'confirm-yes').click();
    await page.waitForFunction(() => window.__mock.requests('quit_app').length === 1);
    assert.deepEqual((await requests(page, 'delete_all_data')).map((r) => r.deleteRecordings), [false, true]);
    await context.close();
  });

  test('the acknowledgements replace the policy, move the focus, and navigation brings the policy back', async () => {
    const { page, context } = await openSection(harness, 'privacy');
    assert.equal(await byTestId(page, 'privacy-version').innerText(), 'Vellumix version 0.2.1');
    await byTestId(page, 'open-licences').click();
    await byTestId(page, 'about-view').waitFor();
    assert.equal(await byTestId(page, 'privacy-policy').isHidden(), true);
    assert.equal(await focused(page), 'licences-back');
    await byTestId(page, 'licences-back').click();
    assert.equal(await focused(page), 'open-licences');
    await byTestId(page, 'open-licences').click();
    await byTestId(page, 'nav-home').click();
    await byTestId(page, 'nav-privacy').click();
    assert.equal(await byTestId(page, 'privacy-policy').isVisible(), true);
    assert.equal(await byTestId(page, 'about-view').count(), 0);
    await context.close();
  });

  test('the component search matches names and licences, and the build tools box adds build-only rows', async () => {
    const { page, context } = await openSection(harness, 'privacy');
    await byTestId(page, 'open-licences').click();
    await byTestId(page, 'about-view').waitFor();
    const all = await rowCount(page);
    assert.ok(all > 20, `${all} shipped components`);
    assert.equal(await byTestId(page, 'about-count').innerText(), `${all} shown`);
    await byTestId(page, 'about-search').fill('  PREACT ');
    const names = await byTestId(page, 'about-row').locator('td:first-child').allInnerTexts();
    assert.deepEqual(names.sort(), ['@preact/signals', '@preact/signals-core', 'preact']);
    await byTestId(page, 'about-search').fill('apache');
    const licences = await byTestId(page, 'about-row').locator('td:nth-child(3)').allInnerTexts();
    assert.ok(licences.length > 0 && licences.every((l) => /apache/i.test(l)), licences.join());
    await byTestId(page, 'about-search').fill('vite');
    assert.equal(await rowCount(page), 0);
    await page.getByText('Nothing matches.').waitFor();
    await byTestId(page, 'about-buildonly').check();
    assert.match(await byTestId(page, 'about-row').first().innerText(), /npm package \(page\) \(build only\)/);
    await context.close();
  });

  test('copying the licence text falls back to a selected text area', async () => {
    const { page, context } = await openSection(harness, 'privacy');
    await page.evaluate(() => {
      Object.defineProperty(navigator, 'clipboard', { value: { writeText: () => Promise.reject(new Error('denied')) } });
      document.execCommand = () => false;
    });
    await byTestId(page, 'open-licences').click();
    await byTestId(page, 'about-copy').click();
    await byTestId(page, 'about-manual').waitFor();
    assert.equal(await byTestId(page, 'about-status').innerText(), 'Could not copy automatically. The text is shown below: select it and copy it.');
    assert.equal(await focused(page), 'about-manual');
    const text = await byTestId(page, 'about-manual').inputValue();
    assert.match(text, /^Vellumix: third-party licences\n\n/);
    assert.match(text, /\nComponents \(\d+ shipped in the app\):\n/);
    await context.close();
  });

  test('accessibility and screenshots', async () => {
    await reviewPage(harness, 'privacy', 'privacy');
    await reviewPage(harness, 'privacy', 'about', async (page) => {
      await byTestId(page, 'open-licences').click();
      await byTestId(page, 'about-view').waitFor();
    });
  });
});
