// The setup guide's part of the store: its reactive record and the operations
// over the setup services. Operations never throw and never add to the error
// list; each answers a result record that its caller shows in place.
import { signal, type Signal } from '@preact/signals';
import type * as T from '../api/types';
import type { Backend, Unlisten } from '../bridge/backend';
import { errorText } from '../bridge/errorText';

export type SetupResult<V> = { ok: true; value: V } | { ok: false; error: string };

export interface SetupLevel extends T.LevelEvent {
  at: number;
}

export interface SetupRecord {
  open: boolean;
  permission: T.MicPermissionInfo | null;
  permissionBusy: boolean;
  defaultInput: T.DefaultInputInfo | null;
  apps: T.InstalledApps;
  level: SetupLevel | null;
  meterRunning: boolean;
  record: T.RecordEvent | null;
  playback: T.PlaybackEvent | null;
  hasRecording: boolean;
}

export class SetupState {
  readonly state: Signal<SetupRecord> = signal({
    open: false,
    permission: null,
    permissionBusy: false,
    defaultInput: null,
    apps: { zoom: false },
    level: null,
    meterRunning: false,
    record: null,
    playback: null,
    hasRecording: false,
  });

  // Every reading reaches these once. The record above keeps only the latest,
  // and on a busy machine several readings may arrive between two renders.
  private readonly readingListeners = new Set<(level: SetupLevel) => void>();

  constructor(
    private readonly backend: Backend,
    private readonly now: () => number,
    private readonly checkedVirtualMic: () => void = () => {},
  ) {}

  onReading = (listener: (level: SetupLevel) => void): Unlisten => {
    this.readingListeners.add(listener);
    return () => void this.readingListeners.delete(listener);
  };

  private set(patch: Partial<SetupRecord>): void {
    this.state.value = { ...this.state.value, ...patch };
  }

  private async run<V>(call: () => Promise<V>): Promise<SetupResult<V>> {
    try {
      return { ok: true, value: await call() };
    } catch (e) {
      return { ok: false, error: errorText(e) };
    }
  }

  open = () => this.set({ open: true });
  close = () => this.set({ open: false });

  refreshPermission = async () => {
    const r = await this.run(() => this.backend.getMicPermission());
    if (r.ok) this.set({ permission: r.value });
    return r;
  };

  requestPermission = async () => {
    this.set({ permissionBusy: true });
    const r = await this.run(() => this.backend.requestMicPermission());
    this.set(r.ok ? { permissionBusy: false, permission: r.value } : { permissionBusy: false });
    return r;
  };

  startMeter = async (input: string | null) => {
    this.set({ level: null });
    const r = await this.run(() => this.backend.setupMeterStart(input));
    this.set({ meterRunning: r.ok });
    return r;
  };

  stopMeter = async () => {
    this.set({ meterRunning: false });
    await this.run(() => this.backend.setupMeterStop());
  };

  record = async (input: string | null) => {
    this.set({
      record: { phase: 'recording', elapsedMs: 0, totalMs: 5000, message: null },
      playback: null,
      hasRecording: false,
      meterRunning: false,
    });
    const r = await this.run(() => this.backend.setupRecordStart(input));
    if (!r.ok) this.set({ record: null });
    return r;
  };

  play = (output: string | null, tracks: T.SetupTrack[] = ['original', 'cleaned']) =>
    this.run(() => this.backend.setupPlay(tracks, output));

  stopPlay = () => this.run(() => this.backend.setupPlayStop());

  cleanup = () => {
    this.set({ meterRunning: false, record: null, playback: null, hasRecording: false });
    return this.run(() => this.backend.setupCleanup());
  };

  verify = async (durationMs = 1500) => {
    const r = await this.run(() => this.backend.setupVerifyVirtualMic(durationMs));
    this.checkedVirtualMic();
    return r;
  };

  refreshDefaultInput = async () => {
    const r = await this.run(() => this.backend.getDefaultInput());
    if (r.ok) this.set({ defaultInput: r.value });
    return r;
  };

  makeDefaultInput = async () => {
    const r = await this.run(() => this.backend.setDefaultInputToVirtualMic());
    if (r.ok) this.set({ defaultInput: r.value });
    return r;
  };

  undoDefaultInput = async () => {
    const r = await this.run(() => this.backend.undoDefaultInput());
    if (r.ok) this.set({ defaultInput: r.value });
    else await this.refreshDefaultInput();
    return r;
  };

  refreshApps = async () => {
    const r = await this.run(() => this.backend.detectInstalledApps());
    if (r.ok) this.set({ apps: r.value });
    return r;
  };

  openZoom = () => this.run(() => this.backend.openZoom());

  subscribe = (): Promise<Unlisten>[] => [
    this.backend.onSetupLevel((event) => {
      const level = { ...event, at: this.now() };
      this.set({ level });
      for (const listener of [...this.readingListeners]) listener(level);
    }),
    this.backend.onSetupRecord((record) =>
      this.set(record.phase === 'done' ? { record, hasRecording: true } : { record }),
    ),
    this.backend.onSetupPlayback((playback) => this.set({ playback })),
    this.backend.onSetupOpen(() => this.open()),
  ];
}
