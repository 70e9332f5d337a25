// The application's preferences (open at login, start hidden, setup done) and
// the processing controls the governor owns: mode, on and off, quality and the
// global shortcut.
import type * as T from '../api/types';
import { errorText } from '../bridge/errorText';
import type { StoreCore } from './storeCore';

export class PreferenceActions {
  constructor(private readonly core: StoreCore) {}

  setPrefs = async (patch: T.PrefsPatch): Promise<void> => {
    const { backend, state, messages, sync } = this.core;
    try {
      state.prefs.value = await backend.setAppPrefs(patch);
      if (patch.openAtLogin !== undefined) messages.announce(patch.openAtLogin ? 'Open at login on' : 'Open at login off');
    } catch (e) {
      messages.pushError(errorText(e));
      await sync.refreshPrefs();
    }
  };

  private async processingCall(call: () => Promise<T.ProcessingState>, announce?: (p: T.ProcessingState) => string) {
    const { state, messages, sync } = this.core;
    try {
      const p = await call();
      state.processing.value = p;
      if (announce) messages.announce(announce(p));
    } catch (e) {
      messages.pushError(errorText(e));
      await sync.refreshProcessing();
    }
  }

  setProcessingMode = (mode: T.ProcessingMode) =>
    this.processingCall(
      () => this.core.backend.setProcessingMode(mode),
      (p) => `Noise cancellation: ${p.statusLine || mode}`,
    );

  setProcessingEnabled = (on: boolean) =>
    this.processingCall(
      () => this.core.backend.setProcessingEnabled(on),
      () => (on ? 'Noise cancellation on' : 'Noise cancellation off'),
    );

  toggleProcessing = () => this.setProcessingEnabled(!(this.core.state.processing.value?.on ?? false));

  setQuality = (quality: T.Quality) => this.processingCall(() => this.core.backend.setQuality(quality));

  setShortcut = async (text: string): Promise<string | null> => {
    try {
      this.core.state.processing.value = await this.core.backend.setShortcut(text);
      return null;
    } catch (e) {
      return errorText(e);
    }
  };
}
