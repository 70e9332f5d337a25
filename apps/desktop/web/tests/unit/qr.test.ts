import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, describe, expect, test } from 'vitest';
import { encodeQr, penalty, qrSvg, QrTooLongError } from '../../src/room/qr';

const textOf = (n: number) => `vlmxroom://join?code=H4RT9BNW&host=192.168.1.20%3A47600&rid=`.padEnd(n, 'x').slice(0, n);

const has = (tool: string) => {
  try {
    execFileSync('which', [tool], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
};
const rasteriser = has('rsvg-convert') ? 'rsvg-convert' : has('convert') ? 'convert' : null;
const decoder = has('zbarimg');
const missing = [rasteriser ? null : 'rsvg-convert (librsvg2-bin) or convert (ImageMagick)', decoder ? null : 'zbarimg (zbar-tools)'].filter(Boolean);
if (missing.length > 0) console.warn(`skipping the QR decode check: ${missing.join(' and ')} not installed`);

const dir = mkdtempSync(join(tmpdir(), 'vlmx-qr-'));
afterAll(() => rmSync(dir, { recursive: true, force: true }));

function decode(svg: string, name: string): string {
  const svgPath = join(dir, `${name}.svg`);
  const pngPath = join(dir, `${name}.png`);
  writeFileSync(svgPath, svg);
  if (rasteriser === 'rsvg-convert') execFileSync('rsvg-convert', ['-o', pngPath, svgPath]);
  else execFileSync('convert', [svgPath, pngPath], { stdio: 'ignore' });
  // Binary output: the scanner would otherwise guess a character set.
  const raw = execFileSync('zbarimg', ['--quiet', '--raw', '-Sbinary', pngPath], { stdio: ['ignore', 'pipe', 'ignore'] });
  return new TextDecoder().decode(raw);
}

describe.skipIf(missing.length > 0)('a scanner reads back', () => {
  test.each([1, 17, 100, 213])('%i bytes', (n) => {
    const text = textOf(n);
    expect(decode(qrSvg(text, { sizePx: 8 * 61 }), `t${n}`)).toBe(text);
  });
  test('text with characters outside ASCII', () => {
    const text = 'vlmxroom://join?name=Café';
    expect(decode(qrSvg(text, { sizePx: 400 }), 'utf8')).toBe(text);
  });
});

test.each([
  [1, 1],
  [14, 1],
  [15, 2],
  [122, 7],
  [123, 8],
  [180, 9],
  [181, 10],
  [213, 10],
])('%i bytes take version %i', (n, version) => {
  const qr = encodeQr(textOf(n));
  expect(qr.version).toBe(version);
  expect(qr.size).toBe(version * 4 + 17);
});

test('214 bytes are refused with the byte count', () => {
  expect(() => encodeQr('x'.repeat(214))).toThrow(QrTooLongError);
  expect(() => encodeQr('x'.repeat(214))).toThrow('The text is too long for a QR code here (214 bytes, at most 213)');
  // Bytes, not characters, count.
  expect(() => encodeQr('é'.repeat(107))).toThrow('(214 bytes, at most 213)');
});

test.each([1, 40, 213])('the chosen mask is the first with the lowest penalty (%i bytes)', (n) => {
  const text = textOf(n);
  const scores = [0, 1, 2, 3, 4, 5, 6, 7].map((mask) => penalty(encodeQr(text, mask).modules));
  const best = encodeQr(text);
  expect(best.mask).toBe(scores.indexOf(Math.min(...scores)));
  expect(penalty(best.modules)).toBe(Math.min(...scores));
});

test('the drawing escapes its label, has a floor on its size and one path', () => {
  const svg = qrSvg('A', { label: 'a <b> & "c"', sizePx: 5 });
  expect(svg).toContain('<title>a &lt;b&gt; &amp; &quot;c&quot;</title>');
  expect(svg).toContain('width="21" height="21"');
  expect(svg).toContain('shape-rendering="crispEdges"');
  expect(svg.match(/<path /g)).toHaveLength(1);
  expect(qrSvg('A')).toContain('viewBox="0 0 29 29" '); // 21 modules and 4 on each side
});
