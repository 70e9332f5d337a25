// The engine: start, stop and restart it, mute it, point the call app's
// output back at the virtual microphone, and apply settings that need a
// restart (by itself after a pause, unless a room would be cut off by it).
import { effect, type ReadonlySignal } from '@preact/signals';
import type * as T from '../api/types';
import { errorText } from '../bridge/errorText';
import type { RecordingActions } from './recordingActions';
import type { StoreCore } from './storeCore';

export class EngineActions {
  private applyTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly core: StoreCore,
    private readonly recordings: RecordingActions,
    private readonly inRoom: ReadonlySignal<boolean>,
    private readonly autoApplyMs: number | null,
  ) {}

  start = (): Promise<void> => {
    const { backend, state, messages, sync } = this.core;
    return messages.withBusy('engine', async () => {
      await sync.flushSettings();
      state.lastSession.value = null;
      const app = await messages.report(backend.startEngine);
      if (app) sync.mergeAppState(app);
    });
  };

  private stopOnce = async (): Promise<boolean> => {
    const summary = await this.core.messages.report(this.core.backend.stopEngine);
    if (summary) this.handleSession(summary);
    await this.core.sync.refreshAppState();
    return summary !== undefined;
  };

  stop = (): Promise<void> => this.core.messages.withBusy('engine', async () => void (await this.stopOnce()));

  restart = async (): Promise<void> => {
    const stopped = await this.core.messages.withBusy('engine', this.stopOnce);
    if (stopped) await this.start();
  };

  handleSession(summary: T.SessionSummary): void {
    const { state } = this.core;
    state.lastSession.value = summary;
    if (summary.recording) {
      this.recordings.finishedRecording(summary.recording);
      void this.core.sync.refreshRecordings();
    }
    const app = state.app.value;
    if (app?.recording) state.app.value = { ...app, recording: null };
  }

  setMasterMuted = async (muted: boolean): Promise<void> => {
    const { backend, state, messages, sync } = this.core;
    const app = state.app.value;
    if (app) state.app.value = { ...app, masterMuted: muted };
    try {
      sync.mergeAppState(await backend.setMasterMuted(muted));
    } catch (e) {
      messages.pushError(errorText(e));
      await sync.reloadAppState();
    }
  };

  fixCallApp = (): Promise<void> => {
    const { backend, state, messages, sync } = this.core;
    return messages.withBusy('engine', async () => {
      await sync.flushSettings();
      const app = await messages.report(backend.fixCallAppOutput);
      if (!app) return;
      sync.mergeAppState(app);
      state.callAppProblem.value = 'none';
      messages.announce('Fixed: your voice now goes to Vellumix Microphone.');
      await sync.refreshVirtualMic();
    });
  };

  // Follows whether the running engine needs a restart; answers the disposer.
  watch(): () => void {
    let restartNeeded = false;
    return effect(() => {
      const app = this.core.state.app.value;
      const needed = (app?.restartRequired ?? false) && app?.engine === 'running';
      if (needed !== restartNeeded) {
        restartNeeded = needed;
        this.restartNeededChanged(needed);
      }
    });
  }

  private restartNeededChanged(needed: boolean): void {
    const { state } = this.core;
    if (needed) {
      if (this.autoApplyMs === null || this.inRoom.value) {
        state.applyFailed.value = true;
      } else {
        if (this.applyTimer) clearTimeout(this.applyTimer);
        this.applyTimer = setTimeout(() => {
          this.applyTimer = null;
          void this.applyNow();
        }, this.autoApplyMs);
      }
    } else {
      if (this.applyTimer) clearTimeout(this.applyTimer);
      this.applyTimer = null;
      state.applyFailed.value = false;
    }
  }

  applyNow = async (): Promise<void> => {
    const { state, sync } = this.core;
    if (this.applyTimer) clearTimeout(this.applyTimer);
    this.applyTimer = null;
    state.applyFailed.value = false;
    await sync.flushSettings();
    if (state.app.value?.restartRequired) await this.restart();
    const app = state.app.value;
    if (app?.restartRequired || app?.engine === 'failed') state.applyFailed.value = true;
  };

  dispose(): void {
    if (this.applyTimer) clearTimeout(this.applyTimer);
  }
}
