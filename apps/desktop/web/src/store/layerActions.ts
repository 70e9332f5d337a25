// Background layers: add a noise or a picked file, change and remove one. Every
// change goes out through the settings stream.
import type { ReadonlySignal } from '@preact/signals';
import type * as T from '../api/types';
import type { StoreCore } from './storeCore';

const TOO_MANY_LAYERS = 'At most 8 background layers are allowed';

export class LayerActions {
  constructor(
    private readonly core: StoreCore,
    private readonly canAddLayer: ReadonlySignal<boolean>,
  ) {}

  addNoiseLayer = (color: T.NoiseColor): void => {
    if (!this.canAddLayer.value) return this.core.messages.pushError(TOO_MANY_LAYERS);
    this.core.sync.patchSettings((s) => s.layers.push({ source: { kind: 'noise', color }, volumeDb: -30, muted: false }));
  };

  importFileLayer = async (): Promise<void> => {
    const { backend, messages, sync } = this.core;
    if (!this.canAddLayer.value) return messages.pushError(TOO_MANY_LAYERS);
    const path = await messages.report(backend.pickAudioFile);
    if (!path || !this.canAddLayer.value) return;
    sync.patchSettings((s) => s.layers.push({ source: { kind: 'file', path }, volumeDb: -20, muted: false }));
  };

  updateLayer = (index: number, fields: Partial<T.LayerSettings>): void =>
    this.core.sync.patchSettings((s) => {
      const layer = s.layers[index];
      if (layer) Object.assign(layer, fields);
    });

  removeLayer = (index: number): void => this.core.sync.patchSettings((s) => void s.layers.splice(index, 1));
}
