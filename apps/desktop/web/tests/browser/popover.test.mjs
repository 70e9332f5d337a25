// The popover panel and the on-screen confirmation in Chromium: the panel
// against the simulated backend, both views against a stand-in for the
// shell's bridge where an event from the shell matters.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { seriousViolations } from './axe.mjs';
import { artefactsDir, byTestId, openPage, startHarness } from './harness.mjs';
import { force } from './pages.mjs';

let harness;
before(async () => (harness = await startHarness()));
after(async () => harness?.close());

const popoverSize = { width: 368, height: 300 };
const logged = (page, command) => page.evaluate((c) => window.__mock.log.filter((r) => r.command === c).map((r) => r.args), command);

// A bridge that only lets the page listen and say it has drawn (with the
// pill's text at that moment); the test delivers events itself.
function fakeBridge() {
  const callbacks = new Map();
  let next = 1;
  window.__listened = [];
  window.__painted = [];
  window.__deliver = (event, payload) => {
    for (const [handle, fn] of callbacks) fn({ event, id: handle, payload });
  };
  window.__VLMX_BRIDGE__ = {
    invoke: async (cmd, args) => {
      if (cmd === 'plugin:event|listen') {
        window.__listened.push(args.event);
        return next++;
      }
      if (cmd === 'page_painted') {
        window.__painted.push(document.querySelector('[data-testid="hud-text"]')?.textContent ?? null);
        return null;
      }
      throw `${cmd} is not available here`;
    },
    transformCallback: (fn) => {
      const handle = next++;
      callbacks.set(handle, fn);
      return handle;
    },
    unregisterCallback: (handle) => callbacks.delete(handle),
  };
}

describe('popover', () => {
  test('shows the state, the level and the controls, and is clean in both themes', async () => {
    for (const colorScheme of ['light', 'dark']) {
      const { page, context, problems } = await openPage(harness, '/index.html?view=popover&native=1', { viewport: popoverSize, colorScheme });
      await byTestId(page, 'pop-switch').waitFor();
      assert.equal(await byTestId(page, 'popover').getAttribute('aria-label'), 'Vellumix quick panel');
      assert.equal(await byTestId(page, 'pop-when-automatic').getAttribute('aria-pressed'), 'true');
      assert.equal(await byTestId(page, 'pop-when-off').count(), 0);
      assert.equal(await byTestId(page, 'pop-quality-eco').textContent(), 'Light');
      assert.equal(await byTestId(page, 'pop-quality-max').getAttribute('title'), 'Strong (very noisy rooms): For very noisy rooms. Uses more battery.');
      assert.equal(await byTestId(page, 'pop-mode-line').count(), 0);
      assert.deepEqual(await seriousViolations(page), [], colorScheme);
      await page.screenshot({ path: join(artefactsDir, `popover-${colorScheme}.png`) });
      assert.deepEqual(await problems(), []);
      await context.close();
    }
  });

  test('the native style has the margins the shell takes off, and the arrow', async () => {
    const geometry = async (query) => {
      const { page, context } = await openPage(harness, `/index.html?view=popover${query}`, { viewport: popoverSize });
      await byTestId(page, 'pop-switch').waitFor();
      const got = await page.evaluate(() => {
        const shell = getComputedStyle(document.querySelector('.popover-shell'));
        const arrow = getComputedStyle(document.querySelector('.pop-arrow'));
        const panel = getComputedStyle(document.querySelector('.popover-panel'));
        return [shell.paddingTop, shell.paddingRight, shell.paddingBottom, shell.paddingLeft, arrow.display, panel.borderTopLeftRadius];
      });
      await context.close();
      return got;
    };
    assert.deepEqual(await geometry('&native=1'), ['14px', '24px', '32px', '24px', 'block', '12px']);
    assert.deepEqual(await geometry(''), ['0px', '0px', '0px', '0px', 'none', '0px']);
  });

  test('an error beats a failure; dismissing it shows the failure', async () => {
    const { page, context } = await openPage(harness, '/index.html?view=popover', { viewport: popoverSize });
    await byTestId(page, 'pop-switch').waitFor();
    await force(page, 'engineFailure', 'The microphone stopped answering.');
    await force(page, 'commandFailure', 'set_processing_enabled', 'The governor is busy.');
    await byTestId(page, 'pop-switch').click();
    await byTestId(page, 'pop-error').waitFor();
    assert.match(await byTestId(page, 'pop-error').textContent(), /The governor is busy\./);
    assert.equal(await byTestId(page, 'pop-failure').count(), 0);
    await page.getByRole('button', { name: 'Dismiss error: The governor is busy.' }).click();
    await byTestId(page, 'pop-failure').waitFor();
    assert.match(await byTestId(page, 'pop-failure').textContent(), /The microphone stopped answering\./);
    await context.close();
  });

  test('the switch, the menu and Escape reach their commands', async () => {
    const { page, context } = await openPage(harness, '/index.html?view=popover', { viewport: popoverSize });
    await byTestId(page, 'pop-switch').waitFor();
    const wasOn = (await byTestId(page, 'pop-switch').getAttribute('aria-checked')) === 'true';
    await byTestId(page, 'pop-switch').click();
    await page.waitForFunction((want) => document.querySelector('[data-testid="pop-switch"]').getAttribute('aria-checked') === want, String(!wasOn));
    assert.deepEqual(await logged(page, 'set_processing_enabled'), [{ enabled: !wasOn }]);
    assert.equal(await byTestId(page, 'pop-menu').count(), 0);
    await byTestId(page, 'pop-more').click();
    assert.equal(await byTestId(page, 'pop-more').getAttribute('aria-expanded'), 'true');
    await byTestId(page, 'pop-setup').click();
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => window.__mock.log.some((r) => r.command === 'hide_popover'));
    assert.equal((await logged(page, 'open_setup_guide')).length, 1);
    await context.close();
  });

  test('the level follows the live status: a marker while running, Waiting without', async () => {
    const { page, context } = await openPage(harness, '/index.html?view=popover', { viewport: popoverSize });
    await byTestId(page, 'pop-switch').waitFor();
    // The simulated engine may be starting by itself already.
    await page.evaluate(() => window.__mock.startEngine().catch(() => {}));
    await byTestId(page, 'pop-marker').waitFor();
    assert.notEqual(await byTestId(page, 'pop-level-text').textContent(), 'Waiting');
    await page.evaluate(() => window.__mock.stopEngine());
    await page.waitForFunction(() => document.querySelector('[data-testid="pop-level-text"]').textContent === 'Waiting');
    assert.equal(await byTestId(page, 'pop-marker').count(), 0);
    assert.equal(await byTestId(page, 'pop-level').getAttribute('aria-valuenow'), '0');
    await context.close();
  });

  test('the arrow follows the anchor the shell sends', async () => {
    const { page, context } = await openPage(harness, '/index.html?view=popover&native=1', { viewport: popoverSize, init: fakeBridge });
    await page.waitForFunction(() => window.__listened.includes('popover-anchor'));
    await page.evaluate(() => window.__deliver('popover-anchor', 300.4));
    await page.waitForFunction(() => getComputedStyle(document.querySelector('.pop-arrow')).left === '300px');
    await context.close();
  });
});

