// Presets: save the settings as they stand, load one (dropping edits still on
// their way, which the preset replaces) and delete one.
import type { StoreCore } from './storeCore';

export class PresetActions {
  constructor(private readonly core: StoreCore) {}

  savePreset = (name: string): Promise<boolean> => {
    const { backend, messages, sync } = this.core;
    return messages.withBusy('presets', async () => {
      await sync.flushSettings();
      const app = await messages.report(() => backend.savePreset(name));
      if (app) sync.mergeAppState(app);
      return app !== undefined;
    });
  };

  loadPreset = (name: string): Promise<boolean> => {
    const { backend, state, messages, sync } = this.core;
    return messages.withBusy('presets', async () => {
      await sync.discardEdits();
      const app = await messages.report(() => backend.loadPreset(name));
      if (app) state.app.value = app;
      return app !== undefined;
    });
  };

  deletePreset = (name: string): Promise<boolean> => {
    const { backend, messages, sync } = this.core;
    return messages.withBusy('presets', async () => {
      const app = await messages.report(() => backend.deletePreset(name));
      if (app) sync.mergeAppState(app);
      return app !== undefined;
    });
  };
}
