import { describe, expect, test } from 'vitest';
import type { Devices, Settings } from '../../src/api/types';
import { feedbackRisk, friendlyDeviceName, isOwnOutput, isVirtualInput } from '../../src/vocab/devices';
import { formatBytes, formatDb, formatDuration, formatTakeId, fileName, levelFraction } from '../../src/vocab/format';
import { freshTracker, isTooLoud, levelVerdict, speechLevel, trackMicLevel, type LevelSample } from '../../src/vocab/levels';
import { validHostAddress, validRoomName } from '../../src/vocab/room';
import { defaultSettings, setStages } from '../../src/vocab/settings';
import { displayShortcut, hasModifier, shortcutFromKey } from '../../src/vocab/shortcuts';
import { statusLine } from '../../src/vocab/processing';
import { latencyGrade, latencyGroups, levelToPosition, voiceLevelPosition } from '../../src/home/voiceLevel';

describe('formatting', () => {
  test.each([
    [-119, 0, '-∞ dB'],
    [-150, 0, '-∞ dB'],
    [-118.6, 0, '−119 dB'],
    [-3.25, 1, '−3.3 dB'],
    [-0.2, 0, '0 dB'],
    [6, 1, '6.0 dB'],
  ])('formatDb(%d, %d) is %s', (db, digits, text) => expect(formatDb(db, digits)).toBe(text));

  test.each([
    [-5, '00:00'],
    [59.9, '00:59'],
    [61, '01:01'],
    [3600, '1:00:00'],
    [36125, '10:02:05'],
  ])('formatDuration(%d) is %s', (s, text) => expect(formatDuration(s)).toBe(text));

  test.each([
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [12 * 1024 * 1024, '12 MB'],
    [1024 ** 5 * 3, '3072 TB'],
  ])('formatBytes(%d) is %s', (n, text) => expect(formatBytes(n)).toBe(text));

  test('take ids, file names and level fractions', () => {
    expect(formatTakeId('20260412-093015')).toBe('2026-04-12 09:30:15');
    expect(formatTakeId('2026-04-12')).toBe('2026-04-12');
    expect(fileName('/a/b/c.wav/')).toBe('c.wav');
    expect(fileName('C:\\x\\y.mp3')).toBe('y.mp3');
    expect([levelFraction(-80), levelFraction(-30), levelFraction(3)]).toEqual([0, 0.5, 1]);
  });
});

describe('voice-level scale and delay', () => {
  test.each([
    [-80, 0],
    [-70, 0],
    [-58, 15],
    [-46, 30],
    [-20, 70],
    [-13, 85],
    [-6, 100],
    [0, 100],
  ])('levelToPosition(%d) is %d', (db, pos) => expect(levelToPosition(db)).toBeCloseTo(pos, 6));

  test('warnings cap and raise the marker; no speech level gives no name', () => {
    const status = { inputSpeechRmsDb: -20, inputPeakDb: -10 } as never;
    expect(voiceLevelPosition(status, true, 'quiet')).toEqual({ position: 26, level: 'quiet' });
    expect(voiceLevelPosition(status, true, 'loud')).toEqual({ position: 82, level: 'loud' });
    expect(voiceLevelPosition({ inputSpeechRmsDb: -120, inputPeakDb: -8 } as never, true, null)).toEqual({
      position: 70,
      level: null,
    });
    expect(voiceLevelPosition(status, false, null)).toBeNull();
  });

  test('latency groups put unknown parts with the model and grades follow the thresholds', () => {
    const groups = latencyGroups([
      { label: 'Input buffer', ms: 10.66 },
      { label: 'Framing', ms: 10 },
      { label: 'Model and limiter', ms: 12 },
      { label: 'Something new', ms: 1.04 },
      { label: 'Output buffer', ms: 10.66 },
    ]);
    expect(groups.map((g) => g.ms)).toEqual([20.7, 13, 10.7]);
    expect([59.9, 60, 99, 120, 150].map(latencyGrade)).toEqual(['Very low', 'Low', 'Low', 'Noticeable', 'High']);
  });
});

