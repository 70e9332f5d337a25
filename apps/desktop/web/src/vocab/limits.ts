// Bounds and slider steps of every settings control.
export interface Limit {
  min: number;
  max: number;
  step: number;
}

export const LIMITS = {
  attenuationDb: { min: 0, max: 100, step: 1 },
  layerVolumeDb: { min: -60, max: 0, step: 1 },
  outputGainDb: { min: -18, max: 18, step: 0.5 },
  highPassHz: { min: 20, max: 400, step: 5 },
  eqLowFreqHz: { min: 40, max: 400, step: 5 },
  eqMidFreqHz: { min: 200, max: 6000, step: 50 },
  eqHighFreqHz: { min: 2000, max: 16000, step: 100 },
  eqGainDb: { min: -12, max: 12, step: 0.5 },
  eqMidQ: { min: 0.3, max: 4, step: 0.1 },
  compThresholdDb: { min: -60, max: 0, step: 1 },
  compRatio: { min: 1, max: 20, step: 0.5 },
  compAttackMs: { min: 1, max: 100, step: 1 },
  compReleaseMs: { min: 10, max: 1000, step: 10 },
  compKneeDb: { min: 0, max: 24, step: 1 },
  compMakeupDb: { min: 0, max: 18, step: 0.5 },
  duckThresholdDb: { min: -60, max: -10, step: 1 },
  duckDepthDb: { min: 0, max: 40, step: 1 },
  duckAttackMs: { min: 1, max: 200, step: 1 },
  duckReleaseMs: { min: 20, max: 2000, step: 10 },
  duckHoldMs: { min: 0, max: 1000, step: 10 },
  echoStrength: { min: 0, max: 1, step: 0.05 },
  bufferFrames: { min: 64, max: 2048, step: 1 },
} as const satisfies Record<string, Limit>;

export const BUFFER_SIZES = [128, 256, 512, 1024] as const;
export const ROOM_SAMPLE_RATES = [16000, 32000, 48000] as const;
export const MAX_LAYERS = 8;

// The room page is switched off in this product configuration. A build with
// VITE_ROOM_AVAILABLE=on (used only by the page's room tests) switches it on.
export const ROOM_AVAILABLE: boolean = import.meta.env.VITE_ROOM_AVAILABLE === 'on';
