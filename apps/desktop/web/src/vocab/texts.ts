// Fixed texts shared by several views.
import type { MicLevelWarning } from '../api/types';

export const MIC_LEVEL_TEXT: Record<Exclude<MicLevelWarning, 'none'>, string> = {
  quiet: 'The other person may not hear you well — your microphone is too quiet.',
  loud: 'Your voice may sound harsh or crackly to others — your microphone is too loud.',
};
export const OPEN_SOUND_SETTINGS = 'Open Sound settings';
export const FIX_IT = 'Fix it';
export const OPENS_SOUND_SETTINGS = 'Opens Sound settings';
export const SOUND_SETTINGS_FALLBACK =
  'Open your system’s Sound settings and change the microphone’s input volume.';

export type Verdict = 'quiet' | 'good' | 'loud';
export const VERDICT_TEXT: Record<Verdict, string> = {
  quiet: 'Too quiet. Raise the input volume.',
  good: 'Good level.',
  loud: 'Too loud. Lower the input volume.',
};

export const PRODUCT = 'Vellumix';
export const VIRTUAL_MIC_NAME = 'Vellumix Microphone';
export const VIRTUAL_MIC_UID = 'com.vellumix.mic';
export const APP_OUTPUT_NAME = 'Vellumix (app output — do not select)';
export const APP_OUTPUT_UID = 'com.vellumix.out';
export const ALT_OUTPUT_NAME = 'Vellumix Output';
export const APP_OUTPUT_LABEL = 'Vellumix (recommended)';
