import { describe, expect, test } from 'vitest';
import { addReading, freshProgress, troubleShown, type MicProgress } from '../../src/setup/micReadings';
import { meterReadout } from '../../src/setup/SetupMeter';
import { isVirtualDevice } from '../../src/setup/steps';
import { guideRows } from '../../src/appguide/guideTable';

const feed = (start: MicProgress, readings: [number, boolean][], t0 = 0) => {
  let p = start;
  let heardAt = -1;
  readings.forEach(([peakDb, speech], i) => {
    const r = addReading(p, { t: t0 + i * 50, peakDb, speech });
    if (r.justHeard) heardAt = i;
    p = r.next;
  });
  return { p, heardAt };
};

describe('microphone step readings', () => {
  test('six speech readings in a row at −55 dB or more mark the user heard, once', () => {
    const { p, heardAt } = feed(freshProgress(0), Array.from({ length: 8 }, () => [-55, true] as [number, boolean]));
    expect(heardAt).toBe(5);
    expect(p.heard).toBe(true);
  });

  test.each([
    ['a reading at −55.1 dB resets the count', [...Array(5).fill([-55, true]), [-55.1, true], ...Array(5).fill([-55, true])]],
    ['five with speech then one without never count', [...Array(5).fill([-55, true]), [-40, false], ...Array(5).fill([-55, true])]],
  ] as [string, [number, boolean][]][])('%s', (_, readings) => {
    expect(feed(freshProgress(0), readings).p.heard).toBe(false);
  });

  test('the tips show after exactly 5000 ms below −55 dB, and a loud reading clears the silence', () => {
    const { p } = feed(freshProgress(0), [[-55.1, false]], 1000);
    expect(p.silenceStart).toBe(0);
    expect(troubleShown(p, 4999)).toBe(false);
    expect(troubleShown(p, 5000)).toBe(true);
    const loud = addReading(p, { t: 5000, peakDb: -55, speech: false }).next;
    expect(loud.silenceStart).toBeNull();
    expect(troubleShown(loud, 20000)).toBe(false);
    const again = addReading(loud, { t: 6000, peakDb: -70, speech: false }).next;
    expect(again.silenceStart).toBe(6000);
  });

  test.each([
    [-3, 'loud'],
    [-24, 'good'],
    [-24.1, 'quiet'],
  ])('a speech level of %d dB reads %s', (level, verdict) => {
    let p = freshProgress(0);
    for (let i = 0; i < 20; i += 1) p = addReading(p, { t: i * 50, peakDb: i % 2 ? level : level - 10, speech: true }).next;
    expect(p.verdict).toBe(verdict);
  });

  test('three separate clipping readings within 3 s read loud whatever the level', () => {
    let p = freshProgress(0);
    for (let i = 0; i < 40; i += 1) {
      const clip = i === 5 || i === 15 || i === 25;
      p = addReading(p, { t: i * 50, peakDb: clip ? -0.5 : i % 2 ? -30 : -40, speech: true }).next;
    }
    expect(p.verdict).toBe('loud');
  });

  test('a reading without a verdict keeps the one shown', () => {
    let p = freshProgress(0);
    for (let i = 0; i < 20; i += 1) p = addReading(p, { t: i * 50, peakDb: i % 2 ? -10 : -20, speech: true }).next;
    expect(p.verdict).toBe('good');
    p = addReading(p, { t: 10000, peakDb: -90, speech: false }).next;
    expect(p.verdict).toBe('good');
  });
});

describe('setup guide rules', () => {
  test.each([
    [{ id: 'coreaudio:com.vellumix.spk', name: 'Speaker' }, true],
    [{ id: 'x', name: 'BlackHole 2ch' }, true],
    [{ id: 'x', name: 'CABLE Input (VB-Audio Virtual Cable)' }, true],
    [{ id: 'pulseaudio:vellumix', name: 'Vellumix Output' }, true],
    [{ id: 'x', name: 'Cablestation Speakers' }, false],
    [{ id: 'pulseaudio:phones', name: 'Headphones' }, false],
  ])('%o is virtual: %s', (device, virtual) => {
    expect(isVirtualDevice(device)).toBe(virtual);
  });

  test('the meter reads out missing and very low values in words', () => {
    expect(meterReadout(null)).toBe('no reading yet');
    expect(meterReadout(-60)).toBe('below -60 dB');
    expect(meterReadout(-12.4)).toBe('−12 dB');
  });

  test('the last tab and the list of apps depend on the platform', () => {
    expect(guideRows('macos').at(-1)!.path).toEqual(['System Settings', 'Sound', 'Input']);
    expect(guideRows('windows').at(-1)!.path).toEqual(['Settings', 'System', 'Sound', 'Input']);
    expect(guideRows('linux').at(-1)!.path).toEqual(['Settings', 'Sound', 'Input']);
    expect(guideRows('linux').map((r) => r.id)).toEqual(['zoom', 'meet', 'teams', 'slack', 'discord', 'system']);
    expect(guideRows('macos').map((r) => r.id)).toContain('facetime');
  });
});
