// The setup guide against the simulated backend: a first run walked through
// every step (with a screenshot of each), the frame's keys, the microphone
// step's thresholds, the test recording and playback, and the virtual
// microphone check with its six tries.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { seriousViolations } from './axe.mjs';
import { artefactsDir, byTestId, openPage, startHarness } from './harness.mjs';
import { force } from './pages.mjs';

let harness;
before(async () => {
  harness = await startHarness();
  await mkdir(artefactsDir, { recursive: true });
});
after(async () => harness?.close());

const openGuide = async (query = '') => {
  const opened = await openPage(harness, `/index.html?firstrun=1${query}`, { viewport: { width: 1100, height: 860 } });
  await byTestId(opened.page, 'setup-guide').waitFor();
  return opened;
};
const title = (page) => byTestId(page, 'setup-title').innerText();
const goTo = async (page, n) => {
  for (let i = 1; i < n; i += 1) await byTestId(page, 'setup-next').click();
  await page.waitForFunction((k) => document.querySelector('[data-testid="setup-count"]')?.textContent === `Step ${k} of 8`, n);
};
// Sends the readings in one go, as a busy page may get them between two
// renders, and answers once the page has drawn what followed from them.
const emitLevels = (page, readings) =>
  page.evaluate(async (list) => {
    for (const [p, s] of list) window.__mock.emit('setup-level', { peakDb: p, rmsDb: p - 8, speech: s });
    for (let i = 0; i < 2; i += 1) await new Promise((drawn) => requestAnimationFrame(() => setTimeout(drawn)));
  }, readings);
const times = (n, reading) => Array.from({ length: n }, () => reading);
const announced = (page, id, text) =>
  page.waitForFunction(([i, t]) => document.querySelector(`[data-testid="${i}"]`)?.textContent?.replace('\u200b', '') === t, [id, text]);

