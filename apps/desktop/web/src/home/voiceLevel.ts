// The voice-level scale of the Home page and the popover, and the delay
// figures of the Advanced fold.
import type { LatencyPart, MicLevelWarning, StatusEvent } from '../api/types';

const POINTS: [number, number][] = [
  [-70, 0],
  [-46, 30],
  [-20, 70],
  [-6, 100],
];

export function levelToPosition(db: number): number {
  if (db <= POINTS[0]![0]) return 0;
  for (let i = 1; i < POINTS.length; i++) {
    const [x1, y1] = POINTS[i]!;
    const [x0, y0] = POINTS[i - 1]!;
    if (db <= x1) return y0 + ((db - x0) / (x1 - x0)) * (y1 - y0);
  }
  return 100;
}

export type LevelName = 'quiet' | 'good' | 'loud';
export const LEVEL_NAMES: Record<LevelName, string> = { quiet: 'Too quiet', good: 'Good', loud: 'Too loud' };

// None unless the engine runs with its devices: a level only while the voice is heard.
export function voiceLevelPosition(
  status: StatusEvent | null,
  running: boolean,
  warning: MicLevelWarning | null,
): { position: number; level: LevelName | null } | null {
  // While a device is being recovered the last level is stale: nothing is heard.
  if (!running || !status || status.recovery) return null;
  const hasSpeech = status.inputSpeechRmsDb > -120;
  let position = levelToPosition(hasSpeech ? status.inputSpeechRmsDb : status.inputPeakDb - 12);
  if (warning === 'quiet') position = Math.min(position, 26);
  if (warning === 'loud') position = Math.max(position, 82);
  const level: LevelName | null = warning === 'quiet' || warning === 'loud' ? warning : hasSpeech ? 'good' : null;
  return { position, level };
}

export interface LatencyGroup {
  id: 'input' | 'model' | 'output';
  label: string;
  ms: number;
}

const INPUT_PARTS = ['Input buffer', 'Input resampler', 'Framing', 'Input backlog'];
const OUTPUT_PARTS = ['Output cushion', 'Output wait', 'Output buffer'];

export function latencyGroups(parts: readonly LatencyPart[]): LatencyGroup[] {
  const sum = (pick: (label: string) => boolean) =>
    Math.round(parts.filter((p) => pick(p.label)).reduce((s, p) => s + p.ms, 0) * 10) / 10;
  return [
    { id: 'input', label: 'Microphone and device buffers', ms: sum((l) => INPUT_PARTS.includes(l)) },
    { id: 'model', label: 'AI noise model', ms: sum((l) => !INPUT_PARTS.includes(l) && !OUTPUT_PARTS.includes(l)) },
    { id: 'output', label: 'Output buffer', ms: sum((l) => OUTPUT_PARTS.includes(l)) },
  ];
}

export function latencyGrade(ms: number): string {
  return ms < 60 ? 'Very low' : ms < 100 ? 'Low' : ms < 150 ? 'Noticeable' : 'High';
}
