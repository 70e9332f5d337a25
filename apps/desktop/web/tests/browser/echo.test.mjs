// The echo-cancellation parts in Chromium, in a build with echo cancellation
// switched on, against the simulated backend: the quick panel's switch and its
// note, the Help page's echo diagnostics and the Privacy page's section, with
// screenshots for review. The product build carries none of them.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { seriousViolations } from './axe.mjs';
import { artefactsDir, byTestId, openPage, startHarness, startSwitchedHarness } from './harness.mjs';
import { force, openSection, settled } from './pages.mjs';

let harness;
let product;
before(async () => {
  harness = await startSwitchedHarness('VITE_ECHO_AVAILABLE', 'dist-echo');
  product = await startHarness();
  await mkdir(artefactsDir, { recursive: true });
});
after(async () => {
  await harness?.close();
  await product?.close();
});

const text = (page, id) => byTestId(page, id).innerText();
const startEngine = (page) => page.evaluate(() => window.__mock.startEngine().catch(() => {}));
const enableEcho = (page) =>
  page.evaluate(async () => {
    const app = await window.__mock.getAppState();
    await window.__mock.updateSettings({ ...app.settings, echoCancellation: { ...app.settings.echoCancellation, enabled: true } });
  });

describe('echo cancellation switched on', () => {
  test('the quick panel switches echo cancellation and notes a failed capture', async () => {
    const { page, context, problems } = await openPage(harness, '/index.html?view=popover&native=1', { viewport: { width: 368, height: 420 } });
    await byTestId(page, 'pop-echo').waitFor();
    assert.match(await text(page, 'pop-echo'), /Echo cancellation/);
    const sw = byTestId(page, 'pop-echo-switch');
    assert.equal(await sw.getAttribute('aria-checked'), 'false');
    await sw.click();
    assert.equal(await sw.getAttribute('aria-checked'), 'true');
    await settled(page, (s) => assert.equal(s.echoCancellation.enabled, true));
    await startEngine(page);
    await page.waitForTimeout(400);
    assert.equal(await byTestId(page, 'pop-echo-note').count(), 0, 'a working capture has no note');
    for (const [reference, note] of [
      ['unsupported', 'Not supported on this system.'],
      ['failed', 'System audio capture failed.'],
    ]) {
      await force(page, 'echoReference', reference);
      await page.waitForFunction((n) => document.querySelector('[data-testid="pop-echo-note"]')?.textContent === n, note);
    }
    assert.deepEqual(await seriousViolations(page), []);
    await page.screenshot({ path: join(artefactsDir, 'echo-popover.png') });
    await sw.click();
    await byTestId(page, 'pop-echo-note').waitFor({ state: 'detached' });
    assert.deepEqual(await problems(), []);
    await context.close();
  });

  test('the diagnostics read Off. while disabled, then the live figures', async () => {
    const { page, context, problems } = await openSection(harness, 'help', { viewport: { width: 1100, height: 2200 } });
    await startEngine(page);
    await byTestId(page, 'nav-diagnostics').click();
    await byTestId(page, 'diag-echo').waitFor();
    assert.match(await text(page, 'diag-echo'), /Off\./);
    await enableEcho(page);
    await page.waitForFunction(() => document.querySelector('[data-testid="diag-echo-reference"]')?.textContent === 'Active');
    assert.match(await text(page, 'diag-echo-erle'), /^\d+\.\d dB( \(adapting\))?$/);
    assert.match(await text(page, 'diag-echo-dt'), /^(Yes|No)$/);
    assert.match(await text(page, 'diag-echo'), /Capture\s+Built-in Speakers \(monitor\) at 48000 Hz/);
    await page.waitForFunction(() => document.querySelector('[data-testid="diag-echo-erle"]')?.textContent === '18.4 dB', null, { timeout: 6000 });
    assert.match(await text(page, 'diag-echo'), /Echo delay\s+42\.5 ms/);
    await force(page, 'echoReference', 'failed');
    await page.waitForFunction(() => document.querySelector('[data-testid="diag-echo-reference"]')?.textContent === 'Failed (the monitor source went away)');
    await force(page, 'echoReference', null);
    await page.waitForFunction(() => document.querySelector('[data-testid="diag-echo-erle"]')?.textContent === '18.4 dB');
    assert.deepEqual(await seriousViolations(page), []);
    await byTestId(page, 'diag-echo').screenshot({ path: join(artefactsDir, 'echo-diagnostics.png') });
    assert.deepEqual(await problems(), []);
    await context.close();
  });

  test('the Privacy page explains the system audio capture in Linux terms', async () => {
    const { page, context, problems } = await openSection(harness, 'privacy', { viewport: { width: 1100, height: 2400 } });
    const section = await text(page, 'privacy-echo');
    assert.match(section, /^Echo cancellation and system audio/);
    assert.match(section, /off by default/);
    assert.match(section, /monitor/);
    assert.match(section, /never written to disk or sent anywhere, and it is not part of your recordings/);
    assert.doesNotMatch(section, /System Audio Recording/);
    assert.match(await text(page, 'privacy-system-audio'), /^System audio\./);
    assert.match(await text(page, 'not-in-place-echo'), /simulated devices/);
    assert.deepEqual(await seriousViolations(page), []);
    await byTestId(page, 'privacy-echo').screenshot({ path: join(artefactsDir, 'echo-privacy.png') });
    assert.deepEqual(await problems(), []);
    await context.close();
  });
});

describe('echo cancellation in the product build', () => {
  test('none of its parts are in the page', async () => {
    const pop = await openPage(product, '/index.html?view=popover&native=1', { viewport: { width: 368, height: 420 } });
    await byTestId(pop.page, 'pop-switch').waitFor();
    assert.equal(await byTestId(pop.page, 'pop-echo').count(), 0);
    await pop.context.close();

    const help = await openSection(product, 'help');
    await enableEcho(help.page);
    await startEngine(help.page);
    await byTestId(help.page, 'nav-diagnostics').click();
    await byTestId(help.page, 'diag-latency').waitFor();
    assert.equal(await byTestId(help.page, 'diag-echo').count(), 0);
    await help.context.close();

    const privacy = await openSection(product, 'privacy');
    await byTestId(privacy.page, 'privacy-headline').waitFor();
    for (const id of ['privacy-echo', 'privacy-system-audio', 'not-in-place-echo']) assert.equal(await byTestId(privacy.page, id).count(), 0, id);
    await privacy.context.close();
  });
});