describe('setup guide', () => {
  test('a first run opens the guide, every step shows and Finish saves the setup as done', async () => {
    const { page, context, problems } = await openGuide();
    assert.equal(await byTestId(page, 'setup-kicker').innerText(), 'Vellumix setup guide');
    assert.equal(await byTestId(page, 'setup-back').isDisabled(), true);
    const ids = ['welcome', 'permission', 'mic', 'compare', 'virtual', 'apps', 'startup', 'done'];
    for (const [i, id] of ids.entries()) {
      await byTestId(page, `step-${id}`).waitFor();
      assert.equal(await byTestId(page, 'setup-count').innerText(), `Step ${i + 1} of 8`);
      assert.equal(await byTestId(page, `setup-step-${id}`).getAttribute('data-state'), 'current');
      if (i > 0) assert.equal(await byTestId(page, `setup-step-${ids[i - 1]}`).getAttribute('data-state'), 'done');
      await page.waitForFunction(() => document.activeElement?.dataset.testid === 'setup-title');
      if (id === 'mic') await byTestId(page, 'setup-meter').waitFor();
      if (id === 'virtual') await byTestId(page, 'virtual-present').waitFor();
      await page.waitForTimeout(300);
      await page.screenshot({ path: join(artefactsDir, `setup-${i + 1}-${id}.png`) });
      assert.deepEqual(await seriousViolations(page), [], id);
      if (i < 7) await byTestId(page, 'setup-next').click();
    }
    assert.equal(await byTestId(page, 'setup-skip-step').count(), 0);
    assert.equal(await byTestId(page, 'setup-next').innerText(), 'Finish');
    await byTestId(page, 'setup-next').click();
    await byTestId(page, 'setup-guide').waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(async () => (await window.__mock.getAppPrefs()).setupCompleted), true);
    assert.deepEqual(await problems(), []);
    await context.close();
  });

  test('on macOS a missing virtual microphone is left to the installer', async () => {
    const { page, context } = await openGuide('&platform=macos');
    await goTo(page, 5);
    assert.match(await byTestId(page, 'virtual-missing-mac').innerText(), /The Vellumix installer adds it\./);
    await context.close();
  });

  test('Escape and Skip setup finish at once; Escape in a confirmation only closes that', async () => {
    const { page, context } = await openGuide();
    await byTestId(page, 'setup-skip-all').click();
    await byTestId(page, 'setup-guide').waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(async () => (await window.__mock.getAppPrefs()).setupCompleted), true);
    await context.close();

    const second = await openGuide();
    await force(second.page, 'virtualMicPlatform', 'linux');
    await force(second.page, 'virtualMicInstalled', false);
    await goTo(second.page, 5);
    await second.page.screenshot({ path: join(artefactsDir, 'setup-5-virtual-linux.png') });
    await byTestId(second.page, 'virtual-create').click();
    await second.page.locator('[role="alertdialog"]').waitFor();
    await second.page.screenshot({ path: join(artefactsDir, 'setup-5-virtual-linux-confirm.png') });
    await second.page.keyboard.press('Escape');
    await second.page.locator('[role="alertdialog"]').waitFor({ state: 'detached' });
    assert.equal(await byTestId(second.page, 'setup-guide').count(), 1);
    await second.page.waitForFunction(() => document.activeElement?.dataset.testid === 'virtual-create');
    await second.page.keyboard.press('Escape');
    await byTestId(second.page, 'setup-guide').waitFor({ state: 'detached' });
    await second.context.close();
  });

  test('Tab stays inside the sheet and Shift+Tab from the heading goes to the last control', async () => {
    const { page, context } = await openGuide();
    const focused = () => page.evaluate(() => document.activeElement?.dataset.testid);
    assert.equal(await focused(), 'setup-title');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focused(), 'setup-next');
    await page.keyboard.press('Tab');
    assert.equal(await focused(), 'setup-skip-all');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focused(), 'setup-next');
    await byTestId(page, 'setup-skip-step').click();
    await announced(page, 'setup-announce', 'Step 2 of 8: Microphone permission');
    await context.close();
  });

  test('the permission step asks once and shows the answer', async () => {
    const { page, context } = await openGuide();
    await goTo(page, 2);
    await page.waitForFunction(() => document.querySelector('[data-testid="permission-status"]')?.dataset.status === 'notDetermined');
    await byTestId(page, 'permission-allow').click();
    await byTestId(page, 'permission-ok').waitFor();
    await announced(page, 'setup-announce', 'Microphone access is on.');
    await context.close();
  });

  test('the microphone step hears speech at −55 dB but not at −55.1 dB', async () => {
    const { page, context } = await openGuide();
    await force(page, 'setupMeterFed', false);
    await goTo(page, 3);
    // The step starts its count afresh just before it asks for the meter.
    await page.waitForFunction(() => window.__mock.requests('setup_meter_start').length === 1);
    await emitLevels(page, [...times(6, [-55.1, true]), ...times(5, [-55, true]), [-55, false], ...times(5, [-55, true])]);
    assert.equal(await byTestId(page, 'mic-prompt').getAttribute('data-heard'), 'false');
    await emitLevels(page, [[-55, true]]);
    await page.waitForFunction(() => document.querySelector('[data-testid="mic-prompt"]')?.dataset.heard === 'true');
    assert.equal(await byTestId(page, 'mic-prompt').innerText(), 'We can hear you ✓');
    await context.close();
  });

  test('five seconds below −55 dB bring the troubleshooting tips', async () => {
    const { page, context } = await openGuide();
    await force(page, 'setupLevel', -70);
    await goTo(page, 3);
    await byTestId(page, 'mic-troubleshoot').waitFor({ timeout: 8000 });
    assert.match(await byTestId(page, 'mic-troubleshoot').innerText(), /We can’t hear MacBook Pro Microphone yet/);
    await announced(page, 'setup-announce', 'No sound for 5 seconds. Troubleshooting tips are below the meter.');
    await page.screenshot({ path: join(artefactsDir, 'setup-3-mic-troubleshoot.png') });
    await context.close();
  });

  test('a test recording shows its progress, plays original then cleaned, and is discarded on leaving', async () => {
    const { page, context } = await openGuide();
    await goTo(page, 4);
    const offered = await byTestId(page, 'compare-output').locator('option').allInnerTexts();
    assert.ok(offered.every((name) => !/vellumix|blackhole/i.test(name)), offered.join(', '));
    await byTestId(page, 'compare-record').click();
    await page.waitForFunction(() => /Recording… [1-5] of 5 s\. Talk normally\./.test(document.querySelector('[data-testid="compare-recording"]')?.textContent ?? ''));
    await page.screenshot({ path: join(artefactsDir, 'setup-4-compare-recording.png') });
    await byTestId(page, 'compare-play').waitFor({ timeout: 8000 });
    await byTestId(page, 'compare-play').click();
    await page.waitForFunction(() => document.querySelector('[data-testid="compare-playing"]')?.textContent === 'Playing: Original…');
    await page.waitForFunction(() => document.querySelector('[data-testid="compare-playing"]')?.textContent === 'Playing: Cleaned…');
    await byTestId(page, 'compare-finished').waitFor({ timeout: 5000 });
    assert.deepEqual(
      (await page.evaluate(() => window.__mock.requests('setup_play')))[0],
      { tracks: ['original', 'cleaned'], output: null },
    );
    await byTestId(page, 'setup-next').click();
    await page.waitForFunction(() => window.__mock.requests('setup_cleanup').length >= 1);
    await context.close();
  });

  test('the virtual microphone step tries six times before it gives up', async () => {
    const { page, context } = await openGuide();
    await force(page, 'ownDriver', true);
    await force(page, 'verifyResult', { peakDb: -70, rmsDb: -80, heard: false, durationMs: 1500, simulated: true });
    await goTo(page, 5);
    await page.waitForFunction(() => /Check [1-6] of 6\./.test(document.querySelector('[data-testid="virtual-listening"]')?.textContent ?? ''));
    await page.screenshot({ path: join(artefactsDir, 'setup-5-virtual-listening.png') });
    await byTestId(page, 'virtual-fail').waitFor({ timeout: 15000 });
    assert.equal(
      await byTestId(page, 'virtual-fail').locator('.warn-line').innerText(),
      'No voice came out of “Vellumix Microphone”. Speak while it listens, then try again.',
    );
    assert.equal((await page.evaluate(() => window.__mock.requests('setup_verify_virtual_mic'))).length, 6);
    assert.equal(await byTestId(page, 'virtual-badge').innerText(), 'Not working yet');
    await page.screenshot({ path: join(artefactsDir, 'setup-5-virtual-fail.png') });
    await force(page, 'verifyResult', null);
    await byTestId(page, 'virtual-retry').click();
    await byTestId(page, 'virtual-ok').waitFor({ timeout: 8000 });
    await page.screenshot({ path: join(artefactsDir, 'setup-5-virtual-ok.png') });
    await context.close();
  });

  test('while the governor waits for a call the first check listens 2000 ms, the next 1500 ms', async () => {
    const { page, context } = await openGuide();
    await force(page, 'governed', true);
    await force(page, 'ownDriver', true);
    await goTo(page, 5);
    await byTestId(page, 'virtual-ok').waitFor({ timeout: 15000 });
    const asked = (await page.evaluate(() => window.__mock.requests('setup_verify_virtual_mic'))).map((r) => r.durationMs);
    assert.equal(asked[0], 2000);
    assert.ok(asked.slice(1).every((d) => d === 1500), asked.join(','));
    await context.close();
  });
});
