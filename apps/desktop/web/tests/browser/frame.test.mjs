// The page frame in Chromium against the simulated backend: every root boots
// cleanly under the policy, the theme follows across windows, and a broken
// bridge at boot gives the last-resort screen.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { byTestId, openPage, startHarness } from './harness.mjs';

let harness;
before(async () => (harness = await startHarness()));
after(async () => harness?.close());

describe('page frame', () => {
  const roots = [
    { path: '/index.html', root: 'main-window', marker: null },
    { path: '/index.html?view=popover', root: 'popover', marker: 'popover' },
    { path: '/index.html?view=hud&on=1&warn=none', root: 'hud', marker: 'hud' },
  ];
  for (const { path, root, marker } of roots) {
    test(`${path} boots with no console error and no policy violation`, async () => {
      const { page, context, problems } = await openPage(harness, path);
      await byTestId(page, root).waitFor();
      assert.equal(await page.locator('#app').getAttribute('data-mounted'), '1');
      if (marker) assert.ok(await page.evaluate((m) => document.documentElement.classList.contains(m), marker));
      await page.waitForTimeout(300);
      assert.deepEqual(await problems(), []);
      await context.close();
    });
  }

  test('the HUD starts no store and the popover never asks for the self-test', async () => {
    const hud = await openPage(harness, '/index.html?view=hud&on=0&warn=none');
    await byTestId(hud.page, 'hud').waitFor();
    await hud.page.waitForTimeout(200);
    assert.deepEqual(await hud.page.evaluate(() => window.__mock.log.map((r) => r.command)), []);
    await hud.context.close();
    const pop = await openPage(harness, '/index.html?view=popover');
    await pop.page.waitForFunction(() => window.__mock.log.some((r) => r.command === 'get_app_state'));
    assert.ok(!(await pop.page.evaluate(() => window.__mock.log.some((r) => r.command === 'selftest_enabled'))));
    await pop.context.close();
  });

  test('the main window gets the overlaid title bar only when asked in a browser', async () => {
    for (const [query, want] of [['', false], ['?overlay=1', true]]) {
      const { page, context } = await openPage(harness, `/index.html${query}`);
      await byTestId(page, 'main-window').waitFor();
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains('chrome-overlay')), want, query);
      await context.close();
    }
  });

  test('the theme is stored, unknown values mean system, and other windows follow', async () => {
    const context = await harness.browser.newContext();
    const a = await openPage(harness, '/index.html', { context });
    const b = await openPage(harness, '/index.html?view=popover', { context });
    await byTestId(b.page, 'popover').waitFor();
    await a.page.evaluate(() => localStorage.setItem('vlmx-theme', 'dark'));
    await b.page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    await a.page.evaluate(() => localStorage.setItem('vlmx-theme', 'purple'));
    await b.page.waitForFunction(() => !document.documentElement.hasAttribute('data-theme'));
    await b.page.reload();
    await byTestId(b.page, 'popover').waitFor();
    assert.equal(await b.page.evaluate(() => document.documentElement.getAttribute('data-theme')), null);
    await context.close();
  });

  test('a first run opens the setup guide over an inert window, and skipping it is remembered', async () => {
    const { page, context } = await openPage(harness, '/index.html?firstrun=1');
    await byTestId(page, 'setup-kicker').waitFor();
    assert.equal(await page.locator('.window-body').getAttribute('inert'), '');
    await page.keyboard.press('Escape');
    await byTestId(page, 'setup-kicker').waitFor({ state: 'detached' });
    assert.equal(await page.locator('.window-body').getAttribute('inert'), null);
    await page.waitForFunction(() => window.__mock.requests('set_app_prefs').some((a) => a.patch.setupCompleted === true));
    await context.close();
  });

  test('a start-up without an application state fails with its error, and Try again recovers', async () => {
    const { page, context } = await openPage(harness, '/index.html', {
      init: () => {
        let mock;
        Object.defineProperty(window, '__mock', {
          configurable: true,
          get: () => mock,
          set: (m) => {
            mock = m;
            m.force.commandFailure('get_app_state', 'The app did not answer.');
            // No processing start of its own: its application state would
            // end the start-up without Try again.
            m.force.governed(true);
          },
        });
      },
    });
    await byTestId(page, 'startup-retry').waitFor();
    assert.equal(await byTestId(page, 'startup-notice').locator('span').first().innerText(), 'Vellumix could not start: The app did not answer.');
    assert.equal(await byTestId(page, 'error-alert').count(), 0);
    await page.evaluate(() => window.__mock.force.commandFailure('get_app_state', null));
    await byTestId(page, 'startup-retry').click();
    await byTestId(page, 'page-home').waitFor();
    await context.close();
  });

  test('a bridge that cannot be used at boot shows the last-resort screen', async () => {
    const { page, context } = await openPage(harness, '/index.html', {
      init: () => {
        window.__VLMX_BRIDGE__ = {};
      },
    });
    const fatal = byTestId(page, 'fatal');
    await fatal.waitFor();
    assert.equal(await fatal.getAttribute('role'), 'alert');
    const text = await fatal.innerText();
    assert.match(text, /Vellumix could not show its window\./);
    assert.match(text, /The connection to Vellumix is not usable\./);
    assert.equal(await page.getByRole('button', { name: 'Restart Vellumix' }).count(), 1);
    await context.close();
  });

  test('an error after mounting leaves the page as it is', async () => {
    const { page, context } = await openPage(harness, '/index.html');
    await byTestId(page, 'page-home').waitFor();
    await page.evaluate(() => setTimeout(() => {
      throw new Error('late failure');
    }));
    await page.waitForTimeout(100);
    assert.equal(await byTestId(page, 'fatal').count(), 0);
    assert.equal(await byTestId(page, 'page-home').count(), 1);
    await context.close();
  });

  test('the policy is sent with the page and enforced', async () => {
    const { page, context } = await openPage(harness, '/index.html');
    const response = await page.reload();
    assert.match(response.headers()['content-security-policy'], /script-src 'self';/);
    await byTestId(page, 'main-window').waitFor();
    const ran = await page.evaluate(async () => {
      window.__inlineRan = false;
      const s = document.createElement('script');
      s.textContent = 'window.__inlineRan = true';
      document.body.append(s);
      await new Promise((r) => setTimeout(r, 50));
      return window.__inlineRan;
    });
    assert.equal(ran, false);
    assert.ok((await page.evaluate(() => window.__violations)).some((v) => v.startsWith('script-src')));
    await context.close();
  });
});