const samples = (peaks: number[], start = 0, step = 66, speech = false): LevelSample[] =>
  peaks.map((peakDb, i) => ({ t: start + i * step, peakDb, speech }));

describe('level rules', () => {
  test('speechLevel needs 10 active samples, 30 % activity and 6 dB of spread', () => {
    const active = Array.from({ length: 10 }, (_, i) => -20 - i);
    expect(speechLevel(samples([...active, ...Array(10).fill(-70)]))).toBe(-20);
    expect(speechLevel(samples(active.slice(0, 9).concat(Array(10).fill(-70))))).toBeNull();
    expect(speechLevel(samples([...active, ...Array(30).fill(-70)]))).toBeNull();
    expect(speechLevel(samples(Array(20).fill(-30).map((v, i) => v - (i % 5))))).toBeNull();
  });

  test('isTooLoud counts three clipping runs or fifteen clipped samples', () => {
    expect(isTooLoud(samples([-0.5, -20, -0.5, -20, -0.5]))).toBe(true);
    expect(isTooLoud(samples([-0.5, -0.5, -20, -0.5]))).toBe(false);
    expect(isTooLoud(samples(Array(15).fill(-0.2)))).toBe(true);
  });

  const feed = (list: LevelSample[], tracker = freshTracker()) => list.reduce(trackMicLevel, tracker);
  const quietSpeech = (start: number, n: number) =>
    Array.from({ length: n }, (_, i) => ({ t: start + i * 66, peakDb: i % 2 ? -70 : -40 - (i % 7), speech: i % 2 === 0 }));

  test('quiet speech for five seconds warns, steady noise never does', () => {
    expect(feed(quietSpeech(0, 90)).warning).toBe('quiet');
    expect(feed(quietSpeech(0, 70)).warning).toBeNull();
    expect(feed(samples(Array(200).fill(-45), 0, 66, true)).warning).toBeNull();
  });

  test('a gap of more than 1.5 s starts over', () => {
    const before = feed(quietSpeech(0, 60));
    const after = feed(quietSpeech(60 * 66 + 1600, 60), before);
    expect(after.warning).toBeNull();
    expect(after.startMs).toBe(60 * 66 + 1600);
  });

  test('clipping bursts warn loud, and loud clears after 8 s without clipping', () => {
    const bursts = feed(samples([-0.5, -20, -20, -0.5, -20, -20, -0.5]));
    expect(bursts.warning).toBe('loud');
    const later = feed(samples(Array(140).fill(-20), 7 * 66, 66), bursts);
    expect(later.warning).toBeNull();
  });

  test('levelVerdict judges the last three seconds', () => {
    const speech = (peak: number) => Array.from({ length: 45 }, (_, i) => ({ t: i * 66, peakDb: i % 3 ? peak - (i % 4) : -70, speech: i % 3 !== 0 }));
    expect(levelVerdict(speech(-12), 44 * 66)).toBe('good');
    expect(levelVerdict(speech(-30), 44 * 66)).toBe('quiet');
    expect(levelVerdict(speech(-1.5), 44 * 66)).toBe('loud');
    expect(levelVerdict(samples(Array(45).fill(-70)), 44 * 66)).toBeNull();
  });
});

describe('modes', () => {
  test.each([
    [{ noiseSuppression: false, voiceEnhancement: false, background: false }, 'original'],
    [{ noiseSuppression: true, voiceEnhancement: false, background: true }, 'noiseReplacement'],
    [{ noiseSuppression: true, voiceEnhancement: true, background: false }, 'voiceStudio'],
    [{ noiseSuppression: true, voiceEnhancement: true, background: true }, 'custom'],
  ] as const)('setStages %o gives %s', (wanted, mode) => {
    const s = defaultSettings();
    setStages(s, wanted);
    expect(s.mode).toBe(mode);
    if (mode === 'custom') expect(s.custom).toEqual(wanted);
  });

  test('status lines', () => {
    expect(statusLine('automatic', 'off')).toBe('Off');
    expect(statusLine('automatic', 'sleeping')).toBe('Only during calls · waiting for a call');
    expect(statusLine('automatic', 'on')).toBe('Only during calls · on (cannot detect calls here)');
    expect(statusLine('alwaysOn', 'on')).toBe('Always · running');
  });
});

