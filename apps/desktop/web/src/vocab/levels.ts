// The two listening rules computed in the page: the fallback microphone-level
// tracker (used while the native side sends no warning) and the verdict of a
// short test recording.
import type { MicLevelWarning } from '../api/types';
import type { Verdict } from './texts';

export interface LevelSample {
  t: number; // ms
  peakDb: number;
  speech: boolean;
}

const isActive = (s: LevelSample) => s.speech || s.peakDb >= -50;
const isHot = (s: LevelSample) => s.peakDb >= -1;

function percentile(sorted: readonly number[], q: number): number {
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))]!;
}

const ascending = (a: number, b: number) => a - b;

export function speechLevel(samples: readonly LevelSample[]): number | null {
  const active = samples.filter(isActive);
  if (active.length < 10 || active.length < 0.3 * samples.length) return null;
  const all = samples.map((s) => s.peakDb).sort(ascending);
  if (percentile(all, 0.9) - percentile(all, 0.1) < 6) return null;
  return percentile(active.map((s) => s.peakDb).sort(ascending), 0.9);
}

export function isTooLoud(samples: readonly LevelSample[]): boolean {
  let runs = 0;
  let hot = 0;
  let inRun = false;
  for (const s of samples) {
    if (isHot(s)) {
      hot += 1;
      if (!inRun) runs += 1;
      inRun = true;
    } else {
      inRun = false;
    }
  }
  return runs >= 3 || hot >= 15;
}

export interface MicTracker {
  samples: LevelSample[];
  startMs: number | null;
  warning: Exclude<MicLevelWarning, 'none'> | null;
  lastActiveMs: number | null;
  lastHotMs: number | null;
}

export function freshTracker(): MicTracker {
  return { samples: [], startMs: null, warning: null, lastActiveMs: null, lastHotMs: null };
}

export function trackMicLevel(previous: MicTracker, sample: LevelSample): MicTracker {
  const now = sample.t;
  const last = previous.samples[previous.samples.length - 1];
  const state: MicTracker =
    last === undefined || now - last.t > 1500
      ? freshTracker()
      : { ...previous, samples: previous.samples.filter((s) => now - s.t <= 5000) };
  state.startMs ??= now;
  state.samples.push(sample);
  if (isActive(sample)) state.lastActiveMs = now;
  if (isHot(sample)) state.lastHotMs = now;

  if (isTooLoud(state.samples)) {
    state.warning = 'loud';
  } else if (state.warning === 'loud') {
    if (state.lastHotMs === null || now - state.lastHotMs > 8000) state.warning = null;
  } else if (state.warning === 'quiet') {
    const recent = state.samples.filter((s) => now - s.t <= 2000);
    const heard = recent.filter((s) => s.peakDb >= -30).length >= 3;
    if (heard || state.lastActiveMs === null || now - state.lastActiveMs > 20000) {
      state.warning = null;
      state.samples = recent;
      state.startMs = now;
    }
  } else if (now - state.startMs >= 5000) {
    const level = speechLevel(state.samples);
    if (level !== null && level < -35) state.warning = 'quiet';
  }
  return state;
}

export function levelVerdict(samples: readonly LevelSample[], nowMs: number): Verdict | null {
  const windowed = samples.filter((s) => nowMs - s.t <= 3000);
  if (windowed.some(isHot) && isTooLoud(windowed)) return 'loud';
  const level = speechLevel(windowed);
  if (level === null) return null;
  if (level >= -3) return 'loud';
  if (level < -24) return 'quiet';
  return 'good';
}
