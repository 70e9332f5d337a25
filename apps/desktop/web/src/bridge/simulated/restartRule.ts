// Whether settings changed since the engine started need it started again.
// The native side decides this on both settings after clamping them, so two
// settings that clamp alike (a display name with a trailing space) need no
// restart; the page must show the same banner whichever side answers.
import type * as T from '../../api/types';
import { LIMITS, ROOM_SAMPLE_RATES } from '../../vocab/limits';

const MAX_DISPLAY_NAME_CHARS = 40;
// C0 controls, DEL and C1 controls.
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/gu;

function clampedName(name: string): string {
  const chars = [...name.replace(CONTROL, '').trim()];
  return chars.slice(0, MAX_DISPLAY_NAME_CHARS).join('').trimEnd();
}

function clampedSpeaker(device: string | null): string | null {
  const trimmed = device?.trim() ?? '';
  return trimmed === '' ? null : trimmed;
}

function clampedRate(hz: number): number {
  if ((ROOM_SAMPLE_RATES as readonly number[]).includes(hz)) return hz;
  return hz <= 24000 ? 16000 : hz <= 40000 ? 32000 : 48000;
}

function clampedFrames(frames: number | null): number | null {
  const { min, max } = LIMITS.bufferFrames;
  return frames === null ? null : Math.min(max, Math.max(min, frames));
}

// The fields whose change needs a new engine, each in its clamped form.
function restartKey(s: T.Settings): unknown[] {
  return [
    s.inputDevice,
    s.outputDevice,
    s.model,
    clampedFrames(s.bufferFrames),
    s.allowFeedback,
    s.room.role,
    clampedName(s.room.displayName),
    clampedSpeaker(s.room.speakerDevice),
    clampedRate(s.room.sampleRateHz),
  ];
}

export function restartRequired(applied: T.Settings, next: T.Settings): boolean {
  const a = restartKey(applied);
  const b = restartKey(next);
  return a.some((v, i) => v !== b[i]);
}
