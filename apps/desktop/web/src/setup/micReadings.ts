// What the microphone step concludes from the meter's readings: whether the
// user has been heard (six speech readings in a row at -55 dB or more), how
// long it has been silent, the level verdict and the level warning.
import { freshTracker, levelVerdict, trackMicLevel, type LevelSample, type MicTracker } from '../vocab/levels';
import type { Verdict } from '../vocab/texts';

export const HEARD_AFTER = 6;
export const SILENT_DB = -55;
export const TROUBLE_AFTER_MS = 5000;
const KEEP_MS = 3000;

export interface MicProgress {
  heard: boolean;
  counter: number;
  silenceStart: number | null;
  samples: LevelSample[];
  verdict: Verdict | null;
  tracker: MicTracker;
}

export function freshProgress(now: number): MicProgress {
  return { heard: false, counter: 0, silenceStart: now, samples: [], verdict: null, tracker: freshTracker() };
}

// The progress after one reading; `justHeard` is true on the reading that
// first marks the user heard.
export function addReading(p: MicProgress, sample: LevelSample): { next: MicProgress; justHeard: boolean } {
  const loud = sample.peakDb >= SILENT_DB;
  const silenceStart = loud ? null : (p.silenceStart ?? sample.t);
  const counter = sample.speech && loud ? p.counter + 1 : 0;
  const justHeard = !p.heard && counter >= HEARD_AFTER;
  const samples = [...p.samples, sample].filter((s) => sample.t - s.t <= KEEP_MS);
  const verdict = levelVerdict(samples, sample.t) ?? p.verdict;
  return {
    next: { heard: p.heard || justHeard, counter, silenceStart, samples, verdict, tracker: trackMicLevel(p.tracker, sample) },
    justHeard,
  };
}

export function troubleShown(p: MicProgress, now: number): boolean {
  return !p.heard && p.silenceStart !== null && now - p.silenceStart >= TROUBLE_AFTER_MS;
}
