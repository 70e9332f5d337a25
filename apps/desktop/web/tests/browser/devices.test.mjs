// The Devices page against the simulated backend: the microphone list, the
// output list with its rules and keepOutput, the feedback warning, the
// shortcut capture, when to run, and the pactl confirmation.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { after, before, describe, test } from 'node:test';
import { artefactsDir, byTestId, startHarness } from './harness.mjs';
import { force, openSection, reviewPage, settled } from './pages.mjs';

let harness;
before(async () => {
  harness = await startHarness();
  await mkdir(artefactsDir, { recursive: true });
});
after(async () => harness?.close());

const openAdvanced = (page) => page.locator('summary', { hasText: /^Advanced$/ }).click();
const optionTexts = (page, id) => byTestId(page, id).locator('option').allInnerTexts();

describe('devices page', () => {
  test('the microphone list offers only real inputs and warns about a virtual one', async () => {
    const { page, context } = await openSection(harness, 'devices', {}, '?driver=installed');
    const options = await optionTexts(page, 'mic-select');
    assert.equal(options[0], 'System default microphone');
    assert.ok(options.includes('MacBook Pro Microphone (system default)'));
    assert.ok(!options.some((o) => /BlackHole|Vellumix/.test(o)), options.join());
    await page.evaluate(async () => {
      const s = (await window.__mock.getAppState()).settings;
      await window.__mock.updateSettings({ ...s, inputDevice: 'coreaudio:com.vellumix.mic' });
      window.__mock.force.trayMute(false);
    });
    await byTestId(page, 'input-virtual-warning').waitFor();
    await context.close();
  });

  test('the output list puts the own output first and keepOutput follows the choice', async () => {
    const { page, context } = await openSection(harness, 'devices', {}, '?driver=installed');
    await openAdvanced(page);
    const options = await optionTexts(page, 'output-select');
    assert.deepEqual(options, ['Select an output…', 'Vellumix (recommended)', 'MacBook Pro Speakers (default)', 'External Headphones', 'AirPods Pro']);
    await byTestId(page, 'output-select').selectOption({ label: 'External Headphones' });
    await settled(page, (s) => assert.deepEqual([s.outputDevice, s.keepOutput], ['coreaudio:External Headphones', true]));
    await byTestId(page, 'output-select').selectOption({ label: 'Vellumix (recommended)' });
    await settled(page, (s) => assert.deepEqual([s.outputDevice, s.keepOutput], ['coreaudio:com.vellumix.out', false]));
    await page.evaluate(async () => {
      const s = (await window.__mock.getAppState()).settings;
      await window.__mock.updateSettings({ ...s, outputDevice: 'coreaudio:BlackHole 2ch' });
      window.__mock.force.trayMute(false);
    });
    await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="output-select"] option')].some((o) => o.textContent === 'Virtual audio device'));
    await byTestId(page, 'output-use-auto').click();
    await settled(page, (s) => assert.deepEqual([s.outputDevice, s.keepOutput], ['coreaudio:com.vellumix.out', false]));
    await context.close();
  });

  test('built-in speakers next to the built-in microphone warn until allowed', async () => {
    const { page, context } = await openSection(harness, 'devices');
    await openAdvanced(page);
    await byTestId(page, 'output-select').selectOption({ label: 'MacBook Pro Speakers (default)' });
    assert.equal(await byTestId(page, 'output-warning-text').innerText(), 'Speakers next to this microphone may howl.');
    assert.equal(await byTestId(page, 'output-use-auto').count(), 0);
    await byTestId(page, 'allow-feedback').check();
    await byTestId(page, 'output-warning').waitFor({ state: 'detached' });
    assert.equal(await byTestId(page, 'allow-feedback').isChecked(), true);
    await settled(page, (s) => assert.equal(s.allowFeedback, true));
    await context.close();
  });

  test('shortcut capture: the modifier rule keeps capturing, Escape stops, a valid press is sent', async () => {
    const { page, context } = await openSection(harness, 'devices');
    await openAdvanced(page);
    assert.equal(await byTestId(page, 'proc-shortcut').innerText(), 'Alt+Super+M');
    assert.equal(await byTestId(page, 'proc-shortcut-reset').isDisabled(), true);
    await byTestId(page, 'proc-shortcut-change').click();
    assert.equal(await byTestId(page, 'proc-shortcut').innerText(), 'Press the new shortcut…');
    await page.keyboard.press('Shift+K');
    assert.equal(
      await byTestId(page, 'proc-shortcut-problem').innerText(),
      'Include Control, Alt or Super, so the shortcut does not get in the way of typing.',
    );
    assert.equal(await byTestId(page, 'proc-shortcut').innerText(), 'Press the new shortcut…');
    await page.keyboard.press('Alt');
    assert.equal(await byTestId(page, 'proc-shortcut-change').getAttribute('aria-pressed'), 'true');
    await page.keyboard.press('Escape');
    assert.equal(await byTestId(page, 'proc-shortcut').innerText(), 'Alt+Super+M');
    await byTestId(page, 'proc-shortcut-change').click();
    await page.keyboard.press('Control+Shift+K');
    await page.waitForFunction(() => document.querySelector('[data-testid="proc-shortcut"]')?.textContent === 'Ctrl+Shift+K');
    assert.deepEqual(await page.evaluate(() => window.__mock.requests('set_shortcut')), [{ shortcut: 'Ctrl+Shift+K' }]);
    await byTestId(page, 'proc-shortcut-reset').click();
    await page.waitForFunction(() => document.querySelector('[data-testid="proc-shortcut"]')?.textContent === 'Alt+Super+M');
    await byTestId(page, 'proc-shortcut-change').click();
    await page.keyboard.press('Control+Space');
    assert.match(await byTestId(page, 'proc-shortcut-problem').innerText(), /already used by another app/);
    await context.close();
  });

  test('when to run: mode off reads "Never runs." and presses neither button', async () => {
    const { page, context } = await openSection(harness, 'devices');
    await byTestId(page, 'when-alwaysOn').click();
    await page.waitForFunction(() => document.querySelector('[data-testid="when-alwaysOn"]')?.getAttribute('aria-pressed') === 'true');
    await page.evaluate(() => window.__mock.setProcessingMode('off'));
    await byTestId(page, 'nav-home').click();
    await byTestId(page, 'adv-when-off').count();
    await page.evaluate(() => window.__mock.force.governed(false));
    await byTestId(page, 'nav-devices').click();
    await page.waitForFunction(() => document.querySelector('[data-testid="when-hint"]')?.textContent === 'Never runs.');
    for (const id of ['when-automatic', 'when-alwaysOn']) assert.equal(await byTestId(page, id).getAttribute('aria-pressed'), 'false');
    await context.close();
  });

  test('on Linux "Install" asks before creating the devices with pactl', async () => {
    const { page, context } = await openSection(harness, 'devices');
    await force(page, 'virtualMicPlatform', 'linux');
    await force(page, 'virtualMicInstalled', false);
    await page.evaluate(() => window.__mock.force.ownDriver(false));
    await openAdvanced(page);
    await byTestId(page, 'link-fix').click();
    assert.equal(await byTestId(page, 'vmic-badge').innerText(), 'Not installed');
    assert.equal(await byTestId(page, 'link-title').innerText(), 'Call apps can’t use it yet');
    const install = byTestId(page, 'vmic-install');
    await install.click();
    await byTestId(page, 'vmic-confirm').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), 'vmic-confirm-no');
    await byTestId(page, 'vmic-persistent').check();
    await byTestId(page, 'vmic-confirm-yes').click();
    await page.waitForFunction(() => window.__mock.requests('run_virtual_mic_setup').length === 1);
    assert.deepEqual(await page.evaluate(() => window.__mock.requests('run_virtual_mic_setup')), [{ persistent: true }]);
    // The focus comes back to the button once the set-up has answered, which
    // is later than the request itself.
    await page.waitForFunction(() => document.activeElement?.dataset.testid === 'vmic-install');
    await context.close();
  });

  test('accessibility and screenshots', () =>
    reviewPage(harness, 'devices', 'devices', async (page) => {
      await openAdvanced(page);
      await byTestId(page, 'output-select').selectOption({ label: 'MacBook Pro Speakers (default)' });
    }));
});
