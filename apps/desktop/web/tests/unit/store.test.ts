import { effect } from '@preact/signals';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import type * as T from '../../src/api/types';
import { AppStore } from '../../src/store/AppStore';
import { appState, fakeBackend, flushTimers, type FakeBackend } from './fakeBackend';

let fake: FakeBackend;
let store: AppStore;

async function readyStore(options: ConstructorParameters<typeof AppStore>[1] = {}) {
  store = new AppStore(fake.backend, options);
  const init = store.init();
  await flushTimers(50);
  await init;
  expect(store.state.ready.value).toBe(true);
  fake.calls.length = 0;
}

const running = (patch: Partial<T.AppState> = {}) => appState({ engine: 'running', ...patch });

beforeEach(() => {
  vi.useFakeTimers();
  fake = fakeBackend();
});
afterEach(() => {
  store?.dispose();
  vi.useRealTimers();
});

describe('settings edits', () => {
  test('three moves within 50 ms give at most two sends, the last with the final value', async () => {
    await readyStore();
    for (const v of [10, 20, 30]) {
      store.patchSettings((s) => void (s.attenuationDb = v));
      await flushTimers(5);
    }
    await flushTimers(200);
    const sends = fake.calls.filter((c) => c.method === 'updateSettings');
    expect(sends.length).toBeLessThanOrEqual(2);
    expect((sends.at(-1)!.args[0] as T.Settings).attenuationDb).toBe(30);
    expect(store.settings.value?.attenuationDb).toBe(30);
  });

  test('an app-state event or a send result never overwrites newer edits', async () => {
    await readyStore();
    store.patchSettings((s) => void (s.attenuationDb = 40));
    store.patchSettings((s) => void (s.attenuationDb = 41));
    fake.emit('onAppState', appState({ engine: 'running' }));
    expect(store.settings.value?.attenuationDb).toBe(41);
    expect(store.engine.value).toBe('running');
    await flushTimers(12);
    expect(store.settings.value?.attenuationDb).toBe(41);
    await flushTimers(200);
    expect(store.settings.value?.attenuationDb).toBe(41);
  });

  test('a failed send reports the error and reloads the native settings', async () => {
    await readyStore();
    fake.answer('updateSettings', () => {
      throw 'Invalid settings: bad';
    });
    store.patchSettings((s) => void (s.attenuationDb = 12));
    await flushTimers(100);
    expect(store.state.errors.value.map((e) => e.message)).toEqual(['Invalid settings: bad']);
    expect(fake.count('getAppState')).toBe(1);
    expect(store.settings.value?.attenuationDb).toBe(100);
  });

  test('loading a preset drops the edits made just before it', async () => {
    await readyStore();
    const preset = appState();
    preset.settings.mode = 'voiceStudio';
    fake.answer('loadPreset', () => preset);
    store.patchSettings((s) => void (s.attenuationDb = 5));
    store.patchSettings((s) => void (s.attenuationDb = 6));
    const load = store.loadPreset('Podcast voice');
    await flushTimers(100);
    expect(await load).toBe(true);
    expect(store.settings.value?.mode).toBe('voiceStudio');
    expect(store.settings.value?.attenuationDb).toBe(100);
    expect(fake.calls.filter((c) => c.method === 'updateSettings').every((c) => (c.args[0] as T.Settings).attenuationDb !== 6)).toBe(true);
  });

  test('starting flushes pending edits first', async () => {
    await readyStore();
    store.patchSettings((s) => void (s.attenuationDb = 1));
    store.patchSettings((s) => void (s.attenuationDb = 2));
    const start = store.start();
    await flushTimers(200);
    await start;
    const order = fake.calls.map((c) => c.method).filter((m) => m === 'updateSettings' || m === 'startEngine');
    expect(order.at(-1)).toBe('startEngine');
    const lastSent = fake.calls.filter((c) => c.method === 'updateSettings').at(-1)!.args[0] as T.Settings;
    expect(lastSent.attenuationDb).toBe(2);
  });
});

describe('errors and announcements', () => {
  test('the sixth distinct error evicts the oldest; a repeat is not listed twice', async () => {
    store = new AppStore(fake.backend);
    for (const m of ['a', 'b', 'a', 'c', 'd', 'e', 'f']) store.pushError(m);
    expect(store.state.errors.value.map((e) => e.message)).toEqual(['b', 'c', 'd', 'e', 'f']);
    store.dismissError(store.state.errors.value[0]!.id);
    expect(store.state.errors.value.map((e) => e.message)).toEqual(['c', 'd', 'e', 'f']);
  });

  test('equal announcements in a row still differ', () => {
    store = new AppStore(fake.backend);
    store.announce('Hello');
    const first = store.state.announcement.value;
    store.announce('Hello');
    expect(first).not.toBe(store.state.announcement.value);
    expect(first.replace('\u200b', '')).toBe('Hello');
  });
});

