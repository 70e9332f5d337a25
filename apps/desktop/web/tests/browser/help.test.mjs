// The Help page against the simulated backend: the questions on Linux, the
// diagnostics fold reached from the sidebar, the summary rows, the copied
// report and the last session.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { after, before, describe, test } from 'node:test';
import { artefactsDir, byTestId, startHarness } from './harness.mjs';
import { force, openSection, reviewPage } from './pages.mjs';

let harness;
before(async () => {
  harness = await startHarness();
  await mkdir(artefactsDir, { recursive: true });
});
after(async () => harness?.close());

const clipboard = (page) => page.evaluate(() => navigator.clipboard.readText());
const grant = async (context) => context.grantPermissions(['clipboard-read', 'clipboard-write']);
const emitStopped = (page, durationSec) =>
  page.evaluate(
    (d) => window.__mock.emit('engine-stopped', { durationSec: d, frames: 1, frameP50Ms: 1.234, frameP99Ms: 4.5, underruns: 1, overruns: 2, stalls: 3, failure: null, recording: null }),
    durationSec,
  );

describe('help page', () => {
  test('off macOS the notch question and the settings buttons are absent', async () => {
    const { page, context } = await openSection(harness, 'help');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="help-faq"] summary').length === 3);
    assert.equal(await byTestId(page, 'help-open-sound').count(), 0);
    assert.equal(await byTestId(page, 'help-open-privacy').count(), 0);
    assert.match(await byTestId(page, 'help-silent').innerText(), /Check the input volume\.\n/);
    await context.close();

    const mac = await openSection(harness, 'help', undefined, '?platform=macos');
    assert.equal(await byTestId(mac.page, 'help-faq').locator('summary').count(), 4);
    assert.equal(await byTestId(mac.page, 'help-open-sound').count(), 1);
    await mac.context.close();
  });

  test('the Diagnostics entry opens the fold every time, even after closing it', async () => {
    const { page, context } = await openSection(harness, 'help');
    assert.equal(await byTestId(page, 'help-diagnostics').getAttribute('open'), null);
    for (let round = 0; round < 2; round += 1) {
      await byTestId(page, 'nav-diagnostics').click();
      await page.waitForFunction(() => document.querySelector('[data-testid="help-diagnostics"]')?.open === true);
      await byTestId(page, 'diagnostics').waitFor();
      await page.locator('#diagnostics > summary').click();
      await byTestId(page, 'diagnostics').waitFor({ state: 'detached' });
    }
    await context.close();
  });

  test('stopped: the summary waits for a run and the report says so', async () => {
    const { page, context } = await openSection(harness, 'help');
    await grant(context);
    await page.evaluate(() => window.__mock.force.governed(false));
    await page.evaluate(() => window.__mock.setProcessingMode('off'));
    await page.evaluate(() => window.__mock.stopEngine().catch(() => {}));
    await byTestId(page, 'nav-diagnostics').click();
    await page.waitForFunction(() => document.querySelector('[data-testid="diag-cpu"]')?.textContent === 'Measured while it runs');
    for (const id of ['diag-cpu', 'diag-delay', 'diag-drops']) assert.equal(await byTestId(page, id).innerText(), 'Measured while it runs');
    await byTestId(page, 'copy-report').click();
    await page.waitForFunction(() => document.querySelector('[data-testid="copy-report"]')?.textContent === 'Copied');
    const lines = (await clipboard(page)).split('\n');
    assert.equal(lines.length, 6);
    assert.match(lines[4], /^Delay: not running; CPU: not running$/);
    assert.match(await byTestId(page, 'diagnostics').innerText(), /Start the engine to see live diagnostics\./);
    await emitStopped(page, 3725);
    await page.waitForFunction(() => document.querySelector('[data-testid="last-duration"]')?.textContent === '1:02:05');
    await emitStopped(page, 65);
    await page.waitForFunction(() => document.querySelector('[data-testid="last-duration"]')?.textContent === '01:05');
    await context.close();
  });

  test('running with warnings: live rows and the seven-line report', async () => {
    const { page, context } = await openSection(harness, 'help');
    await grant(context);
    await force(page, 'warnings', ['Simulated warning']);
    await force(page, 'dropouts', 0);
    await page.evaluate(() => window.__mock.startEngine().catch(() => {}));
    await byTestId(page, 'nav-diagnostics').click();
    await page.waitForFunction(() => /% of one core$/.test(document.querySelector('[data-testid="diag-cpu"]')?.textContent ?? ''));
    assert.equal(await byTestId(page, 'diag-drops').innerText(), 'None');
    assert.match(await byTestId(page, 'diag-delay').innerText(), /^\d+ ms, (Very low|Low|Noticeable|High)$/);
    await byTestId(page, 'diag-latency').waitFor();
    await byTestId(page, 'copy-report').click();
    await page.waitForFunction(() => document.querySelector('[data-testid="copy-report"]')?.textContent === 'Copied');
    const lines = (await clipboard(page)).split('\n');
    assert.equal(lines.length, 7, lines.join('\n'));
    assert.equal(lines[0], 'Vellumix 0.2.1');
    assert.equal(lines[6], 'Warnings: Simulated warning');
    await context.close();
  });

  test('accessibility and screenshots', () =>
    reviewPage(harness, 'help', 'help', async (page) => {
      await page.evaluate(() => window.__mock.startEngine().catch(() => {}));
      await byTestId(page, 'nav-diagnostics').click();
      await byTestId(page, 'diag-latency').waitFor();
      await page.locator('.faq summary').first().click();
    }));
});
