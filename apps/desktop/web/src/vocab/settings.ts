// The page's copy of the default settings, and the processing modes with the
// stages each one runs.
import type { CustomStages, ModeSetting, Settings } from '../api/types';

export function defaultSettings(): Settings {
  return {
    version: 1,
    inputDevice: null,
    outputDevice: null,
    allowFeedback: false,
    keepOutput: false,
    mode: 'cleanVoice',
    custom: { noiseSuppression: true, voiceEnhancement: false, background: false },
    model: 'standard',
    attenuationDb: 100,
    layers: [],
    backgroundMuted: false,
    ducking: {
      enabled: false,
      thresholdDb: -40,
      depthDb: 12,
      attackMs: 20,
      releaseMs: 400,
      holdMs: 150,
    },
    voice: {
      highPass: { enabled: true, frequencyHz: 80 },
      eq: {
        lowFreqHz: 120,
        lowGainDb: 0,
        midFreqHz: 2500,
        midQ: 1,
        midGainDb: 0,
        highFreqHz: 8000,
        highGainDb: 0,
      },
      compressor: {
        enabled: true,
        thresholdDb: -18,
        ratio: 3,
        attackMs: 10,
        releaseMs: 120,
        kneeDb: 6,
        makeupDb: 3,
      },
      outputGainDb: 0,
    },
    echoCancellation: { enabled: false, strength: 0.5 },
    bufferFrames: null,
    autoMicLevel: true,
    room: {
      role: 'none',
      mode: 'singleAudio',
      displayName: '',
      lastHostAddress: null,
      speakerDevice: null,
      sampleRateHz: 16000,
    },
  };
}

export interface ModeInfo {
  id: ModeSetting;
  label: string;
  description: string;
}

export const MODES: readonly ModeInfo[] = [
  { id: 'original', label: 'Original', description: 'Your microphone passes through untouched.' },
  {
    id: 'cleanVoice',
    label: 'Remove background noise',
    description: 'Removes background noise from your microphone and leaves your voice natural.',
  },
  {
    id: 'noiseAddition',
    label: 'Noise addition',
    description: 'Keeps your microphone as it is and mixes the chosen background sounds on top of it.',
  },
  {
    id: 'noiseReplacement',
    label: 'Noise replacement',
    description: 'Removes the real noise, then plays the chosen background sounds in its place.',
  },
  {
    id: 'voiceStudio',
    label: 'Voice studio',
    description: 'Removes noise, then shapes your voice with a high-pass filter, equaliser and compressor.',
  },
  {
    id: 'custom',
    label: 'Custom',
    description: 'Choose which parts run: noise removal, voice studio and background sound.',
  },
];

export const MAIN_MODES: readonly ModeSetting[] = ['cleanVoice', 'original'];
export const MORE_MODES: readonly ModeSetting[] = MODES.map((m) => m.id).filter(
  (id) => !MAIN_MODES.includes(id),
);

export function modeInfo(mode: ModeSetting): ModeInfo {
  return MODES.find((m) => m.id === mode) ?? MODES[1]!;
}

export function modeLabel(mode: ModeSetting): string {
  const label = modeInfo(mode).label;
  return mode === 'cleanVoice' ? `${label} (recommended)` : label;
}

export const STAGE_LABELS: Record<keyof CustomStages, string> = {
  noiseSuppression: 'Noise removal',
  voiceEnhancement: 'Voice studio',
  background: 'Background sound',
};

const FIXED_STAGES: Record<Exclude<ModeSetting, 'custom'>, CustomStages> = {
  original: { noiseSuppression: false, voiceEnhancement: false, background: false },
  cleanVoice: { noiseSuppression: true, voiceEnhancement: false, background: false },
  noiseAddition: { noiseSuppression: false, voiceEnhancement: false, background: true },
  noiseReplacement: { noiseSuppression: true, voiceEnhancement: false, background: true },
  voiceStudio: { noiseSuppression: true, voiceEnhancement: true, background: false },
};

export function stagesForMode(mode: ModeSetting, custom: CustomStages): CustomStages {
  return mode === 'custom' ? { ...custom } : { ...FIXED_STAGES[mode] };
}

function sameStages(a: CustomStages, b: CustomStages): boolean {
  return (
    a.noiseSuppression === b.noiseSuppression &&
    a.voiceEnhancement === b.voiceEnhancement &&
    a.background === b.background
  );
}

// Picks the first fixed mode that runs exactly the wanted stages, else custom.
export function setStages(settings: Settings, wanted: CustomStages): void {
  for (const m of MODES) {
    if (m.id === 'custom') continue;
    if (sameStages(FIXED_STAGES[m.id], wanted)) {
      settings.mode = m.id;
      return;
    }
  }
  settings.mode = 'custom';
  settings.custom = { ...wanted };
}