describe('shortcuts', () => {
  test.each([
    [{ code: 'KeyM', altKey: true, metaKey: true }, 'Alt+Cmd+M'],
    [{ code: 'Digit5', ctrlKey: true, shiftKey: true }, 'Ctrl+Shift+5'],
    [{ code: 'F5' }, 'F5'],
    [{ code: 'Space', metaKey: true, ctrlKey: true }, 'Ctrl+Cmd+Space'],
    [{ code: 'AltLeft', altKey: true }, null],
    [{ code: 'MetaRight' }, null],
    [{ code: '' }, null],
  ])('shortcutFromKey(%o) is %s', (event, text) => expect(shortcutFromKey(event)).toBe(text));

  test('display form and modifiers', () => {
    expect(displayShortcut('Alt+Cmd+M', true)).toBe('⌥⌘M');
    expect(displayShortcut('Alt+Cmd+M', false)).toBe('Alt+Super+M');
    expect(displayShortcut('Ctrl+Shift+F5', false)).toBe('Ctrl+Shift+F5');
    expect(hasModifier('Shift+F5')).toBe(false);
    expect(hasModifier('Ctrl+F5')).toBe(true);
  });
});

describe('device rules', () => {
  const devices = (input: string, output: string): Devices => ({
    inputs: [{ id: 'a:in', name: input, isDefault: true, sampleRate: 48000 }],
    outputs: [{ id: 'a:out', name: output, isDefault: true, sampleRate: 48000 }],
  });
  const settings = (output: string | null): Settings => ({ ...defaultSettings(), outputDevice: output });

  test('feedback risk needs a chosen output and two built-in devices', () => {
    expect(feedbackRisk(devices('MacBook Pro Microphone', 'MacBook Pro Speakers'), settings(null))).toBe(false);
    expect(feedbackRisk(devices('MacBook Pro Microphone', 'MacBook Pro Speakers'), settings('a:out'))).toBe(true);
    expect(feedbackRisk(devices('Built-in Audio Analog Stereo', 'Built in Speaker'), settings('a:out'))).toBe(true);
    expect(feedbackRisk(devices('USB Mic', 'MacBook Pro Speakers'), settings('a:out'))).toBe(false);
  });

  test('own and virtual devices', () => {
    expect(isOwnOutput({ id: 'coreaudio:com.vellumix.out', name: 'x' })).toBe(true);
    expect(isOwnOutput({ id: 'pulseaudio:vellumix', name: 'Vellumix Output' }, false)).toBe(false);
    expect(isOwnOutput({ id: 'pulseaudio:vellumix', name: 'Vellumix Output' })).toBe(true);
    expect(isOwnOutput({ id: 'x', name: 'Vellumix (app output 2)' })).toBe(true);
    expect(isVirtualInput({ id: 'x', name: 'BlackHole 16ch' })).toBe(true);
    expect(isVirtualInput({ id: 'x', name: 'Shure MV7' })).toBe(false);
    expect(friendlyDeviceName('BlackHole 2ch')).toBe('a virtual audio device');
    expect(friendlyDeviceName('Vellumix (app output — do not select)')).toBe('Vellumix Microphone');
  });
});

describe('room checks', () => {
  test.each([
    ['192.168.1.20:47600', true],
    ['10.0.0.1:1', true],
    ['172.31.255.255:65535', true],
    ['172.32.0.1:47600', false],
    ['8.8.8.8:53', false],
    ['192.168.01.2:47600', false],
    ['192.168.1.2:0', false],
    ['192.168.1.2', false],
  ])('host address %s valid: %s', (text, ok) => expect(validHostAddress(text)).toBe(ok));

  test('names', () => {
    expect(validRoomName('Meeting room 2')).toBe(true);
    expect(validRoomName('x'.repeat(41))).toBe(false);
    expect(validRoomName('tab\there')).toBe(false);
  });
});
