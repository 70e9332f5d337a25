// The main window and the Home page in Chromium against the simulated backend:
// the hero in each state with its checklist, the sidebar keyboard, presets,
// the delay grade, accessibility, and screenshots for review.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { seriousViolations } from './axe.mjs';
import { artefactsDir, byTestId, openPage, startHarness } from './harness.mjs';

let harness;
before(async () => {
  harness = await startHarness();
  await mkdir(artefactsDir, { recursive: true });
});
after(async () => harness?.close());

async function home(options) {
  const opened = await openPage(harness, '/index.html', options);
  await byTestId(opened.page, 'page-home').waitFor();
  return opened;
}

const hero = (page, kind) => page.locator(`[data-testid="hero"][data-kind="${kind}"]`).waitFor();
const text = (page, id) => byTestId(page, id).innerText();
const mock = (page, fn, ...args) => page.evaluate(([f, a]) => window.__mock.force[f](...a), [fn, args]);

async function expandChecklist(page) {
  const toggle = byTestId(page, 'checklist-toggle');
  if ((await toggle.count()) > 0 && (await toggle.getAttribute('aria-expanded')) === 'false') await toggle.click();
}

async function checkRow(page, id) {
  const row = byTestId(page, `check-${id}`);
  return { state: await row.getAttribute('data-state'), text: await row.innerText() };
}

describe('home page states', () => {
  const states = [
    {
      name: 'clear',
      // The fold is opened so that the scan covers the advanced settings too.
      arrange: async (page) => {
        await page.locator('summary', { hasText: 'Advanced settings' }).click();
        await byTestId(page, 'adv-delay-toggle').click();
        await byTestId(page, 'more-modes-toggle').click();
      },
      kind: 'clear',
      title: 'You sound clear',
      check: async (page) => {
        await expandChecklist(page);
        const callapp = await checkRow(page, 'callapp');
        assert.equal(callapp.state, 'waiting');
        assert.match(callapp.text, /Waiting/);
      },
    },
    {
      name: 'waiting for a call',
      arrange: (page) => mock(page, 'governed', true),
      kind: 'wait',
      title: 'Waiting for your call',
      check: async (page) => {
        await expandChecklist(page);
        const callapp = await checkRow(page, 'callapp');
        assert.equal(callapp.state, 'waiting');
        assert.match(callapp.text, /It starts by itself when your call does\.\s*Waiting/);
      },
    },
    {
      name: 'muted',
      arrange: (page) => byTestId(page, 'master-mute').click(),
      kind: 'muted',
      title: 'You are muted',
      check: async (page) => {
        assert.equal(await text(page, 'muted-chip'), 'Muted');
        const mic = await checkRow(page, 'mic');
        assert.equal(mic.state, 'problem');
        assert.equal(await text(page, 'fix-mic'), 'Unmute');
        assert.equal(await text(page, 'checklist-title'), 'Something needs a look');
        assert.equal(await text(page, 'mute-announce'), 'Output muted');
      },
    },
    {
      name: 'error',
      arrange: (page) => mock(page, 'engineFailure', 'The microphone stopped sending sound.'),
      kind: 'error',
      title: 'Noise removal has stopped',
      check: async (page) => {
        assert.equal(await text(page, 'hero-sub'), 'The microphone stopped sending sound.');
        assert.equal(await byTestId(page, 'hero-retry').count(), 1);
        assert.match(await text(page, 'failure'), /^Engine failed:/);
      },
    },
    {
      name: 'failed start',
      arrange: async (page) => {
        await byTestId(page, 'proc-switch').click();
        await hero(page, 'off');
        await mock(page, 'nextStartFailure', 'Could not start the audio engine: the input device is busy');
        await byTestId(page, 'proc-switch').click();
      },
      kind: 'error',
      title: 'Noise removal has stopped',
      check: async (page) => {
        assert.equal(await text(page, 'hero-sub'), 'Could not start the audio engine: the input device is busy');
        await byTestId(page, 'hero-retry').click();
        await hero(page, 'clear');
        assert.match(await text(page, 'failure').catch(() => ''), /^$|Last failure/);
      },
    },
  ];

  for (const s of states) {
    test(`${s.name}: texts, test ids and no serious accessibility finding`, async () => {
      const { page, context, problems } = await home();
      await hero(page, 'clear');
      await s.arrange(page);
      await hero(page, s.kind);
      assert.equal(await text(page, 'hero-title'), s.title);
      await s.check(page);
      assert.deepEqual(await seriousViolations(page), []);
      assert.deepEqual(await problems(), []);
      await context.close();
    });
  }
});

