import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import type * as T from '../../src/api/types';
import { runSelfTest, type SelfTestOptions } from '../../src/selftest/selftest';
import { AppStore } from '../../src/store/AppStore';
import { SelftestApp, type Knobs } from './selftestApp';

const START_BUTTON = { querySelector: () => ({ textContent: 'Start' }) } as unknown as Document;
const refusedEval = () => {
  throw new EvalError('refused by the policy');
};

let app: SelftestApp;
let store: AppStore;

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  store?.dispose();
  app?.dispose();
  vi.useRealTimers();
});

async function settle<V>(work: Promise<V>): Promise<V> {
  let done = false;
  void work.finally(() => (done = true));
  for (let i = 0; !done && i < 4000; i++) await vi.advanceTimersByTimeAsync(25);
  return work;
}

async function run(knobs: Partial<Knobs> = {}, options: SelfTestOptions = {}): Promise<T.SelfTestReport> {
  app = new SelftestApp(knobs);
  store = new AppStore(app.backend, { autoApplyMs: null });
  await settle(store.init());
  app.calls.length = 0;
  return settle(runSelfTest(store, app.backend, { root: START_BUTTON, evaluate: refusedEval, ...options }));
}

// Seventeen lines: the first step only listens and refreshes.
const STEP_COUNT = 17;

describe('a whole run against a simulated application', () => {
  test('passes every step in order and puts back what it changed', async () => {
    const report = await run();
    expect(report.error).toBeNull();
    expect(report.ok).toBe(true);
    expect(report.steps).toHaveLength(STEP_COUNT);
    expect(report.steps[0]).toBe('get_app_state and list_devices: 1 inputs, 1 outputs');
    expect(report.steps[1]).toBe('get_virtual_mic_status: linux, not found');
    expect(report.steps[5]).toMatch(/^engine-status running, \d+ events with changing meters$/);
    expect(report.steps[7]).toMatch(/^start_recording and stop_recording: 2 files, 1\.\d\d s$/);
    expect(report.steps[9]).toBe('app prefs: open at login toggled the plugin and was restored (was off)');
    expect(report.steps[13]).toBe('room: hidden in this build (ROOM_AVAILABLE is false), skipped');
    expect(report.steps[14]).toMatch(
      /^setup guide: opened on a new install, permission asked, \d+\+ meter levels with speech, 5 s recorded, played and cleaned up, virtual microphone checked \(levels only\), default input changed and undone, completed flag saved$/,
    );
    expect(report.steps.slice(15)).toEqual([
      'csp enforced (eval blocked) with no violations since startup',
      'the main UI is rendered (Start button present)',
    ]);
    // Restored: login item, launch preferences, default input, preset, take.
    expect(app.prefs).toMatchObject({ openAtLogin: false, autoStartEngine: true, startHidden: true, setupCompleted: true });
    expect(app.called('setDefaultInputToVirtualMic')).toBe(1);
    expect(app.defaultVirtual).toBe(false);
    expect(app.presets).toEqual([]);
    expect(app.take).toBe(false);
    // Kept: the simulated output and the studio mode with its pink layer.
    expect(app.settings.outputDevice).toBe('simulated-output');
    expect(app.settings.mode).toBe('voiceStudio');
    expect(store.setup.state.value.open).toBe(false);
    // Only the store's own listeners are left.
    const own = new SelftestApp();
    const fresh = new AppStore(own.backend, { autoApplyMs: null });
    await settle(fresh.init());
    expect(app.listening()).toBe(own.listening());
    fresh.dispose();
  });

  test('refuses real devices before touching anything', async () => {
    const report = await run({ simulated: false });
    expect(report).toEqual({
      ok: false,
      steps: [],
      error: 'the backend is not simulated; refusing to run the self-test on real devices',
    });
    const touched = app.calls.filter((c) => !/^(get|list)/.test(c.command));
    expect(touched).toEqual([]);
  });
});

