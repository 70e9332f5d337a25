// The setup guide as a person sees it: the comparison's playback order reads
// "1. Original" then "2. Cleaned" without overlapping, and the virtual
// microphone's meter keeps moving after its check, and the run that check
// turned on is named as such in the last session's diagnostics.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { byTestId, openPage, startHarness } from './harness.mjs';
import { force } from './pages.mjs';

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => harness?.close());

const openGuide = async () => {
  const opened = await openPage(harness, '/index.html?firstrun=1', { viewport: { width: 1100, height: 860 } });
  await byTestId(opened.page, 'setup-guide').waitFor();
  return opened;
};
const next = async (page, times) => {
  for (let i = 0; i < times; i += 1) await byTestId(page, 'setup-next').click();
};

describe('setup guide feedback', () => {
  test('the playback order shows both numbered tracks apart', async () => {
    const { page, context } = await openGuide();
    await next(page, 3);
    await byTestId(page, 'compare-record').click();
    await byTestId(page, 'compare-play').waitFor({ timeout: 8000 });
    const items = byTestId(page, 'compare-tracks').locator('li');
    assert.deepEqual(await items.allInnerTexts(), ['1. Original', '2. Cleaned']);
    const [first, second] = [await items.nth(0).boundingBox(), await items.nth(1).boundingBox()];
    assert.ok(first && second);
    assert.ok(first.x + first.width <= second.x, `"1. Original" ends at ${first.x + first.width}, "2. Cleaned" begins at ${second.x}`);
    const list = await byTestId(page, 'compare-tracks').boundingBox();
    assert.ok(first.x >= list.x, 'the first number lies inside the list');
    await context.close();
  });

  test('after the virtual microphone check the meter follows the running engine', async () => {
    const { page, context } = await openGuide();
    await force(page, 'ownDriver', true);
    await next(page, 4);
    const meter = byTestId(page, 'virtual-ok').getByRole('meter');
    await meter.waitFor({ timeout: 15000 });
    const readings = new Set();
    for (let i = 0; i < 20 && readings.size < 3; i += 1) {
      readings.add(await meter.getAttribute('aria-valuetext'));
      await page.waitForTimeout(150);
    }
    assert.ok(readings.size >= 3, `the meter held still: ${[...readings].join(', ')}`);
    await context.close();
  });

  test('the last session the check turned on says so in Diagnostics; a later run of its own does not', async () => {
    const { page, context } = await openGuide();
    await force(page, 'ownDriver', true);
    await next(page, 4);
    await byTestId(page, 'virtual-ok').waitFor({ timeout: 15000 });
    await page.keyboard.press('Escape');
    await byTestId(page, 'setup-guide').waitFor({ state: 'detached' });
    await page.evaluate(() => window.__mock.stopEngine());
    await byTestId(page, 'nav-diagnostics').click();
    const session = byTestId(page, 'last-session');
    await session.waitFor();
    assert.equal(await byTestId(page, 'last-session-check').innerText(), 'This session includes the setup guide’s check of Vellumix Microphone.');

    await page.evaluate(() => window.__mock.startEngine());
    await page.waitForFunction(() => document.querySelector('[data-testid="last-session"]') === null);
    await page.evaluate(() => window.__mock.stopEngine());
    await session.waitFor();
    assert.equal(await byTestId(page, 'last-session-check').count(), 0);
    await context.close();
  });
});
