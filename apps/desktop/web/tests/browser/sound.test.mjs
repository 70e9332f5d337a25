// The Sound effects page against the simulated backend: the warmth mapping,
// the background buttons with their mode changes, the studio switch, custom
// layers, the layer limit and a layer the engine left out.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { after, before, describe, test } from 'node:test';
import { artefactsDir, byTestId, startHarness } from './harness.mjs';
import { force, openSection, recordSaid, reviewPage, said, settled } from './pages.mjs';

let harness;
before(async () => {
  harness = await startHarness();
  await mkdir(artefactsDir, { recursive: true });
});
after(async () => harness?.close());

const setRange = (page, id, value) =>
  byTestId(page, id).evaluate((el, v) => {
    el.value = String(v);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  }, value);


describe('sound effects page', () => {
  test('the warmth slider sets the low and high gains in half-decibel steps', async () => {
    const { page, context } = await openSection(harness, 'sound');
    await byTestId(page, 'studio-switch').click();
    await settled(page, (s) => assert.equal(s.mode, 'voiceStudio'));
    for (const [position, low, high] of [[100, 3, 6], [50, 1.5, 3], [0, 0, 0]]) {
      await setRange(page, 'tone-range', position);
      await settled(page, (s) => assert.deepEqual([s.voice.eq.lowGainDb, s.voice.eq.highGainDb], [low, high]));
    }
    await context.close();
  });

  test('the studio switch picks the matching mode, else custom', async () => {
    const { page, context } = await openSection(harness, 'sound');
    assert.equal(await byTestId(page, 'tone-range').isDisabled(), true);
    await byTestId(page, 'studio-switch').click();
    await settled(page, (s) => assert.equal(s.mode, 'voiceStudio'));
    await byTestId(page, 'studio-switch').click();
    await settled(page, (s) => assert.equal(s.mode, 'cleanVoice'));
    await byTestId(page, 'sound-pink').click();
    await settled(page, (s) => assert.equal(s.mode, 'noiseReplacement'));
    await byTestId(page, 'studio-switch').click();
    await settled(page, (s) => {
      assert.equal(s.mode, 'custom');
      assert.deepEqual(s.custom, { noiseSuppression: true, voiceEnhancement: true, background: true });
    });
    await context.close();
  });

  test('Soft hiss adds one pink layer at -45 dB and None takes it away again', async () => {
    const { page, context } = await openSection(harness, 'sound');
    assert.equal(await byTestId(page, 'sound-none').getAttribute('aria-pressed'), 'true');
    assert.equal(await byTestId(page, 'sound-volume').isDisabled(), true);
    await recordSaid(page);
    await byTestId(page, 'sound-pink').click();
    await settled(page, (s) => {
      assert.deepEqual(s.layers, [{ source: { kind: 'noise', color: 'pink' }, volumeDb: -45, muted: false }]);
      assert.equal(s.mode, 'noiseReplacement');
    });
    // The switch of mode is shown and said, not made silently.
    assert.equal(await byTestId(page, 'sound-mode-switched').innerText(), 'Mode: Noise replacement');
    await said(page, 'Background sound on. Mode: Noise replacement');
    assert.equal(await byTestId(page, 'sound-pink').getAttribute('aria-pressed'), 'true');
    assert.equal(await byTestId(page, 'sound-volume').inputValue(), '30');
    await setRange(page, 'sound-volume', 100);
    await settled(page, (s) => assert.equal(s.layers[0].volumeDb, -10));
    await byTestId(page, 'sound-brown').click();
    await settled(page, (s) => assert.equal(s.layers[0].source.color, 'brown'));
    assert.equal(await byTestId(page, 'sound-mode-switched').count(), 0, 'a change of colour keeps the mode');
    await byTestId(page, 'sound-none').click();
    await settled(page, (s) => {
      assert.deepEqual(s.layers, []);
      assert.equal(s.mode, 'cleanVoice');
    });
    await context.close();
  });

  test('from the original mode a colour switches to noise addition', async () => {
    const { page, context } = await openSection(harness, 'sound');
    await page.evaluate(async () => {
      const s = (await window.__mock.getAppState()).settings;
      await window.__mock.updateSettings({ ...s, mode: 'original' });
      window.__mock.force.trayMute(false);
    });
    await page.waitForFunction(() => document.querySelector('[data-testid="studio-switch"]')?.getAttribute('aria-pressed') === 'false');
    await byTestId(page, 'sound-pink').click();
    await settled(page, (s) => assert.equal(s.mode, 'noiseAddition'));
    await context.close();
  });

  test('two layers are custom: the fold opens, and eight layers disable every add button', async () => {
    const { page, context } = await openSection(harness, 'sound');
    await byTestId(page, 'sound-white').click();
    await page.locator('summary', { hasText: 'Advanced background settings' }).click();
    await byTestId(page, 'add-pink').click();
    await byTestId(page, 'sound-custom').waitFor();
    assert.equal(await byTestId(page, 'sound-volume').count(), 0);
    assert.equal(await byTestId(page, 'advanced-background').getAttribute('open'), '');
    for (let i = 2; i < 8; i += 1) await byTestId(page, 'add-brown').click();
    assert.equal(await byTestId(page, 'layer-count').innerText(), '8 / 8');
    for (const id of ['add-white', 'add-pink', 'add-brown', 'import-file']) assert.equal(await byTestId(page, id).isDisabled(), true, id);
    await byTestId(page, 'layer').first().getByRole('button', { name: 'Remove White noise (layer 1)' }).click();
    assert.equal(await byTestId(page, 'layer-count').innerText(), '7 / 8');
    await context.close();
  });

  test('an imported file becomes a file layer', async () => {
    const { page, context } = await openSection(harness, 'sound');
    await page.evaluate(() => window.__mock.force.nextPickedFile('/home/me/rain.ogg'));
    await page.locator('summary', { hasText: 'Advanced background settings' }).click();
    await byTestId(page, 'import-file').click();
    await settled(page, (s) => assert.deepEqual(s.layers, [{ source: { kind: 'file', path: '/home/me/rain.ogg' }, volumeDb: -20, muted: false }]));
    assert.match(await byTestId(page, 'layer').innerText(), /rain\.ogg/);
    await byTestId(page, 'sound-custom').waitFor();
    await context.close();
  });

  test('a layer the running engine left out says why under it', async () => {
    const { page, context } = await openSection(harness, 'sound');
    const warning = 'Background layer 1 was left out: cannot open /home/me/rain.ogg: No such file or directory';
    await force(page, 'warnings', [warning]);
    await page.evaluate(() => window.__mock.force.nextPickedFile('/home/me/rain.ogg'));
    await page.locator('summary', { hasText: 'Advanced background settings' }).click();
    await byTestId(page, 'import-file').click();
    await page.evaluate(() => window.__mock.startEngine().catch(() => {}));
    assert.equal(await byTestId(page, 'layer-left-out').innerText(), warning);
    assert.equal(await byTestId(page, 'layer-left-out').count(), 1, 'under its own layer only');
    await context.close();
  });

  test('accessibility and screenshots', () =>
    reviewPage(harness, 'sound', 'sound', async (page) => {
      await byTestId(page, 'studio-switch').click();
      await byTestId(page, 'sound-pink').click();
      await page.locator('summary', { hasText: 'Advanced voice settings' }).click();
      await page.locator('summary', { hasText: 'Advanced background settings' }).click();
    }));
});
