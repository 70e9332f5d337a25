// The Recording page in Chromium against the simulated backend: the record
// toggle and clock, the saved takes with their counts and deletion, the last
// recording with dropped samples, and a screenshot for review.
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

async function recordingPage() {
  const opened = await openPage(harness, '/index.html');
  await byTestId(opened.page, 'page-home').waitFor();
  await byTestId(opened.page, 'nav-recording').click();
  await byTestId(opened.page, 'record-toggle').waitFor();
  return opened;
}

const text = (page, id) => byTestId(page, id).innerText();
const engineRunning = (page) => page.waitForFunction(async () => (await window.__mock.getAppState()).engine === 'running');

describe('recording page', () => {
  test('records a take, lists it and shows the last recording', async () => {
    const { page, context, problems } = await recordingPage();
    try {
      await engineRunning(page);
      assert.equal(await text(page, 'rec-privacy'), 'Recordings stay on this computer. Nothing is uploaded.');
      assert.equal(await text(page, 'rec-saved-count'), '1 take');
      const take = byTestId(page, 'rec-take');
      assert.equal(await take.getAttribute('data-take'), '20260412-093015');
      assert.match(await take.innerText(), /2026-04-12 09:30:15 · 2 files · 2\.2 MB/);

      await byTestId(page, 'tracks-processed').check();
      await page.evaluate(() => window.__mock.force.droppedSamples(12345));
      await byTestId(page, 'record-toggle').click();
      await byTestId(page, 'rec-indicator').waitFor();
      assert.match(await text(page, 'rec-indicator'), /^● Recording 00:0\d$/);
      assert.equal(await text(page, 'record-toggle'), 'Stop recording');
      assert.ok(await byTestId(page, 'tracks-both').isDisabled(), 'the tracks are locked while recording');
      assert.ok(await byTestId(page, 'rec-take-delete').first().isDisabled(), 'no deletion while recording');
      await page.waitForFunction(() => /00:0[1-9]/.test(document.querySelector('[data-testid="rec-indicator"]').textContent));
      await page.screenshot({ path: join(artefactsDir, 'recording-running.png'), fullPage: true });

      await byTestId(page, 'record-toggle').click();
      await byTestId(page, 'rec-result').waitFor();
      assert.equal(await byTestId(page, 'rec-indicator').count(), 0);
      assert.match(await text(page, 'rec-result'), /Saved 1 file · 00:0\d/);
      assert.match(await text(page, 'rec-dropped'), /^12,345 samples were dropped, so the recording has small gaps\./);
      await page.waitForFunction(() => document.querySelector('[data-testid="rec-saved-count"]').textContent === '2 takes');
      assert.match(await byTestId(page, 'rec-take').first().innerText(), / · 1 file · /);
      await page.screenshot({ path: join(artefactsDir, 'recording-saved.png'), fullPage: true });
      assert.deepEqual(await seriousViolations(page), []);
    } finally {
      assert.deepEqual(await problems(), []);
      await context.close();
    }
  });

  test('a deletion asks first; cancelling keeps the take', async () => {
    const { page, context, problems } = await recordingPage();
    try {
      await byTestId(page, 'rec-take-delete').click();
      const dialog = byTestId(page, 'rec-delete-confirm');
      await dialog.waitFor();
      assert.match(await dialog.innerText(), /Delete this recording\?[\s\S]*This cannot be undone\.[\s\S]*20260412-093015/);
      await dialog.getByText('Cancel').click();
      assert.equal(await dialog.count(), 0);
      assert.equal(await text(page, 'rec-saved-count'), '1 take');

      await byTestId(page, 'rec-take-delete').click();
      await byTestId(page, 'confirm-yes').click();
      await byTestId(page, 'rec-saved-empty').waitFor();
      assert.equal(await text(page, 'rec-saved-empty'), 'No saved recordings yet.');
      assert.equal(await text(page, 'rec-saved-count'), '0 takes');
      assert.deepEqual(await page.evaluate(() => window.__mock.requests('delete_recording')), [{ id: '20260412-093015' }]);
    } finally {
      assert.deepEqual(await problems(), []);
      await context.close();
    }
  });

  test('without running processing the Record button waits', async () => {
    const { page, context, problems } = await recordingPage();
    try {
      await engineRunning(page);
      await page.evaluate(() => window.__mock.stopEngine());
      await page.waitForFunction(() => document.querySelector('[data-testid="record-toggle"]').disabled);
      assert.match(await text(page, 'page-recording'), /Turn on noise removal to record\./);
    } finally {
      assert.deepEqual(await problems(), []);
      await context.close();
    }
  });
});
