import { describe, expect, test } from 'vitest';
import type { LayerSettings } from '../../src/api/types';
import { backgroundChoice, chooseBackground, positionToVolume, tonePosition, volumeToPosition } from '../../src/sound/simpleControls';
import { defaultSettings } from '../../src/vocab/settings';

const noise = (color: 'white' | 'pink' | 'brown', volumeDb = -30): LayerSettings => ({ source: { kind: 'noise', color }, volumeDb, muted: false });
const file: LayerSettings = { source: { kind: 'file', path: '/tmp/rain.ogg' }, volumeDb: -20, muted: false };

describe('sound page simple controls', () => {
  test.each([
    [undefined, 30],
    [-45, 30],
    [-80, 0],
    [-10, 100],
    [0, 100],
  ])('volume %s dB sits at %d', (db, position) => expect(volumeToPosition(db)).toBe(position));

  test.each([
    [30, -45],
    [0, -60],
    [100, -10],
    [150, -10],
  ])('position %d is %d dB', (position, db) => expect(positionToVolume(position)).toBe(db));

  test.each([
    [[], 'none'],
    [[noise('brown')], 'brown'],
    [[file], null],
    [[noise('pink'), noise('white')], null],
  ] as [LayerSettings[], string | null][])('layers %j give the choice %s', (layers, choice) => expect(backgroundChoice(layers)).toBe(choice));

  test('the tone position follows the high gain, clamped', () => {
    const s = defaultSettings();
    s.voice.eq.highGainDb = 12;
    expect(tonePosition(s)).toBe(100);
    s.voice.eq.highGainDb = -3;
    expect(tonePosition(s)).toBe(0);
  });

  test('None keeps file layers, and the stage stays on while any layer is left', () => {
    const s = defaultSettings();
    s.layers = [noise('pink'), file];
    s.mode = 'noiseReplacement';
    chooseBackground(s, 'none');
    expect(s.layers).toEqual([file]);
    expect(s.mode).toBe('noiseReplacement');
  });
});
