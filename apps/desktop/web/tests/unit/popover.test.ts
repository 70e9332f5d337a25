import { describe, expect, test, vi } from 'vitest';
import { HeightFit } from '../../src/views/heightFit';
import { popoverNotice, type NoticeInputs } from '../../src/views/popoverNotice';
import { hudFromQuery, hudText } from '../../src/views/hudText';

const calm: NoticeInputs = {
  errors: [],
  failure: null,
  reconnecting: null,
  feedbackBlocked: false,
  engineActive: false,
  outputIssue: null,
  callAppProblem: 'none',
  startNote: null,
};

describe('popover notice', () => {
  test.each<[string, Partial<NoticeInputs>, string, string?]>([
    [
      'an error beats a failure and an output issue',
      { errors: [{ id: 3, message: 'Could not start.' }], failure: 'The engine stopped.', outputIssue: { deviceName: 'Speakers', chosen: false } },
      'error',
      'Could not start.',
    ],
    ['a failure beats a recovery', { failure: 'The engine stopped.', reconnecting: 'USB Mic' }, 'failure', 'The engine stopped.'],
    ['a recovery names its device', { reconnecting: 'USB Mic', feedbackBlocked: true }, 'reconnecting', 'Reconnecting to USB Mic…'],
    ['feedback while stopped', { feedbackBlocked: true }, 'feedback', 'Blocked until you confirm the feedback warning in the app.'],
    ['feedback is gone while active', { feedbackBlocked: true, engineActive: true }, 'micLevel'],
    [
      'a chosen output is a warning',
      { outputIssue: { deviceName: 'Speakers', chosen: true }, callAppProblem: 'silent' },
      'output',
      'Call apps can’t hear you (you chose Speakers).',
    ],
    ['an output that was not chosen', { outputIssue: { deviceName: 'Speakers', chosen: false } }, 'output', 'Call apps can’t hear you.'],
    ['a call-app problem', { callAppProblem: 'wrongOutput', startNote: 'Not started.' }, 'callApp', 'Call apps can’t hear you.'],
    ['the start note while stopped', { startNote: 'Not started: pick a microphone.' }, 'note', 'Not started: pick a microphone.'],
    ['the start note is gone while active', { startNote: 'Not started.', engineActive: true }, 'micLevel'],
    ['otherwise the level notice', {}, 'micLevel'],
  ])('%s', (_name, change, kind, text) => {
    const notice = popoverNotice({ ...calm, ...change });
    expect(notice.kind).toBe(kind);
    if (text !== undefined) expect('text' in notice ? notice.text : null).toBe(text);
  });

  test('the output notice offers the fix that matches the choice', () => {
    expect(popoverNotice({ ...calm, outputIssue: { deviceName: 'Speakers', chosen: true } })).toMatchObject({ tone: 'warning', button: 'Use Vellumix' });
    expect(popoverNotice({ ...calm, outputIssue: { deviceName: 'Speakers', chosen: false } })).toMatchObject({ tone: 'danger', button: 'Fix it' });
  });
});

describe('height fit', () => {
  test('39 px never resizes and the same height twice resizes once', async () => {
    const resize = vi.fn(async () => {});
    const fit = new HeightFit(resize);
    await fit.fit(39);
    await fit.fit(120.2);
    await fit.fit(121);
    await fit.fit(140);
    expect(resize.mock.calls).toEqual([[121], [140]]);
  });

  test('a failed resize is tried again next time', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const resize = vi.fn().mockRejectedValueOnce('no window').mockResolvedValue(undefined);
    const fit = new HeightFit(resize);
    await fit.fit(200);
    await fit.fit(200);
    expect(resize).toHaveBeenCalledTimes(2);
    expect(error).toHaveBeenCalledWith('could not fit the popover window', 'no window');
    error.mockRestore();
  });
});

describe('on-screen confirmation', () => {
  test.each([
    ['on=0&warn=none', 'Noise removal off', 'grey'],
    ['on=1&warn=loud', 'Mic too loud', 'red'],
    ['on=0&warn=quiet', 'Mic too quiet', 'orange'],
    ['warn=call', 'Your call app can’t hear you', 'red'],
    ['', 'Noise removal on', 'green'],
    ['on=1&warn=shouting', 'Noise removal on', 'green'],
  ])('the address %s shows %s', (query, text, dot) => {
    expect(hudText(hudFromQuery(new URLSearchParams(query)))).toEqual({ text, dot });
  });
});