describe('on-screen confirmation', () => {
  const pill = async (page) =>
    page.evaluate(() => {
      const el = document.querySelector('.hud-pill');
      return [el.textContent, getComputedStyle(el.querySelector('.hud-dot')).backgroundColor];
    });

  test('the address decides the first message', async () => {
    for (const [query, text, colour] of [
      ['on=0&warn=none', 'Noise removal off', 'rgb(140, 140, 148)'],
      ['on=1&warn=loud', 'Mic too loud', 'rgb(255, 69, 58)'],
      ['on=1&warn=none', 'Noise removal on', 'rgb(52, 199, 89)'],
    ]) {
      const { page, context, problems } = await openPage(harness, `/index.html?view=hud&${query}`, { viewport: { width: 280, height: 76 } });
      await byTestId(page, 'hud-text').waitFor();
      assert.deepEqual(await pill(page), [text, colour], query);
      assert.equal(await byTestId(page, 'hud').getAttribute('role'), 'status');
      if (query === 'on=1&warn=none') await page.screenshot({ path: join(artefactsDir, 'hud-pill.png') });
      assert.deepEqual(await problems(), []);
      await context.close();
    }
  });

  test('the page tells the shell once that its first frame, pill included, is drawn', async () => {
    const { page, context } = await openPage(harness, '/index.html?view=hud&on=1&warn=', { viewport: { width: 280, height: 76 }, init: fakeBridge });
    await page.waitForFunction(() => window.__painted.length > 0);
    await page.waitForTimeout(200);
    assert.deepEqual(await page.evaluate(() => window.__painted), ['Noise removal on']);
    await context.close();
  });

  test('every message from the shell builds a fresh pill', async () => {
    const { page, context } = await openPage(harness, '/index.html?view=hud&on=1&warn=', { viewport: { width: 280, height: 76 }, init: fakeBridge });
    await page.waitForFunction(() => window.__listened.includes('hud-show'));
    await page.evaluate(() => (document.querySelector('.hud-pill').dataset.old = '1'));
    await page.evaluate(() => window.__deliver('hud-show', { on: false, text: 'Mic too quiet', warn: 'quiet' }));
    await page.waitForFunction(() => document.querySelector('[data-testid="hud-text"]').textContent === 'Mic too quiet');
    assert.equal(await page.evaluate(() => document.querySelector('.hud-pill').dataset.old), undefined);
    await page.evaluate(() => (document.querySelector('.hud-pill').dataset.old = '1'));
    await page.evaluate(() => window.__deliver('hud-show', { on: false, text: '', warn: 'shouting' }));
    await page.waitForFunction(() => document.querySelector('[data-testid="hud-text"]').textContent === 'Noise removal off');
    assert.equal(await page.evaluate(() => document.querySelector('.hud-pill').dataset.old), undefined);
    await context.close();
  });
});
