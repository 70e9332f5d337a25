// The Room page in Chromium, in a build with rooms switched on, against the
// simulated backend: hosting (code, invite link, QR code, members arriving,
// the quality badges), joining one of the simulated rooms, a wrong code, and
// screenshots for review. The product build hides the page.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { seriousViolations } from './axe.mjs';
import { artefactsDir, byTestId, openPage, startHarness, startSwitchedHarness } from './harness.mjs';

let harness;
let product;
before(async () => {
  harness = await startSwitchedHarness('VITE_ROOM_AVAILABLE', 'dist-rooms');
  product = await startHarness();
  await mkdir(artefactsDir, { recursive: true });
});
after(async () => {
  await harness?.close();
  await product?.close();
});

const text = (page, id) => byTestId(page, id).innerText();

async function roomPage(h = harness, options = {}) {
  const opened = await openPage(h, '/index.html', { viewport: { width: 1100, height: 1600 }, ...options });
  await byTestId(opened.page, 'page-home').waitFor();
  await byTestId(opened.page, 'nav-room').click();
  await byTestId(opened.page, 'room-view').waitFor();
  return opened;
}

describe('room page', () => {
  test('the product build has no Room entry', async () => {
    const { page, context } = await openPage(product, '/index.html');
    await byTestId(page, 'page-home').waitFor();
    assert.equal(await byTestId(page, 'nav-room').count(), 0);
    await context.close();
  });

  test('hosting shows the code, the invite and its QR code, and the members as they join', async () => {
    const { page, context, problems } = await roomPage(harness, { init: () => Object.defineProperty(navigator, 'clipboard', { value: { writeText: async (t) => void (window.__copied = t) } }) });
    try {
      await byTestId(page, 'host-name').fill('Design\u0007 review');
      assert.equal(await byTestId(page, 'host-name').inputValue(), 'Design review');
      await byTestId(page, 'room-mode-speakerTiles').click();
      assert.match(await text(page, 'room-setup-host'), /Vellumix Speaker/);
      await byTestId(page, 'host-start').click();
      await byTestId(page, 'room-host').waitFor();
      assert.equal(await text(page, 'room-state'), 'Starting');
      await page.waitForFunction(() => document.querySelector('[data-testid="room-state"]')?.textContent === 'Connected');
      assert.match(await page.locator('#room-host-title').innerText(), /Room: Design review/);
      assert.equal(await text(page, 'room-code'), 'M3KP-7TWA');
      assert.equal(await byTestId(page, 'room-code').getAttribute('aria-label'), 'Room code: M 3 K P 7 T W A');
      assert.equal(await text(page, 'room-address'), 'Host address 192.168.1.20:47600');
      assert.equal(await byTestId(page, 'room-qr').getAttribute('aria-label'), 'QR code of the room invite. Scan it on the other laptop to join.');
      assert.equal(await text(page, 'room-empty'), 'Nobody has joined yet. Share the code or the QR code.');

      await byTestId(page, 'room-copy-link').click();
      await page.waitForFunction(() => document.querySelector('[data-testid="room-copied"]')?.textContent === 'Invite link copied');
      assert.match(await page.evaluate(() => window.__copied), /^vlmxroom:\/\/join\?code=M3KP7TWA&host=192\.168\.1\.20%3A47600/);

      await byTestId(page, 'member-2').waitFor({ timeout: 5000 });
      assert.match(await page.locator('h3', { hasText: 'Members (' }).innerText(), /Members \(2\)/);
      // The link grades: one member's link is made poor, the other stays good.
      await page.evaluate(() => window.__mock.room.force.link(2, 6, 4));
      await page.waitForFunction(() => document.querySelector('[data-testid="member-2"] [data-testid="member-status"]')?.textContent === 'Degraded');
      assert.equal(await byTestId(page, 'member-1').locator('[data-testid="member-status"]').innerText(), 'Connected');
      assert.match(await byTestId(page, 'member-2').locator('[data-testid="member-numbers"]').innerText(), /loss 6\.0 %, jitter 4 ms/);
      assert.match(await text(page, 'room-net'), /^Network: sending \d+ kbit\/s, receiving \d+ kbit\/s, loss 6\.0 %, jitter \d+ ms, 0 packets dropped\.$/);
      assert.match(await text(page, 'room-playback'), /^Playback: room voices removed \d+ dB · delay 42 ms · ducking (on|off) · no speaker chosen/);
      assert.deepEqual(await seriousViolations(page), []);
      await page.screenshot({ path: join(artefactsDir, 'room-host.png'), fullPage: true });

      // Removing a member asks first; closing with members connected asks too.
      await byTestId(page, 'kick-2').click();
      await byTestId(page, 'kick-confirm').locator('[data-testid="confirm-yes"]').click();
      await page.waitForFunction(() => !document.querySelector('[data-testid="member-2"]'));
      await byTestId(page, 'room-close').click();
      await byTestId(page, 'close-confirm').locator('[data-testid="confirm-yes"]').click();
      await byTestId(page, 'room-host-card').waitFor();
      assert.deepEqual(await problems(), []);
    } finally {
      await context.close();
    }
  });

  test('a host alone closes the room without being asked', async () => {
    const { page, context, problems } = await roomPage();
    try {
      await byTestId(page, 'host-start').click();
      await page.waitForFunction(() => document.querySelector('[data-testid="room-state"]')?.textContent === 'Connected');
      assert.match(await page.locator('h3', { hasText: 'Members (' }).innerText(), /Members \(0\)/);
      await byTestId(page, 'room-close').click();
      await byTestId(page, 'room-host-card').waitFor();
      assert.equal(await byTestId(page, 'close-confirm').count(), 0);
      // The focus moves to the first heading of the view that replaced the panel.
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'rv-title');
      assert.deepEqual(await problems(), []);
    } finally {
      await context.close();
    }
  });

  test('joining: the rooms found, a typed code, the member view and a wrong code', async () => {
    const { page, context, problems } = await roomPage();
    try {
      await byTestId(page, 'found-5a1e0001').waitFor({ timeout: 5000 });
      assert.match(await byTestId(page, 'found-5a1e0002').innerText(), /Simulated team room\s*Speaker tiles · 4 members · 127\.0\.0\.1:47602/);
      await byTestId(page, 'found-5a1e0001').click();
      assert.equal(await byTestId(page, 'found-5a1e0001').getAttribute('aria-pressed'), 'true');
      assert.equal(await text(page, 'join-picked'), 'Chosen: the room at 127.0.0.1:47601. Now type its code.');

      // Mistakes are caught before anything is sent.
      await byTestId(page, 'join-code').fill('H4RT-9BN');
      await byTestId(page, 'join-submit').click();
      assert.match(await text(page, 'join-problem'), /^That does not look like a room code/);
      await byTestId(page, 'join-code').fill('vlmxroom://join?code=BAD&host=127.0.0.1%3A47601');
      assert.equal(await text(page, 'join-link-host'), 'The link names the host 127.0.0.1:47601.');
      assert.equal(await byTestId(page, 'join-address').isDisabled(), true);
      await byTestId(page, 'join-submit').click();
      assert.equal(await text(page, 'join-problem'), 'That invite link has no valid room code.');
      await byTestId(page, 'join-code').fill('h4rt 9bnw');
      await byTestId(page, 'join-address').fill('203.0.113.7:47600');
      await byTestId(page, 'join-submit').click();
      assert.equal(await text(page, 'join-problem'), 'The host address must look like 192.168.1.20:47600 and be on your local network.');

      // A wrong code for the chosen room comes back as the room problem.
      await byTestId(page, 'found-5a1e0001').click();
      await byTestId(page, 'join-code').fill('K7QX-2MZD');
      await byTestId(page, 'join-submit').click();
      await page.waitForFunction(() => document.querySelector('[data-testid="join-problem"]')?.textContent === 'Wrong code, or this is not the room you meant.');
      assert.equal(await page.evaluate(() => window.__mock.requests('room_leave').length), 1);

      await byTestId(page, 'join-code').fill('h4rt 9bnw');
      await byTestId(page, 'join-submit').click();
      await byTestId(page, 'room-member').waitFor();
      await page.waitForFunction(() => document.querySelector('[data-testid="room-state"]')?.textContent === 'Connected');
      assert.equal(await page.locator('#room-member-title').innerText(), 'Room: Simulated boardroom');
      assert.equal(await text(page, 'room-host-name'), 'Host of the boardroom (127.0.0.1:47601)');
      assert.equal(await text(page, 'room-mode-name'), 'Single audio');
      assert.match(await text(page, 'room-link'), /^Good: loss \d\.\d %, jitter \d+ ms, round trip \d+ ms$/);
      await page.evaluate(() => window.__mock.room.force.rawMic(true));
      await byTestId(page, 'room-rawmic').waitFor();
      assert.deepEqual(await seriousViolations(page), []);
      await page.screenshot({ path: join(artefactsDir, 'room-member.png'), fullPage: true });
      const settings = await page.evaluate(async () => (await window.__mock.getAppState()).settings.room);
      assert.equal(settings.lastHostAddress, '127.0.0.1:47601');
      await byTestId(page, 'room-leave').click();
      await byTestId(page, 'room-join-card').waitFor();
      assert.deepEqual(await problems(), []);
    } finally {
      await context.close();
    }
  });

  test('the start view in the dark theme', async () => {
    const { page, context, problems } = await roomPage(harness, { colorScheme: 'dark' });
    await byTestId(page, 'join-none').or(byTestId(page, 'found-5a1e0001')).first().waitFor({ timeout: 5000 });
    assert.deepEqual(await seriousViolations(page), []);
    await page.screenshot({ path: join(artefactsDir, 'room-start-dark.png'), fullPage: true });
    assert.deepEqual(await problems(), []);
    await context.close();
  });
});