describe('main window', () => {
  test('sidebar: roving tab stop, arrows wrap, no room entry, Diagnostics marks itself', async () => {
    const { page, context } = await home();
    assert.equal(await byTestId(page, 'nav-room').count(), 0);
    assert.match(await page.locator('.sidebar').innerText(), /6 sections\. Use the up and down arrow keys/);
    await byTestId(page, 'nav-home').focus();
    const focused = () => page.evaluate(() => document.activeElement?.getAttribute('data-testid'));
    const steps = [
      ['ArrowUp', 'nav-privacy'],
      ['ArrowDown', 'nav-home'],
      ['ArrowDown', 'nav-sound'],
      ['End', 'nav-privacy'],
      ['Home', 'nav-home'],
    ];
    for (const [key, want] of steps) {
      await page.keyboard.press(key);
      await page.waitForFunction((w) => document.activeElement?.getAttribute('data-testid') === w, want);
      assert.equal(await byTestId(page, want).getAttribute('tabindex'), '0');
      assert.equal(await byTestId(page, want).getAttribute('aria-current'), 'page');
    }
    assert.equal(await focused(), 'nav-home');
    assert.equal(await page.locator('.nav-item[tabindex="0"]').count(), 1);
    await byTestId(page, 'nav-diagnostics').click();
    assert.equal(await byTestId(page, 'nav-diagnostics').getAttribute('aria-current'), 'page');
    assert.equal(await byTestId(page, 'nav-help').getAttribute('aria-current'), null);
    assert.equal(await text(page, 'pagehead-title'), 'Help');
    assert.equal(await byTestId(page, 'page-home').isHidden(), true);
    await context.close();
  });

  test('choosing a section scrolls the content back to the top', async () => {
    const { page, context } = await home();
    await page.locator('summary', { hasText: 'Advanced settings' }).click();
    await page.evaluate(() => document.querySelector('.content').scrollTo(0, 600));
    assert.ok((await page.evaluate(() => document.querySelector('.content').scrollTop)) > 0);
    await byTestId(page, 'nav-diagnostics').click();
    await byTestId(page, 'nav-help').click();
    await page.waitForFunction(() => document.querySelector('.content').scrollTop === 0);
    await byTestId(page, 'nav-home').click();
    assert.equal(await byTestId(page, 'advanced').getAttribute('open'), '', 'pages keep their state while hidden');
    await context.close();
  });

  test('presets: a 65-character name is refused and a name in another case asks first', async () => {
    const { page, context } = await home();
    await page.locator('summary', { hasText: 'Advanced settings' }).click();
    await byTestId(page, 'preset-saveas').click();
    const field = byTestId(page, 'preset-name');
    await field.fill('x'.repeat(65));
    await byTestId(page, 'preset-save').click();
    assert.equal(await text(page, 'preset-name-error'), 'Use 64 characters or fewer.');
    await field.fill('   ');
    await byTestId(page, 'preset-save').click();
    assert.equal(await text(page, 'preset-name-error'), 'Enter a name for the preset.');
    await field.fill('podcast VOICE');
    assert.equal(await byTestId(page, 'preset-name-error').count(), 0);
    await byTestId(page, 'preset-save').click();
    assert.equal(
      await text(page, 'preset-confirm').then((t) => t.split('\n')[0]),
      'A preset named "Podcast voice" already exists. Replace it with the current settings?',
    );
    await page.locator('[data-testid="preset-confirm"] [data-testid="confirm-yes"]').click();
    await page.waitForFunction(() => document.querySelector('[data-testid="preset-message"]')?.textContent === 'Saved preset "podcast VOICE".');
    assert.equal(await byTestId(page, 'preset-select').inputValue(), 'podcast VOICE');
    const names = await byTestId(page, 'preset-select').locator('option').allInnerTexts();
    assert.deepEqual(names.filter((n) => /podcast/i.test(n)), ['podcast VOICE']);
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-testid')), 'preset-saveas');
    await context.close();
  });

  test('presets: typing into Save as replaces the chosen preset\'s name', async () => {
    const { page, context } = await home();
    await page.locator('summary', { hasText: 'Advanced settings' }).click();
    await byTestId(page, 'preset-select').selectOption('Noisy office');
    await byTestId(page, 'preset-saveas').click();
    const field = byTestId(page, 'preset-name');
    await page.waitForFunction(() => document.activeElement?.getAttribute('data-testid') === 'preset-name');
    assert.equal(await field.inputValue(), 'Noisy office');
    await page.keyboard.type('Natural');
    assert.equal(await field.inputValue(), 'Natural');
    await context.close();
  });

  test('delete asks in a dialog that Escape closes, giving the focus back', async () => {
    const { page, context } = await home();
    await page.locator('summary', { hasText: 'Advanced settings' }).click();
    await byTestId(page, 'preset-select').selectOption('Noisy office');
    await byTestId(page, 'preset-delete').click();
    const dialog = page.getByRole('alertdialog');
    assert.match(await dialog.innerText(), /Delete the preset "Noisy office"\? This cannot be undone\./);
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-testid')), 'confirm-no');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-testid')), 'confirm-no');
    await page.keyboard.press('Escape');
    assert.equal(await dialog.count(), 0);
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-testid')), 'preset-delete');
    await context.close();
  });

  test('the delay reads "Measured while it runs" when stopped and 120 ms is Noticeable', async () => {
    const { page, context } = await home();
    await page.locator('summary', { hasText: 'Advanced settings' }).click();
    await hero(page, 'clear');
    await page.evaluate(async () => {
      const s = (await window.__mock.getAppState()).settings;
      await window.__mock.updateSettings({ ...s, bufferFrames: 1661 });
    });
    await page.waitForFunction(() => document.querySelector('[data-testid="adv-delay"]')?.textContent === '120 ms, Noticeable');
    await byTestId(page, 'adv-delay-toggle').click();
    assert.equal(await byTestId(page, 'latency-row-input').count(), 1);
    await byTestId(page, 'adv-when-off').click();
    await hero(page, 'off');
    await page.waitForFunction(() => document.querySelector('[data-testid="adv-delay"]')?.textContent === 'Measured while it runs');
    assert.equal(await byTestId(page, 'latency-idle').count(), 1);
    await context.close();
  });

  test('screenshots of the Home page in light and dark themes', async () => {
    for (const theme of ['light', 'dark']) {
      const { page, context, problems } = await home({ colorScheme: theme });
      await hero(page, 'clear');
      await page.waitForTimeout(400);
      await page.screenshot({ path: join(artefactsDir, `home-${theme}.png`) });
      assert.deepEqual(await problems(), []);
      await context.close();
    }
  });
});
