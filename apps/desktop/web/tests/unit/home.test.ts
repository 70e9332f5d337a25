import { describe, expect, test } from 'vitest';
import type { ProcessingPhase, ProcessingState, StatusEvent } from '../../src/api/types';
import { checklistItems, type ChecklistInputs } from '../../src/home/checklist';
import { heroSentence, heroState } from '../../src/home/hero';
import { voiceLevelPosition } from '../../src/home/voiceLevel';

const processing = (phase: ProcessingPhase, problem: string | null = null) =>
  ({ phase, problem, on: phase !== 'off', mode: 'automatic' }) as ProcessingState;

describe('hero', () => {
  test.each([
    // processing phase, engine, muted, recovering, failure → kind, title
    [null, 'failed', false, false, null, 'error', 'Noise removal has stopped'],
    [null, 'starting', false, false, null, 'starting', 'Getting ready'],
    [null, 'running', true, true, null, 'reconnecting', 'Reconnecting to your microphone'],
    [null, 'running', true, false, null, 'muted', 'You are muted'],
    [null, 'stopped', false, false, null, 'off', 'Off'],
    ['sleeping', 'stopped', false, false, null, 'wait', 'Waiting for your call'],
    ['ending', 'running', false, false, null, 'wait', 'Your call ended'],
    ['waking', 'starting', false, false, null, 'starting', 'Getting ready'],
    ['inCall', 'running', false, true, null, 'reconnecting', 'Reconnecting to your microphone'],
    ['off', 'running', false, true, null, 'off', 'Off'],
    ['on', 'running', true, false, null, 'muted', 'You are muted'],
    ['on', 'running', false, false, null, 'clear', 'You sound clear'],
  ] as const)('%s / %s / muted %s / recovering %s', (phase, engine, muted, recovering, failure, kind, title) => {
    const h = heroState(phase ? processing(phase) : null, engine, muted, recovering, failure);
    expect([h.kind, h.title]).toEqual([kind, title]);
  });

  test('an error names the failure, else the processing problem, else the fixed text', () => {
    expect(heroState(processing('problem', 'no mic'), 'failed', false, false, 'engine broke').subtitle).toBe('engine broke');
    expect(heroState(processing('problem', 'no mic'), 'stopped', false, false, null).subtitle).toBe('no mic');
    expect(heroState(processing('problem'), 'stopped', false, false, '').subtitle).toBe('Something went wrong. Try turning it on again.');
  });

  test('the spoken sentence joins title and subtitle', () => {
    expect(heroSentence(heroState(processing('on'), 'running', false, false, null))).toBe(
      'You sound clear — background noise is being removed',
    );
  });
});

const inputs = (patch: Partial<ChecklistInputs> = {}): ChecklistInputs => ({
  hasInput: true,
  recovering: false,
  permission: 'authorized',
  muted: false,
  silentInput: false,
  on: true,
  reader: null,
  virtualMicInstalled: true,
  callAppProblem: 'none',
  outputIssue: null,
  duringCallsOnly: false,
  ...patch,
});

const item = (patch: Partial<ChecklistInputs>, id: 'mic' | 'removal' | 'callapp') => checklistItems(inputs(patch)).find((i) => i.id === id)!;

describe('checklist', () => {
  test.each([
    [{ hasInput: false, muted: true }, 'problem', 'No microphone was found. Plug one in or choose one.', 'goDevices'],
    [{ recovering: true, muted: true }, 'problem', 'No microphone was found. Plug one in or choose one.', 'goDevices'],
    [{ permission: 'denied', muted: true }, 'problem', 'Vellumix is not allowed to use your microphone.', 'openMicPrivacy'],
    [{ muted: true, silentInput: true }, 'problem', 'You are muted. Other people cannot hear you.', 'unmute'],
    [{ silentInput: true }, 'problem', 'No sound is coming from your microphone. Check the cable, the mute switch and the input volume.', 'goDevices'],
    [{}, 'ok', 'Your microphone is ready.', undefined],
  ] as const)('microphone %o', (patch, state, subtitle, action) => {
    const mic = item(patch, 'mic');
    expect([mic.state, mic.subtitle, mic.fix?.action]).toEqual([state, subtitle, action]);
  });

  test.each([
    [{ outputIssue: { deviceName: 'Speakers', chosen: true } }, 'problem', 'You chose Speakers.', 'Use Vellumix', true],
    [{ outputIssue: { deviceName: 'Speakers', chosen: false }, callAppProblem: 'silent' }, 'problem', 'Your call app won’t hear you: the voice goes to Speakers.', 'Fix it', false],
    [{ reader: true, duringCallsOnly: true }, 'ok', 'Connected to your call.', undefined, undefined],
    [{ reader: false }, 'waiting', 'It starts by itself when your call does.', undefined, undefined],
    [{ duringCallsOnly: true }, 'waiting', 'It starts by itself when your call does.', undefined, undefined],
    [{}, 'ok', 'Ready for your calls.', undefined, undefined],
    [{ on: false }, 'waiting', 'Turn on noise removal first.', undefined, undefined],
    [{ virtualMicInstalled: false }, 'problem', 'Vellumix Microphone is not installed.', 'Fix it', undefined],
    [{ callAppProblem: 'wrongOutput', virtualMicInstalled: false }, 'problem', 'Your voice goes to the wrong device.', 'Fix it', undefined],
    [{ callAppProblem: 'silent' }, 'problem', 'No sound is reaching your call app.', 'Fix it', undefined],
    [{ recovering: true, reader: true }, 'problem', 'No sound is reaching your call app.', undefined, undefined],
    [{ recovering: true, on: false }, 'waiting', 'Turn on noise removal first.', undefined, undefined],
  ] as const)('call apps %o', (patch, state, subtitle, fix, soft) => {
    const c = item(patch as Partial<ChecklistInputs>, 'callapp');
    expect([c.state, c.subtitle, c.fix?.label, c.soft]).toEqual([state, subtitle, fix, soft]);
  });

  test('a device recovery leaves nothing that says all is well', () => {
    const items = checklistItems(inputs({ recovering: true, reader: true }));
    expect(items.some((i) => i.state === 'problem')).toBe(true);
    expect(items.filter((i) => i.state === 'ok')).toEqual([]);
    const removal = items.find((i) => i.id === 'removal')!;
    expect([removal.state, removal.title, removal.subtitle, removal.badge]).toEqual([
      'waiting',
      'Reconnecting to your microphone',
      'Noise removal continues when it is back.',
      undefined,
    ]);
  });

  test('badges show where there is no fix', () => {
    expect(item({ duringCallsOnly: true }, 'callapp').badge).toBe('Waiting');
    expect(item({ on: false }, 'callapp').badge).toBeUndefined();
    expect(item({}, 'removal').badge).toBe('On');
    expect(item({ on: false }, 'removal').fix).toEqual({ label: 'Turn on', action: 'turnOn' });
  });
});

describe('voice level', () => {
  const status = (patch: Partial<StatusEvent> = {}) => ({ inputSpeechRmsDb: -30, inputPeakDb: -20, recovery: null, ...patch }) as StatusEvent;

  test('names a level only while the voice is heard', () => {
    expect(voiceLevelPosition(status(), true, null)?.level).toBe('good');
    expect(voiceLevelPosition(status(), false, null)).toBeNull();
    const recovery = { sinceMs: 0, attempts: 2, device: 'USB Microphone', fallbackUsed: false };
    expect(voiceLevelPosition(status({ recovery }), true, null)).toBeNull();
  });
});
