// The simulated native side asks for a restart exactly where the native one
// does, so that the page shows the same banner whichever side answers.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import type * as T from '../../src/api/types';
import { SimulatedBackend } from '../../src/bridge/simulated/SimulatedBackend';

type Change = (s: T.Settings) => void;

const answer = async <V>(p: Promise<V>): Promise<V> => {
  await vi.advanceTimersByTimeAsync(1);
  return p;
};

// A backend whose engine runs with the default settings changed by `prepare`.
async function runningWith(prepare: Change): Promise<{ sim: SimulatedBackend; settings: T.Settings }> {
  const sim = new SimulatedBackend({ commandDelayMs: 0, startDelayMs: 0, statusTickMs: 60_000, seed: 1, query: new URLSearchParams(), rooms: true });
  await answer(sim.stopEngine());
  const settings = (await answer(sim.getAppState())).settings;
  prepare(settings);
  await answer(sim.updateSettings(settings));
  await answer(sim.startEngine());
  await vi.advanceTimersByTimeAsync(1);
  expect((await answer(sim.getAppState())).engine).toBe('running');
  return { sim, settings };
}

describe('restart rule of the simulated native side', () => {
  beforeEach(() => void vi.useFakeTimers());
  afterEach(() => void vi.useRealTimers());

  const same: Change = () => {};
  const cases: [string, Change, Change, boolean][] = [
    ['a room role change', same, (s) => void (s.room.role = 'host'), true],
    ['a display name change', same, (s) => void (s.room.displayName = 'Ann'), true],
    ['a display name that differs only by white space', (s) => void (s.room.displayName = 'Ann'), (s) => void (s.room.displayName = ' Ann '), false],
    ['a sample rate that clamps to the one in use', same, (s) => void (s.room.sampleRateHz = 20000), false],
    ['an input device change', same, (s) => void (s.inputDevice = 'elsewhere'), true],
    ['a buffer size beyond the largest, from the largest', (s) => void (s.bufferFrames = 2048), (s) => void (s.bufferFrames = 4096), false],
    ['a change the running engine takes live', same, (s) => void (s.attenuationDb = 12), false],
  ];
  test.each(cases)('%s', async (_, prepare, change, wanted) => {
    const { sim, settings } = await runningWith(prepare);
    change(settings);
    expect((await answer(sim.updateSettings(settings))).restartRequired).toBe(wanted);
  });

  test('hosting and leaving a room start the engine with it, so no restart is left pending', async () => {
    const { sim } = await runningWith(same);
    await answer(sim.roomHostStart(null, 'speakerTiles'));
    expect((await answer(sim.getAppState())).restartRequired).toBe(false);
    await answer(sim.roomLeave());
    expect((await answer(sim.getAppState())).restartRequired).toBe(false);
  });
});
