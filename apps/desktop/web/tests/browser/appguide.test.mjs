// The call-app guide on the Help page against the simulated backend: its
// tabs and keys, the Zoom button, the system tab by platform, and making the
// virtual microphone the default input with its undo.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { byTestId, startHarness } from './harness.mjs';
import { force, openSection, recordSaid, said } from './pages.mjs';

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => harness?.close());

const selected = (page) => page.locator('[role="tab"][aria-selected="true"]').getAttribute('data-testid');
const focused = (page) => page.evaluate(() => document.activeElement?.dataset.testid);
const guide = (page) => byTestId(page, 'page-help').locator('[data-testid="app-guide"]');

describe('call-app guide', () => {
  test('arrow keys wrap around, Home and End jump, and only the chosen tab is in the tab order', async () => {
    const { page, context } = await openSection(harness, 'help');
    const g = guide(page);
    assert.equal(await selected(page), 'guide-tab-zoom');
    assert.equal(await g.locator('[role="tab"][tabindex="0"]').count(), 1);
    await g.locator('[data-testid="guide-tab-zoom"]').focus();
    await page.keyboard.press('ArrowLeft');
    assert.equal(await selected(page), 'guide-tab-system');
    assert.equal(await focused(page), 'guide-tab-system');
    await page.keyboard.press('ArrowRight');
    assert.equal(await focused(page), 'guide-tab-zoom');
    await page.keyboard.press('End');
    assert.equal(await selected(page), 'guide-tab-system');
    await page.keyboard.press('Home');
    assert.equal(await selected(page), 'guide-tab-zoom');
    await g.locator('[data-testid="guide-tab-teams"]').click();
    assert.equal(await selected(page), 'guide-tab-teams');
    assert.equal(
      await g.locator('[data-testid="guide-steps"]').innerText(),
      'Open Settings > Devices.\nUnder Microphone, choose “Vellumix Microphone”.',
    );
    assert.match(await g.locator('[data-testid="guide-path"]').innerText(), /Menu path: Settings, then Devices, then Microphone/);
    await context.close();
  });

  test('Open Zoom opens from the Zoom tab and a failure stays in the guide', async () => {
    const { page, context } = await openSection(harness, 'help');
    const g = guide(page);
    await g.locator('[data-testid="guide-open-zoom"]').waitFor();
    await force(page, 'commandFailure', 'open_zoom', 'Could not open Zoom: it crashed');
    await g.locator('[data-testid="guide-open-zoom"]').click();
    assert.equal(await g.locator('[data-testid="guide-error"]').innerText(), 'Could not open Zoom: it crashed');
    assert.equal(await page.locator('[data-testid="error-alerts"] [role="alert"]').count(), 0);
    await context.close();
  });

  test('on Linux the system tab names the sound settings and offers no default-input change', async () => {
    const { page, context } = await openSection(harness, 'help');
    await force(page, 'ownDriver', true);
    const g = guide(page);
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="help-faq"] summary').length === 3);
    await g.locator('[data-testid="guide-tab-system"]').click();
    // The guide shows macOS steps until the virtual microphone's report has come.
    await page.waitForFunction(() => document.querySelector('[data-testid="guide-steps"]')?.textContent?.startsWith('Open your system’s Sound settings'));
    assert.equal(
      await g.locator('[data-testid="guide-steps"]').innerText(),
      'Open your system’s Sound settings, and under Input choose “Vellumix Microphone”.\nMany apps have their own microphone setting, usually in Settings or Preferences under Audio.',
    );
    assert.equal(await g.locator('[data-testid="guide-default-input"]').count(), 0);
    assert.equal(await g.locator('[data-testid="guide-open-sound"]').count(), 0);
    await context.close();
  });

  test('on macOS the virtual microphone becomes the default input and goes back, said in the main window', async () => {
    const { page, context } = await openSection(harness, 'help', undefined, '?platform=macos');
    await force(page, 'ownDriver', true);
    const g = guide(page);
    await recordSaid(page);
    await g.locator('[data-testid="guide-tab-system"]').click();
    await g.locator('[data-testid="guide-make-default"]:not([disabled])').waitFor();
    await g.locator('[data-testid="guide-make-default"]').click();
    await byTestId(page, 'guide-default-confirm').waitFor();
    assert.match(await byTestId(page, 'guide-default-confirm').innerText(), /Your current default input, MacBook Pro Microphone, is remembered\./);
    await byTestId(page, 'confirm-yes').click();
    await g.locator('[data-testid="guide-default-done"]').waitFor();
    assert.equal(
      await g.locator('[data-testid="guide-default-done"]').innerText(),
      '“Vellumix Microphone” is the default input now. Before: MacBook Pro Microphone.',
    );
    await said(page, 'Vellumix Microphone is now the default input.');
    await g.locator('[data-testid="guide-undo-default"]').click();
    await g.locator('[data-testid="guide-make-default"]').waitFor();
    await said(page, 'The default input is back to MacBook Pro Microphone.');
    await context.close();
  });

  test('on macOS without the product driver the offer is disabled with its hint', async () => {
    const { page, context } = await openSection(harness, 'help', undefined, '?platform=macos');
    const g = guide(page);
    await g.locator('[data-testid="guide-tab-system"]').click();
    assert.equal(await g.locator('[data-testid="guide-make-default"]').isDisabled(), true);
    assert.match(await g.locator('[data-testid="guide-default-input"]').innerText(), /Available once Vellumix Microphone is installed\./);
    await context.close();
  });
});
