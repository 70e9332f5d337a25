// A backend whose commands the test controls: each command answers what the
// test sets (after a short delay), every call is recorded, and events are
// pushed by hand.
import { vi } from 'vitest';
import type * as T from '../../src/api/types';
import type { Backend } from '../../src/bridge/backend';
import { AppStore } from '../../src/store/AppStore';
import { defaultSettings } from '../../src/vocab/settings';

export function appState(patch: Partial<T.AppState> = {}): T.AppState {
  return {
    engine: 'stopped',
    failure: null,
    settings: defaultSettings(),
    restartRequired: false,
    masterMuted: false,
    presets: ['Podcast voice'],
    recording: null,
    recordingsDir: '/tmp/rec',
    configDir: '/tmp/cfg',
    webStorageDirs: ['/tmp/cache/vellumix', '/tmp/data/vellumix'],
    simulated: true,
    outputIssue: null,
    audio: 'ready',
    settingsNotSaved: null,
    ...patch,
  };
}

type Handler = (args: unknown[]) => unknown;

export interface FakeBackend {
  backend: Backend;
  calls: { method: string; args: unknown[] }[];
  answer(method: keyof Backend, handler: Handler): void;
  emit(method: keyof Backend, value?: unknown): void;
  count(method: keyof Backend): number;
}

export const DELAY_MS = 10;

export function fakeBackend(): FakeBackend {
  const calls: FakeBackend['calls'] = [];
  const handlers = new Map<string, Handler>();
  const listeners = new Map<string, ((v: unknown) => void)[]>();
  handlers.set('getAppState', () => appState());
  handlers.set('updateSettings', ([s]) => appState({ settings: s as T.Settings }));
  handlers.set('listDevices', () => ({ inputs: [], outputs: [] }));
  handlers.set('getProcessingState', () => null);
  handlers.set('getRoomStatus', () => null);
  handlers.set('listRecordings', () => []);
  handlers.set('getAppVersion', () => '0.2.1');
  const backend = new Proxy({} as Backend, {
    get(_t, name: string) {
      if (name.startsWith('on')) {
        return (cb: (v: unknown) => void) => {
          listeners.set(name, [...(listeners.get(name) ?? []), cb]);
          return Promise.resolve(() => undefined);
        };
      }
      return (...args: unknown[]) => {
        calls.push({ method: name, args: structuredClone(args) });
        const handler = handlers.get(name) ?? (() => undefined);
        return new Promise((resolve, reject) =>
          setTimeout(() => {
            try {
              resolve(handler(args));
            } catch (e) {
              reject(e);
            }
          }, DELAY_MS),
        );
      };
    },
  });
  return {
    backend,
    calls,
    answer: (method, handler) => void handlers.set(method, handler),
    emit: (method, value) => listeners.get(method)?.forEach((cb) => cb(value)),
    count: (method) => calls.filter((c) => c.method === method).length,
  };
}

export const flushTimers = async (ms: number) => {
  await vi.advanceTimersByTimeAsync(ms);
};

// A store over the fake whose first load has finished, the application state
// being `state`. Needs fake timers.
export async function loadedStore(fake: FakeBackend, state: T.AppState = appState()): Promise<AppStore> {
  fake.answer('getAppState', () => state);
  const store = new AppStore(fake.backend);
  const init = store.init();
  await flushTimers(50);
  await init;
  return store;
}
