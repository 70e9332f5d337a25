// The Sound effects page's two simple controls: the warmth slider over the
// equaliser, and the background choice over the noise layers.
import type { CustomStages, LayerSettings, NoiseColor, Settings } from '../api/types';
import { clamp } from '../vocab/format';
import { setStages, stagesForMode } from '../vocab/settings';

export type BackgroundChoice = 'none' | NoiseColor;

export const BACKGROUND_BUTTONS: readonly { id: BackgroundChoice; label: string }[] = [
  { id: 'none', label: 'None' },
  { id: 'pink', label: 'Soft hiss' },
  { id: 'white', label: 'Bright hiss' },
  { id: 'brown', label: 'Deep rumble' },
];

const halfDb = (db: number) => Math.round(db * 2) / 2;

export function tonePosition(settings: Settings): number {
  return Math.round(clamp((settings.voice.eq.highGainDb / 6) * 100, 0, 100));
}

export function applyTone(settings: Settings, position: number): void {
  const share = clamp(position, 0, 100) / 100;
  settings.voice.eq.lowGainDb = halfDb(share * 3);
  settings.voice.eq.highGainDb = halfDb(share * 6);
}

// Null when the layers are more than one simple noise colour.
export function backgroundChoice(layers: readonly LayerSettings[]): BackgroundChoice | null {
  if (layers.length === 0) return 'none';
  const only = layers[0]!;
  return layers.length === 1 && only.source.kind === 'noise' ? only.source.color : null;
}

export function volumeToPosition(db: number | undefined): number {
  if (db === undefined) return 30;
  return Math.round(((clamp(db, -60, -10) + 60) / 50) * 100);
}

export function positionToVolume(position: number): number {
  return Math.round(-60 + (clamp(position, 0, 100) / 100) * 50);
}

export function currentStages(settings: Settings): CustomStages {
  return stagesForMode(settings.mode, settings.custom);
}

export function withStage(settings: Settings, stage: keyof CustomStages, on: boolean): void {
  setStages(settings, { ...currentStages(settings), [stage]: on });
}

export function backgroundAudible(settings: Settings): boolean {
  return currentStages(settings).background && !settings.backgroundMuted;
}

// Applies a press of one of the background buttons.
export function chooseBackground(settings: Settings, choice: BackgroundChoice): void {
  if (choice === 'none') {
    settings.layers = settings.layers.filter((l) => l.source.kind !== 'noise');
    if (settings.layers.length === 0) withStage(settings, 'background', false);
    return;
  }
  const first = settings.layers.find((l) => l.source.kind === 'noise');
  if (first) first.source = { kind: 'noise', color: choice };
  else settings.layers.unshift({ source: { kind: 'noise', color: choice }, volumeDb: positionToVolume(30), muted: false });
  settings.backgroundMuted = false;
  withStage(settings, 'background', true);
}

export function setFirstNoiseVolume(settings: Settings, position: number): void {
  const first = settings.layers.find((l) => l.source.kind === 'noise');
  if (first) first.volumeDb = positionToVolume(position);
}
