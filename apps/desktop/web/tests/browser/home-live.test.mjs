// Home page behaviour over time against the simulated backend: the microphone
// test, the chosen-output alert, silent input, level warnings and device
// recovery.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { seriousViolations } from './axe.mjs';
import { byTestId, openPage, startHarness } from './harness.mjs';

let harness;
before(async () => (harness = await startHarness()));
after(async () => harness?.close());

async function home(path = '/index.html') {
  const opened = await openPage(harness, path);
  await opened.page.locator('[data-testid="hero"][data-kind="clear"]').waitFor();
  return opened;
}
const force = (page, fn, ...args) => page.evaluate(([f, a]) => window.__mock.force[f](...a), [fn, args]);
const textIs = (page, id, want, timeout = 15000) =>
  page.waitForFunction(
    ([i, w]) => document.querySelector(`[data-testid="${i}"]`)?.textContent === w,
    [id, want],
    { timeout },
  );

describe('home page over time', () => {
  test('a test recording without speech says so and still plays the cleaned take', async () => {
    const { page, context, problems } = await home();
    // The playback lasts until Stop and the recording long enough to be
    // seen: a short phase could end before a busy browser has drawn it.
    await page.evaluate(() => {
      window.__mock.options.setupRecordMs = 2500;
      window.__mock.options.setupPlaybackMs = 600_000;
    });
    await force(page, 'setupTalk', false);
    await byTestId(page, 'test-mic').click();
    await page.waitForFunction(() => /^Listening… [1-5]$/.test(document.querySelector('[data-testid="test-mic"]')?.textContent ?? ''));
    await byTestId(page, 'test-stop').waitFor();
    assert.deepEqual(await page.evaluate(() => window.__mock.requests('setup_play')), [{ tracks: ['cleaned'], output: null }]);
    await byTestId(page, 'test-stop').click();
    await textIs(page, 'test-result', 'I could not hear you speak. Press the button and talk normally.');
    assert.equal(await byTestId(page, 'test-mic').isEnabled(), true);
    assert.ok((await page.evaluate(() => window.__mock.requests('setup_cleanup').length)) >= 2);
    assert.deepEqual(await problems(), []);
    await context.close();
  });

  test('an output the user chose that is not the virtual microphone gives a soft warning and a fix', async () => {
    const { page, context } = await home('/index.html?driver=installed');
    await page.evaluate(async () => {
      const s = (await window.__mock.getAppState()).settings;
      await window.__mock.updateSettings({ ...s, outputDevice: 'coreaudio:External Headphones', keepOutput: true });
      window.__mock.force.trayMute(false);
    });
    const alert = byTestId(page, 'output-alert');
    await alert.waitFor();
    assert.match(await alert.getAttribute('class'), /tone-warning/);
    assert.equal(await byTestId(page, 'output-alert-title').innerText(), 'Call apps can’t hear you (you chose External Headphones)');
    assert.equal(await byTestId(page, 'output-alert-fix').innerText(), 'Use Vellumix');
    assert.equal(await byTestId(page, 'check-callapp').getAttribute('data-soft'), 'true');
    assert.equal(await byTestId(page, 'fix-callapp').innerText(), 'Use Vellumix');
    assert.deepEqual(await seriousViolations(page), []);
    await page.evaluate(() => {
      window.__announced = [];
      const region = document.querySelector('[data-testid="status-announce"]');
      new MutationObserver(() => window.__announced.push(region.textContent)).observe(region, {
        childList: true,
        characterData: true,
        subtree: true,
      });
    });
    await byTestId(page, 'output-alert-fix').click();
    await alert.waitFor({ state: 'detached' });
    await page.waitForFunction(() =>
      window.__announced.some((t) => t.startsWith('Fixed: your voice now goes to Vellumix Microphone.')),
    );
    await context.close();
  });

  test('ten seconds without input is a microphone problem, and one louder status clears it', async () => {
    const { page, context } = await home();
    await force(page, 'speechPeak', -100);
    await page.waitForFunction(() => document.querySelector('[data-testid="check-mic"]')?.dataset.state === 'problem', null, {
      timeout: 14000,
    });
    assert.match(await byTestId(page, 'check-mic').innerText(), /No sound is coming from your microphone\./);
    await force(page, 'speechPeak', null);
    await page.waitForFunction(() => document.querySelector('[data-testid="check-mic"]') === null || document.querySelector('[data-testid="check-mic"]').dataset.state === 'ok');
    await context.close();
  });

  test('a quiet microphone shows the level notice, with the Linux advice where no sound settings open', async () => {
    const { page, context } = await home();
    await force(page, 'speechPeak', -40);
    await textIs(page, 'mic-level-message', 'The other person may not hear you well — your microphone is too quiet.', 12000);
    await textIs(page, 'mic-level-fallback', 'Open your system’s Sound settings and change the microphone’s input volume.');
    assert.equal(await byTestId(page, 'mic-level-open-sound').count(), 0);
    assert.match(await byTestId(page, 'level-title').innerText(), /Your voice level: Too quiet/);
    // On macOS the notice opens the sound settings instead.
    await force(page, 'virtualMicPlatform', 'macos');
    await force(page, 'systemDefaultInput', null);
    await byTestId(page, 'mic-level-open-sound').waitFor();
    assert.equal(await byTestId(page, 'mic-level-open-sound').innerText(), 'Fix it');
    await byTestId(page, 'mic-level-open-sound').click();
    await page.waitForFunction(() => window.__mock.requests('open_help_link').some((a) => a.key === 'sound-settings'));
    await context.close();
  });

  test('a device recovery shows the reconnect banner and the reconnecting hero, and nothing says all is well', async () => {
    const { page, context } = await home();
    await force(page, 'recovery', { sinceMs: 0, attempts: 0, device: 'BlackHole 2ch', fallbackUsed: true });
    await page.locator('[data-testid="hero"][data-kind="reconnecting"]').waitFor();
    assert.equal(
      (await byTestId(page, 'reconnect-banner').innerText()).split('\n')[0],
      'Reconnecting to a virtual audio device… (attempt 1) The original device did not come back, so the system default device is being tried.',
    );
    assert.equal(await byTestId(page, 'reconnect-announce').innerText(), 'Reconnecting to a virtual audio device, using the system default device');
    await byTestId(page, 'checklist-title').waitFor();
    assert.match(await byTestId(page, 'check-mic').innerText(), /No microphone was found/);
    assert.equal(await byTestId(page, 'level-title').innerText(), 'Your voice level');
    await force(page, 'recovery', null);
    await page.locator('[data-testid="hero"][data-kind="clear"]').waitFor();
    await page.waitForFunction(() =>
      document.querySelector('[data-testid="status-announce"]')?.textContent?.startsWith('Audio device reconnected'),
    );
    await context.close();
  });

  test('Restart Vellumix appears after 30 s of busy audio, and a moment of ready resets the wait', async () => {
    const context = await harness.browser.newContext({ viewport: { width: 1100, height: 760 } });
    await context.clock?.install();
    const { page } = await openPage(harness, '/index.html', { context });
    await page.locator('[data-testid="hero"][data-kind="clear"]').waitFor();
    await force(page, 'audio', 'busy');
    await textIs(page, 'audio-status', 'Audio system is busy, retrying…');
    await page.clock.fastForward(20_000);
    await page.waitForTimeout(100);
    await force(page, 'audio', 'ready');
    await byTestId(page, 'audio-status').waitFor({ state: 'detached' });
    await force(page, 'audio', 'starting');
    // The wait counts from the notice's first drawing: let it be drawn first.
    await page.waitForFunction(() => document.querySelector('[data-testid="audio-status"] span')?.textContent === 'Starting…');
    await page.clock.fastForward(20_000);
    await page.waitForTimeout(100);
    assert.equal(await byTestId(page, 'audio-restart').count(), 0);
    await page.clock.fastForward(11_000);
    await byTestId(page, 'audio-restart').waitFor();
    assert.equal(await byTestId(page, 'audio-status').locator('span').innerText(), 'Starting…');
    await context.close();
  });
});
