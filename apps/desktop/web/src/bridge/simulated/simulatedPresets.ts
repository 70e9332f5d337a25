// The simulated presets: three to begin with, names unique whatever their case.
import type * as T from '../../api/types';
import { defaultSettings } from '../../vocab/settings';
import { clone } from './commandBus';

export class SimulatedPresets {
  private readonly presets = new Map<string, T.Settings>();

  constructor(outputDevice: string | null) {
    for (const name of ['Noisy office', 'Podcast voice', 'Cafe ambience']) {
      const preset = defaultSettings();
      preset.outputDevice = outputDevice;
      if (name === 'Podcast voice') preset.mode = 'voiceStudio';
      if (name === 'Cafe ambience') {
        preset.mode = 'noiseReplacement';
        preset.layers = [{ source: { kind: 'noise', color: 'brown' }, volumeDb: -30, muted: false }];
      }
      this.presets.set(name, preset);
    }
  }

  names(): string[] {
    return [...this.presets.keys()].sort((a, b) => a.localeCompare(b));
  }

  save(name: string, settings: T.Settings): void {
    const trimmed = name.trim();
    if (trimmed === '' || trimmed.length > 64 || /[/\\]/.test(trimmed)) throw `Invalid preset name: ${name}`;
    for (const existing of [...this.presets.keys()])
      if (existing.toLowerCase() === trimmed.toLowerCase()) this.presets.delete(existing);
    this.presets.set(trimmed, clone(settings));
  }

  load(name: string): T.Settings {
    const preset = this.presets.get(name);
    if (!preset) throw `Preset not found: ${name}`;
    return clone(preset);
  }

  delete(name: string): void {
    if (!this.presets.delete(name)) throw `Preset not found: ${name}`;
  }

  clear(): void {
    this.presets.clear();
  }
}
