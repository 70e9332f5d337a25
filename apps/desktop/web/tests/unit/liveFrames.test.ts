// @vitest-environment happy-dom
// Live status reaches a shown window many times a second. Each frame the page
// asks for costs the web view a rendering pass, so taking a record must not
// ask for one by itself: only what is drawn may change, and Preact draws that
// without a frame callback.
import { h, render } from 'preact';
import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import type * as T from '../../src/api/types';
import { HomeView } from '../../src/home/HomeView';
import { AppStoreContext } from '../../src/store/context';
import { PopoverView } from '../../src/views/PopoverView';
import { appState, fakeBackend, flushTimers, loadedStore } from './fakeBackend';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const record = (patch: Partial<T.StatusEvent>): T.StatusEvent =>
  ({
    state: 'running',
    failure: null,
    inputPeakDb: -30,
    outputPeakDb: -32,
    rawInputPeakDb: -29,
    inputSpeechRmsDb: -30,
    speechActive: true,
    latencyMs: 40,
    latencyParts: [{ label: 'Input buffer', ms: 10 }],
    cpuPercent: 8,
    warnings: [],
    micLevelWarning: 'none',
    callAppProblem: 'none',
    masterMuted: false,
    recording: null,
    recovery: null,
    echo: null,
    room: null,
    ...patch,
  }) as T.StatusEvent;

test.each([
  ['the main window', () => h(HomeView, { onGoDevices: () => {} }), 'level-marker'],
  ['the popover', () => h(PopoverView, {}), 'pop-marker'],
])('records taken by %s move its marker and ask for no frame', async (_name, view, marker) => {
  const fake = fakeBackend();
  const store = await loadedStore(fake, appState({ engine: 'running' }));
  const box = document.createElement('div');
  document.body.append(box);
  render(h(AppStoreContext.Provider, { value: store }, view()), box);
  fake.emit('onStatus', record({}));
  await flushTimers(100);
  const left = () => (box.querySelector(`[data-testid="${marker}"]`) as HTMLElement | null)?.style.left;
  const before = left();
  expect(before).toMatch(/%$/);

  // Counted, not run: a frame the first drawing asked for cannot chain on.
  const frames = vi.spyOn(window, 'requestAnimationFrame').mockImplementation(() => 0);
  for (let i = 0; i < 30; i++) {
    // The figures change with every record; the level moves on the last.
    fake.emit('onStatus', record({ inputPeakDb: -30 - (i % 3), cpuPercent: 8 + i / 10, inputSpeechRmsDb: i === 29 ? -25 : -30 }));
    await flushTimers(64);
  }
  expect(left()).not.toBe(before);
  expect(frames).not.toHaveBeenCalled();
  frames.mockRestore();
  render(null, box);
  store.dispose();
});
