// @vitest-environment happy-dom
import { h, render } from 'preact';
import { expect, test } from 'vitest';
import { RoomQr } from '../../src/room/RoomQr';

test('an invite too long for a QR code says so instead of drawing one', () => {
  const box = document.createElement('div');
  render(h(RoomQr, { text: `vlmxroom://join?code=H4RT9BNW&x=${'y'.repeat(214 - 32)}` }), box);
  expect(box.querySelector('[data-testid="room-qr"]')).toBeNull();
  expect(box.querySelector('[data-testid="room-qr-error"]')?.textContent).toBe('The invite is too long for a QR code. Copy the link instead.');
  render(h(RoomQr, { text: 'vlmxroom://join?code=H4RT9BNW' }), box);
  const svg = box.querySelector('[data-testid="room-qr"]')!;
  expect(svg.getAttribute('aria-label')).toBe('QR code of the room invite. Scan it on the other laptop to join.');
  expect(svg.getAttribute('width')).toBe('176');
  expect(svg.querySelector('title')?.textContent).toBe('QR code of the room invite. Scan it on the other laptop to join.');
});