describe('restart-needed changes', () => {
  test('the main window applies them by itself after 800 ms', async () => {
    fake.answer('getAppState', () => running());
    await readyStore();
    fake.answer('stopEngine', () => ({ durationSec: 1, recording: null }));
    fake.answer('startEngine', () => running());
    fake.answer('getAppState', () => appState());
    fake.emit('onAppState', running({ restartRequired: true }));
    await flushTimers(790);
    expect(fake.count('stopEngine')).toBe(0);
    await flushTimers(200);
    expect(fake.count('stopEngine')).toBe(1);
    expect(fake.count('startEngine')).toBe(1);
    expect(store.state.applyFailed.value).toBe(false);
  });

  test('without automatic apply the user is asked at once', async () => {
    fake.answer('getAppState', () => running());
    await readyStore({ autoApplyMs: null });
    fake.emit('onAppState', running({ restartRequired: true }));
    expect(store.state.applyFailed.value).toBe(true);
    await flushTimers(2000);
    expect(fake.count('stopEngine')).toBe(0);
    fake.emit('onAppState', running({ restartRequired: false }));
    expect(store.state.applyFailed.value).toBe(false);
  });
});

describe('start-up', () => {
  test('no answer within the limits shows slow', async () => {
    fake.answer('getAppState', () => new Promise(() => {}));
    store = new AppStore(fake.backend);
    const init = store.init();
    await flushTimers(3100);
    await init;
    expect(store.state.startup.value).toBe('slow');
  });

  test('a load that ends without an application state fails with its error', async () => {
    fake.answer('getAppState', () => {
      throw 'The app is not answering.';
    });
    store = new AppStore(fake.backend);
    const init = store.init();
    await flushTimers(100);
    await init;
    expect(store.state.startup.value).toBe('failed');
    expect(store.state.startupError.value).toBe('The app is not answering.');
    expect(store.state.errors.value).toEqual([]);
  });

  test('first run opens the setup guide once', async () => {
    fake.answer('getAppPrefs', () => ({ setupCompleted: false, note: null }));
    await readyStore();
    expect(store.setup.state.value.open).toBe(true);
    store.setup.close();
    fake.emit('onAppPrefs', { setupCompleted: false, note: null });
    expect(store.setup.state.value.open).toBe(false);
  });
});

const status = (patch: Partial<T.StatusEvent> = {}): T.StatusEvent =>
  ({
    state: 'running',
    failure: null,
    inputPeakDb: -40,
    speechActive: true,
    masterMuted: false,
    recording: null,
    recovery: null,
    room: null,
    latencyParts: [{ label: 'Framing', ms: 10 }],
    ...patch,
  }) as T.StatusEvent;

describe('status events', () => {
  test('merging keeps the identity of unchanged nested values and copies the engine state', async () => {
    await readyStore();
    fake.emit('onStatus', status());
    const parts = store.state.status.value!.latencyParts;
    fake.emit('onStatus', status({ inputPeakDb: -20 }));
    expect(store.state.status.value!.latencyParts).toBe(parts);
    expect(store.state.status.value!.inputPeakDb).toBe(-20);
    expect(store.engine.value).toBe('running');
  });

  test('a field’s signal tells its readers only when that field changes', async () => {
    await readyStore();
    fake.emit('onStatus', status());
    const runs = { recovering: 0, latency: 0, parts: 0 };
    const stops = [
      effect(() => void (store.recovering.value, runs.recovering++)),
      effect(() => void (store.live('latencyMs').value, runs.latency++)),
      effect(() => void (store.live('latencyParts').value, runs.parts++)),
    ];
    for (let i = 0; i < 15; i++) fake.emit('onStatus', status({ inputPeakDb: -40 - i, outputPeakDb: -30 - i }));
    expect(runs).toEqual({ recovering: 1, latency: 1, parts: 1 });
    fake.emit('onStatus', status({ latencyMs: 31, recovery: { sinceMs: 0, attempts: 1, device: 'mic', fallbackUsed: false } }));
    expect(runs).toEqual({ recovering: 2, latency: 2, parts: 1 });
    stops.forEach((stop) => stop());
  });

  test('a native level warning switches the page’s own tracker off for good', async () => {
    fake.answer('getAppState', () => running());
    await readyStore();
    fake.emit('onMicLevelWarning', 'none');
    for (let i = 0; i < 150; i++) {
      fake.emit('onStatus', status({ inputPeakDb: i % 2 ? -70 : -42, speechActive: i % 2 === 0 }));
      await flushTimers(66);
    }
    expect(store.micLevel.value).toBeNull();
  });

  test('without a native warning the tracker warns of a quiet microphone', async () => {
    fake.answer('getAppState', () => running());
    await readyStore();
    for (let i = 0; i < 100; i++) {
      fake.emit('onStatus', status({ inputPeakDb: i % 2 ? -70 : -42 - (i % 5), speechActive: i % 2 === 0 }));
      await flushTimers(66);
    }
    expect(store.micLevel.value).toBe('quiet');
    fake.emit('onStatus', status({ masterMuted: true }));
    expect(store.micLevel.value).toBeNull();
  });
});

