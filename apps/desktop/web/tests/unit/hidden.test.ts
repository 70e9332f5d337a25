// @vitest-environment happy-dom
import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import type * as T from '../../src/api/types';
import { appState, fakeBackend, loadedStore } from './fakeBackend';

let visibility: DocumentVisibilityState = 'visible';
beforeEach(() => {
  vi.useFakeTimers();
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => visibility });
});
afterEach(() => vi.useRealTimers());

const status = (patch: Partial<T.StatusEvent>): T.StatusEvent =>
  ({ state: 'running', failure: null, inputPeakDb: -40, masterMuted: false, recording: null, recovery: null, room: null, ...patch }) as T.StatusEvent;

test('while the page is hidden only important status changes are applied', async () => {
  const fake = fakeBackend();
  const store = await loadedStore(fake, appState({ engine: 'running' }));
  fake.emit('onStatus', status({ inputPeakDb: -40 }));
  visibility = 'hidden';
  fake.emit('onStatus', status({ inputPeakDb: -10 }));
  expect(store.state.status.value?.inputPeakDb).toBe(-40);
  fake.emit('onStatus', status({ inputPeakDb: -12, masterMuted: true }));
  expect(store.state.status.value?.masterMuted).toBe(true);
  fake.emit('onStatus', status({ inputPeakDb: -30, masterMuted: true }));
  expect(store.state.status.value?.inputPeakDb).toBe(-12);
  visibility = 'visible';
  document.dispatchEvent(new Event('visibilitychange'));
  expect(store.state.status.value?.inputPeakDb).toBe(-30);
  store.dispose();
});
