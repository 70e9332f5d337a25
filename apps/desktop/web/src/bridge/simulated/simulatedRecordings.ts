// The simulated recording takes: the one in progress, the saved list (one
// sample take to begin with) and the dropped samples a test may force on the
// next take.
import type * as T from '../../api/types';
import { clone } from './commandBus';

export const RECORDINGS_DIR = '/Users/demo/Music/Vellumix/Recordings';

const stamp = (ms: number) => {
  const d = new Date(ms);
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}${p(d.getMonth() + 1)}${p(d.getDate())}-${p(d.getHours())}${p(d.getMinutes())}${p(d.getSeconds())}`;
};

function takePaths(id: string, tracks: T.Tracks): string[] {
  const names = tracks === 'both' ? ['original', 'processed'] : [tracks];
  return names.map((t) => `${RECORDINGS_DIR}/${id}-${t}.wav`);
}

export class SimulatedRecordings {
  current: T.RecordingState | null = null;
  droppedSamples = 0;
  private takes: T.RecordingTake[] = [
    { id: '20260412-093015', paths: takePaths('20260412-093015', 'both'), bytes: 2_304_000, modifiedMs: Date.UTC(2026, 3, 12, 9, 30, 15) },
  ];

  list(): T.RecordingTake[] {
    return clone(this.takes);
  }

  start(tracks: T.Tracks): T.RecordingState {
    const now = Date.now();
    this.current = { startedAtMs: now, tracks, paths: takePaths(stamp(now), tracks) };
    return clone(this.current);
  }

  finish(): T.RecordingSummary {
    const rec = this.current!;
    const durationSec = (Date.now() - rec.startedAtMs) / 1000;
    const id = stamp(rec.startedAtMs);
    this.takes = [
      { id, paths: [...rec.paths], bytes: Math.round(durationSec * 48000 * 4) * rec.paths.length, modifiedMs: Date.now() },
      ...this.takes.filter((r) => r.id !== id),
    ];
    this.current = null;
    const dropped = this.droppedSamples;
    this.droppedSamples = 0;
    return {
      paths: [...rec.paths],
      durationSec,
      droppedSamples: dropped,
      error: dropped > 0 ? `${dropped} samples were dropped` : null,
    };
  }

  delete(id: string): T.RecordingTake[] {
    this.takes = this.takes.filter((r) => r.id !== id);
    return this.list();
  }

  clear(): void {
    this.takes = [];
  }
}