describe('actions', () => {
  test('a failed mute is undone by reloading the state', async () => {
    await readyStore();
    fake.answer('setMasterMuted', () => {
      throw 'The engine could not be muted.';
    });
    const mute = store.setMasterMuted(true);
    expect(store.state.app.value?.masterMuted).toBe(true);
    await flushTimers(100);
    await mute;
    expect(store.state.app.value?.masterMuted).toBe(false);
    expect(store.state.errors.value.map((e) => e.message)).toEqual(['The engine could not be muted.']);
  });

  test('a refused shortcut comes back to the caller and stays out of the error list', async () => {
    await readyStore();
    fake.answer('setShortcut', () => {
      throw 'The shortcut Cmd+Space is already used by another app.';
    });
    const result = store.setShortcut('Cmd+Space');
    await flushTimers(50);
    expect(await result).toBe('The shortcut Cmd+Space is already used by another app.');
    expect(store.state.errors.value).toEqual([]);
  });

  test('a finished recording is announced and the list refreshed; engine changes are announced', async () => {
    fake.answer('getAppState', () => running({ recording: { startedAtMs: 1, tracks: 'both', paths: ['/a', '/b'] } }));
    await readyStore();
    fake.answer('stopRecording', () => ({ paths: ['/a', '/b'], durationSec: 3, droppedSamples: 0, error: null }));
    const stop = store.stopRecording();
    await flushTimers(50);
    await stop;
    expect(store.state.announcement.value.replace('\u200b', '')).toBe('Recording saved: 2 files');
    expect(store.state.app.value?.recording).toBeNull();
    expect(fake.count('listRecordings')).toBe(1);
    fake.emit('onAppState', appState({ engine: 'stopped' }));
    expect(store.state.announcement.value.replace('\u200b', '')).toBe('Engine stopped');
  });

  test('at most 8 background layers', async () => {
    await readyStore();
    for (let i = 0; i < 9; i++) store.addNoiseLayer('pink');
    expect(store.settings.value?.layers).toHaveLength(8);
    expect(store.settings.value?.layers[0]).toEqual({ source: { kind: 'noise', color: 'pink' }, volumeDb: -30, muted: false });
    expect(store.state.errors.value.map((e) => e.message)).toEqual(['At most 8 background layers are allowed']);
  });

  test('the last session is marked when the setup guide’s check listened while it ran, and only then', async () => {
    await readyStore();
    const summary: T.SessionSummary = { durationSec: 7, frames: 700, frameP50Ms: 1, frameP99Ms: 2, underruns: 3045, overruns: 0, stalls: 7, failure: null, recording: null };
    fake.answer('setupVerifyVirtualMic', () => ({ peakDb: -20, rmsDb: -30, heard: true, durationMs: 1500, simulated: true }));
    const verify = async () => {
      const r = store.setup.verify();
      await flushTimers(20);
      await r;
    };
    const session = async (checked: boolean) => {
      fake.emit('onAppState', running());
      if (checked) await verify();
      fake.emit('onAppState', appState({ engine: 'stopped' }));
      fake.emit('onStopped', { ...summary });
      // The stop's own answer brings the same summary again.
      fake.emit('onStopped', { ...summary });
      return store.state.lastSessionSetupCheck.value;
    };
    expect(await session(true)).toBe(true);
    expect(await session(false)).toBe(false);
    // A check while nothing runs belongs to no session.
    await verify();
    expect(await session(false)).toBe(false);
  });
});
