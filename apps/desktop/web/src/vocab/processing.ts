// When to run, the noise-model quality choices, and the status line of a
// processing state as the simulated backend forms it.
import type { ProcessingMode, ProcessingPhase, Quality } from '../api/types';

export interface Choice<T extends string> {
  id: T;
  label: string;
  hint: string;
}

export const PROCESSING_MODES: readonly Choice<ProcessingMode>[] = [
  { id: 'automatic', label: 'Only during calls', hint: 'Runs only while a call app is listening.' },
  { id: 'alwaysOn', label: 'Always', hint: 'Runs all the time.' },
  { id: 'off', label: 'Off', hint: 'Never runs.' },
];

export const QUALITIES: readonly Choice<Quality>[] = [
  { id: 'eco', label: 'Light (saves battery)', hint: 'Saves battery. Fine for most rooms.' },
  { id: 'max', label: 'Strong (very noisy rooms)', hint: 'For very noisy rooms. Uses more battery.' },
];

export function processingModeInfo(mode: ProcessingMode): Choice<ProcessingMode> {
  return PROCESSING_MODES.find((m) => m.id === mode) ?? PROCESSING_MODES[0]!;
}

export function statusLine(mode: ProcessingMode, phase: ProcessingPhase): string {
  if (phase === 'off') return 'Off';
  const tail: Record<Exclude<ProcessingPhase, 'off'>, string> = {
    sleeping: 'waiting for a call',
    waking: 'starting',
    inCall: 'in a call',
    ending: 'call ended, stopping soon',
    on: mode === 'alwaysOn' ? 'running' : 'on (cannot detect calls here)',
    problem: 'not running',
  };
  return `${processingModeInfo(mode).label} · ${tail[phase]}`;
}