describe('each failed check ends the run with its message', () => {
  test.each<[string, Partial<Knobs>, SelfTestOptions, number, string]>([
    ['a violation since loading', {}, { violations: ['script-src blocked inline', 'img-src blocked https://x.test'] }, 15,
      'CSP violations since startup: script-src blocked inline; img-src blocked https://x.test'],
    ['no policy at all', {}, { evaluate: () => 1 }, 15, 'eval is allowed: no Content-Security-Policy is being enforced'],
    ['a mute that does not stick', { muteIgnored: true }, {}, 6, 'mute did not stick'],
    ['a recording with no progress that ends done', { recordWithoutProgress: true }, {}, 14, 'the recording reported no progress'],
    ['an undo that leaves the virtual microphone', { undoKeepsVirtual: true }, {}, 14, 'undo did not restore the default input'],
    ['a check that answers more than levels', { verifyExtra: { device: 'x' } }, {}, 14,
      'the check returned more than levels: peakDb,rmsDb,heard,durationMs,simulated,device'],
    ['an engine without status events', { silentEngine: true }, {}, 5, 'Timed out waiting for a running engine-status event'],
    ['a command that rejects', { reject: { hidePopover: 'Command hide_popover not found' } }, {}, 11,
      'Command hide_popover not found'],
    ['a button that says something else', {}, { root: { querySelector: () => ({ textContent: 'Stop' }) } as unknown as Document }, 16,
      'the button says "Stop"'],
  ])('%s', async (_name, knobs, options, passed, error) => {
    const report = await run(knobs, options);
    expect(report.error).toBe(error);
    expect(report.ok).toBe(false);
    expect(report.steps).toHaveLength(passed);
  });

  test('a failed set-up step still removes the take', async () => {
    await run({ recordWithoutProgress: true });
    expect(app.take).toBe(false);
    expect(app.called('setupCleanup')).toBeGreaterThanOrEqual(1);
  });

  test('a login item that does not stick is still put back', async () => {
    const report = await run({ loginReadsOff: true });
    expect(report.error).toBe('the login item state did not stick');
    expect(app.prefs.openAtLogin).toBe(false);
    expect(app.calls.filter((c) => c.command === 'setAppPrefs').map((c) => c.args[0])).toEqual([
      { openAtLogin: true },
      { openAtLogin: false },
    ]);
  });
});

describe('what depends on the desktop', () => {
  test('a login item that is not supported gives the skip line and is never set', async () => {
    const report = await run({ loginSupported: false });
    expect(report.ok).toBe(true);
    expect(report.steps[9]).toBe('app prefs: the login item is not supported here (skipped)');
    expect(app.calls.filter((c) => c.command === 'setAppPrefs' && 'openAtLogin' in (c.args[0] as object))).toEqual([]);
  });

  test('a platform without default-input support leaves the default input alone', async () => {
    const report = await run({ platform: 'windows' });
    expect(report.ok).toBe(true);
    expect(app.called('setDefaultInputToVirtualMic')).toBe(0);
    expect(app.called('undoDefaultInput')).toBe(0);
  });

  test('with rooms in the build, a hosted room is checked, switched and closed', async () => {
    const codes: string[] = [];
    const roomCodeCheck = async (code: string) => (codes.push(code), 12);
    const report = await run({}, { roomAvailable: true, roomCodeCheck });
    expect(report.error).toBeNull();
    expect(report.steps[13]).toBe(
      'room: hosted a room with a code and invite, 2 rooms discovered, mode switched live, closed, the code is in none of 12 files in the config folder',
    );
    expect(codes).toEqual(['AB3D-7KXZ']);
    expect(app.room).toBeNull();
    expect(app.settings.room.role).toBe('none');

    const badCode = await run({ roomCode: 'ABCD-EFGI' }, { roomAvailable: true, roomCodeCheck });
    expect(badCode.error).toBe('the room code "ABCD-EFGI" is malformed');
  });
});
