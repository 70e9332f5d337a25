// Keeps the page's application state and the native one in step: settings
// edits stream to the native side at most once per throttle interval, answers
// never overwrite edits still on their way, and every listing can be read
// again on demand.
import type { Signal } from '@preact/signals';
import type * as T from '../api/types';
import type { Backend } from '../bridge/backend';
import { errorText } from '../bridge/errorText';
import type { Messages } from './messages';
import type { StoreSignals } from './storeSignals';
import { clone, json } from './values';

export class SettingsSync {
  private dirty = false;
  private sending: Promise<void> | null = null;
  private sendTimer: ReturnType<typeof setTimeout> | null = null;
  private lastSendStart = -Infinity;
  private lastDevicePair: string | null = null;

  constructor(
    private readonly backend: Backend,
    private readonly state: StoreSignals,
    private readonly messages: Messages,
    private readonly throttleMs: number,
    private readonly now: () => number,
  ) {}

  private devicePair(s: T.Settings): string {
    return json([s.inputDevice, s.outputDevice]);
  }

  private editing(): boolean {
    return this.dirty || this.sending !== null;
  }

  mergeAppState(next: T.AppState): void {
    const current = this.state.app.value;
    this.state.app.value = current && this.editing() ? { ...next, settings: current.settings } : next;
  }

  takeFirstAppState(app: T.AppState): void {
    if (this.lastDevicePair === null) this.lastDevicePair = this.devicePair(app.settings);
    this.mergeAppState(app);
  }

  refreshAppState = async (): Promise<void> => {
    const app = await this.messages.report(this.backend.getAppState);
    if (app) this.takeFirstAppState(app);
  };

  async reloadAppState(): Promise<void> {
    const app = await this.messages.report(this.backend.getAppState);
    if (app) this.state.app.value = app;
  }

  private async refreshInto<V>(target: Signal<V>, call: () => Promise<V>): Promise<void> {
    const value = await this.messages.report(call);
    if (value !== undefined) target.value = value;
  }

  // A listing that fails (the sound server is down) leaves no devices
  // behind: the last list would claim a microphone that cannot be found.
  refreshDevices = async (): Promise<void> => {
    const listed = await this.messages.report(this.backend.listDevices);
    this.state.devices.value = listed ?? { inputs: [], outputs: [] };
  };
  refreshPrefs = () => this.refreshInto(this.state.prefs, this.backend.getAppPrefs);
  // A native side without a governor answers null, which is stored as well.
  refreshProcessing = () => this.refreshInto(this.state.processing, this.backend.getProcessingState);
  refreshRecordings = () => this.refreshInto(this.state.recordings, this.backend.listRecordings);
  refreshVirtualMic = () => this.refreshInto(this.state.virtualMic, this.backend.getVirtualMicStatus);

  patchSettings = (change: (settings: T.Settings) => void): void => {
    const app = this.state.app.value;
    if (!app) return;
    const settings = clone(app.settings);
    change(settings);
    this.state.app.value = { ...app, settings };
    this.dirty = true;
    this.schedule();
  };

  private schedule(): void {
    if (this.sending || this.sendTimer) return;
    const wait = this.lastSendStart + this.throttleMs - this.now();
    if (wait <= 0) {
      void this.send();
      return;
    }
    this.sendTimer = setTimeout(() => {
      this.sendTimer = null;
      void this.send();
    }, wait);
  }

  private send(): Promise<void> {
    const app = this.state.app.value;
    if (!app) {
      this.dirty = false;
      return Promise.resolve();
    }
    this.dirty = false;
    this.lastSendStart = this.now();
    const sent = clone(app.settings);
    const run = (async () => {
      try {
        const result = await this.backend.updateSettings(sent);
        const current = this.state.app.value;
        this.state.app.value = this.dirty && current ? { ...result, settings: current.settings } : result;
        const pair = this.devicePair(sent);
        if (pair !== this.lastDevicePair) {
          this.lastDevicePair = pair;
          void this.refreshVirtualMic();
        }
      } catch (e) {
        this.messages.pushError(errorText(e));
        this.dirty = false;
        await this.reloadAppState();
      }
    })();
    this.sending = run.finally(() => {
      this.sending = null;
      if (this.dirty) this.schedule();
    });
    return this.sending;
  }

  flushSettings = async (): Promise<void> => {
    if (this.sendTimer) clearTimeout(this.sendTimer);
    this.sendTimer = null;
    while (this.dirty || this.sending) {
      if (this.sending) await this.sending;
      else await this.send();
      if (this.sendTimer) clearTimeout(this.sendTimer);
      this.sendTimer = null;
    }
  };

  async discardEdits(): Promise<void> {
    if (this.sendTimer) clearTimeout(this.sendTimer);
    this.sendTimer = null;
    this.dirty = false;
    if (this.sending) await this.sending;
  }

  dispose(): void {
    if (this.sendTimer) clearTimeout(this.sendTimer);
  }
}
