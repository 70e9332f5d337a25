// The page's single store: the last known native state, the settings being
// edited, errors, busy flags and announcements. Views read its signals and
// change the application only through its actions.
import { batch, computed, effect, signal, type ReadonlySignal, type Signal } from '@preact/signals';
import type * as T from '../api/types';
import type { Backend, Unlisten } from '../bridge/backend';
import { errorText } from '../bridge/errorText';
import { friendlyDeviceName } from '../vocab/devices';
import { freshTracker, trackMicLevel, type MicTracker } from '../vocab/levels';
import { MAX_LAYERS } from '../vocab/limits';
import { MIC_LEVEL_TEXT } from '../vocab/texts';
import { roomLine } from './roomLine';
import { SetupState } from './setupState';

export interface StoreOptions {
  throttleMs?: number;
  autoApplyMs?: number | null;
  startupSlowMs?: number;
  now?: () => number;
}

export type Startup = 'starting' | 'slow' | 'failed' | 'ready';
export interface ErrorEntry {
  id: number;
  message: string;
}
export interface BusyFlags {
  engine: boolean;
  recording: boolean;
  presets: boolean;
  deleting: boolean;
  wiping: boolean;
  room: boolean;
}

const MAX_ERRORS = 5;
const LOAD_LIMIT_MS = 3000;
const ZERO_WIDTH_SPACE = '\u200b';

const delay = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));
const json = (v: unknown) => JSON.stringify(v ?? null);
const clone = <V>(v: V): V => structuredClone(v);

export class AppStore {
  readonly state = {
    ready: signal(false),
    startup: signal<Startup>('starting'),
    startupError: signal(''),
    app: signal<T.AppState | null>(null),
    status: signal<T.StatusEvent | null>(null),
    devices: signal<T.Devices>({ inputs: [], outputs: [] }),
    errors: signal<ErrorEntry[]>([]),
    lastSession: signal<T.SessionSummary | null>(null),
    lastRecording: signal<T.RecordingSummary | null>(null),
    recordings: signal<T.RecordingTake[]>([]),
    busy: signal<BusyFlags>({ engine: false, recording: false, presets: false, deleting: false, wiping: false, room: false }),
    virtualMic: signal<T.VirtualMicInfo | null>(null),
    virtualMicBusy: signal(false),
    virtualMicMessage: signal(''),
    announcement: signal(''),
    prefs: signal<T.AppPrefsState | null>(null),
    processing: signal<T.ProcessingState | null>(null),
    callAppProblem: signal<T.CallAppProblem>('none'),
    applyFailed: signal(false),
    recordingTracks: signal<T.Tracks>('both'),
    appVersion: signal(''),
    room: signal<T.RoomStatus | null>(null),
    discovered: signal<T.FoundRoom[]>([]),
    discovering: signal(false),
    discoveredOnce: signal(false),
    roomProblem: signal(''),
  };

  readonly setup: SetupState;
  readonly throttleMs: number;
  readonly autoApplyMs: number | null;
  readonly startupSlowMs: number;
  readonly now: () => number;

  // Derived values.
  readonly settings = computed(() => this.state.app.value?.settings ?? null);
  readonly engine = computed<T.EngineState>(() => this.state.app.value?.engine ?? 'stopped');
  readonly isRunning = computed(() => this.engine.value === 'running');
  readonly isActive = computed(() => this.engine.value === 'running' || this.engine.value === 'starting');
  readonly echo = computed(() => (this.isRunning.value ? this.live('echo').value ?? null : null));
  readonly recovering = computed(() => this.live('recovery').value != null);
  readonly echoOn = computed(() => this.settings.value?.echoCancellation.enabled ?? false);
  readonly outputIssue = computed(() => this.state.app.value?.outputIssue ?? null);
  readonly settingsNotSaved = computed(() => this.state.app.value?.settingsNotSaved ?? null);
  readonly canAddLayer = computed(() => (this.state.app.value?.settings.layers.length ?? MAX_LAYERS) < MAX_LAYERS);
  readonly room = computed(() => this.state.room.value);
  readonly isHost = computed(() => this.state.room.value?.role === 'host');
  readonly isMember = computed(() => this.state.room.value?.role === 'member');
  readonly inRoom = computed(() => (this.state.room.value?.role ?? 'none') !== 'none');
  readonly floorHolder = computed(() => this.state.room.value?.members.find((m) => m.connected && m.floor) ?? null);
  readonly rawMicMembers = computed(
    () => this.state.room.value?.members.filter((m) => m.connected && !m.isSelf && m.rawMicBusy) ?? [],
  );
  readonly ownRawMicBusy = computed(() => this.state.room.value?.rawMicBusy ?? false);
  readonly roomMemberCount = computed(
    () => this.state.room.value?.members.filter((m) => m.connected && !m.isHost).length ?? 0,
  );
  readonly roomLine = computed(() => roomLine(this.state.room.value, this.roomMemberCount.value));

  // Microphone level: the native warning once one has come, else the page's own tracker.
  private readonly micWarning = signal<T.MicLevelWarning>('none');
  private nativeMicLevel = false;
  private tracker: MicTracker = freshTracker();
  readonly micTrackingAllowed = computed(() => {
    const status = this.state.status.value;
    const phase = this.state.processing.value?.phase;
    return (
      status !== null &&
      this.isRunning.value &&
      status.recovery === null &&
      !status.masterMuted &&
      !(this.state.app.value?.masterMuted ?? false) &&
      (phase === undefined || phase === 'inCall' || phase === 'on')
    );
  });
  readonly micLevel: ReadonlySignal<'quiet' | 'loud' | null> = computed(() => {
    const w = this.micWarning.value;
    return this.micTrackingAllowed.value && w !== 'none' ? w : null;
  });

  // Settings stream.
  private dirty = false;
  private sending: Promise<void> | null = null;
  private sendTimer: ReturnType<typeof setTimeout> | null = null;
  private lastSendStart = -Infinity;
  private lastDevicePair: string | null = null;

  private applyTimer: ReturnType<typeof setTimeout> | null = null;
  private announceCount = 0;
  private nextErrorId = 1;
  private loading: Promise<void> | null = null;
  private unlisteners: Unlisten[] = [];
  private disposers: (() => void)[] = [];
  private pendingStatus: T.StatusEvent | null = null;
  private readonly liveFields = new Map<keyof T.StatusEvent, ReadonlySignal<unknown>>();
  private statusJson = new Map<string, string>();
  private setupChecked = false;
  private roomProblemLeave = false;
  private discoverRun = false;

  constructor(
    readonly backend: Backend,
    options: StoreOptions = {},
  ) {
    this.throttleMs = options.throttleMs ?? 50;
    this.autoApplyMs = options.autoApplyMs === undefined ? 800 : options.autoApplyMs;
    this.startupSlowMs = options.startupSlowMs ?? 3000;
    this.now = options.now ?? (() => Date.now());
    this.setup = new SetupState(backend, this.now);
    this.watch();
  }

  // ----- watchers -----

  private watch(): void {
    let engine: T.EngineState | null = null;
    let recording = false;
    let recoveryKey: string | null = null;
    let restartNeeded = false;
    let level: 'quiet' | 'loud' | null = null;
    let allowed = false;
    const texts: Record<string, string> = {
      running: 'Engine running',
      starting: 'Engine starting',
      failed: 'Engine failed',
      stopped: 'Engine stopped',
    };
    this.disposers.push(
      effect(() => {
        const app = this.state.app.value;
        const next = app?.engine ?? null;
        if (engine !== null && next !== null && next !== engine) this.announce(texts[next]!);
        engine = next;
        const rec = (app?.recording ?? null) !== null;
        if (rec && !recording) this.announce('Recording started');
        recording = rec;
        const needed = (app?.restartRequired ?? false) && app?.engine === 'running';
        if (needed !== restartNeeded) {
          restartNeeded = needed;
          this.restartNeededChanged(needed);
        }
      }),
      effect(() => {
        const r = this.state.status.value?.recovery ?? null;
        const key = r ? `${r.device}\n${r.fallbackUsed}` : null;
        if (key !== recoveryKey) {
          if (r) {
            const device = friendlyDeviceName(r.device);
            this.announce(
              r.fallbackUsed ? `Reconnecting to ${device}, using the system default device` : `Reconnecting to ${device}`,
            );
          } else if (recoveryKey !== null) {
            this.announce('Audio device reconnected');
          }
          recoveryKey = key;
        }
      }),
      effect(() => {
        const ok = this.micTrackingAllowed.value;
        if (allowed && !ok) {
          this.tracker = freshTracker();
          this.micWarning.value = 'none';
        }
        allowed = ok;
      }),
      effect(() => {
        const next = this.micLevel.value;
        if (next !== null && next !== level) this.announce(MIC_LEVEL_TEXT[next]);
        level = next;
      }),
    );
  }

  private restartNeededChanged(needed: boolean): void {
    if (needed) {
      if (this.autoApplyMs === null || this.inRoom.value) {
        this.state.applyFailed.value = true;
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
      this.state.applyFailed.value = false;
    }
  }

  // ----- messages -----

  announce = (text: string): void => {
    this.announceCount += 1;
    this.state.announcement.value = this.announceCount % 2 === 1 ? text + ZERO_WIDTH_SPACE : text;
  };

  pushError = (text: string): void => {
    const list = this.state.errors.value;
    if (list.some((e) => e.message === text)) return;
    const next = [...list, { id: this.nextErrorId++, message: text }];
    this.state.errors.value = next.length > MAX_ERRORS ? next.slice(next.length - MAX_ERRORS) : next;
  };

  dismissError = (id: number): void => {
    this.state.errors.value = this.state.errors.value.filter((e) => e.id !== id);
  };

  clearErrors = (): void => {
    this.state.errors.value = [];
  };

  private async report<V>(call: () => Promise<V>): Promise<V | undefined> {
    try {
      return await call();
    } catch (e) {
      this.pushError(errorText(e));
      return undefined;
    }
  }

  private async withBusy<V>(flag: keyof BusyFlags, work: () => Promise<V>): Promise<V> {
    this.state.busy.value = { ...this.state.busy.value, [flag]: true };
    try {
      return await work();
    } finally {
      this.state.busy.value = { ...this.state.busy.value, [flag]: false };
    }
  }

  // ----- start-up -----

  private readonly onVisibility = () => {
    if (!this.hidden() && this.pendingStatus) {
      const pending = this.pendingStatus;
      this.pendingStatus = null;
      this.handleStatus(pending);
    }
  };

  private hidden(): boolean {
    return typeof document !== 'undefined' && document.visibilityState === 'hidden';
  }

  init = async (): Promise<void> => {
    if (typeof document !== 'undefined') document.addEventListener('visibilitychange', this.onVisibility);
    this.state.startup.value = 'starting';
    const b = this.backend;
    const subscriptions: Promise<Unlisten>[] = [
      b.onStatus((s) => this.onStatusEvent(s)),
      b.onMicLevelWarning((w) => this.setNativeMicLevel(w)),
      b.onCallAppProblem((p) => this.setCallAppProblem(p)),
      b.onDevicesChanged(() => {
        void Promise.all([this.refreshDevices(), this.refreshVirtualMic()]);
      }),
      b.onStopped((summary) => this.handleSession(summary)),
      b.onAppState((app) => {
        this.mergeAppState(app);
        this.checkReady();
      }),
      b.onAppPrefs((prefs) => {
        this.state.prefs.value = prefs;
      }),
      b.onProcessingState((p) => {
        this.state.processing.value = p;
      }),
      ...this.setup.subscribe(),
    ];
    const settled = Promise.all(
      subscriptions.map((p) =>
        p.then(
          (unlisten) => void this.unlisteners.push(unlisten),
          (e) => this.pushError(errorText(e)),
        ),
      ),
    );
    await Promise.race([settled, delay(this.startupSlowMs)]);
    await this.loadWithLimit();
    if (!this.state.ready.value && this.state.startup.value === 'starting') this.state.startup.value = 'slow';
  };

  retryStartup = async (): Promise<void> => {
    this.state.startup.value = 'starting';
    this.state.startupError.value = '';
    await this.loadWithLimit();
    if (!this.state.ready.value && this.state.startup.value === 'starting') this.state.startup.value = 'slow';
  };

  private loadWithLimit(): Promise<void> {
    return Promise.race([this.load(), delay(LOAD_LIMIT_MS)]);
  }

  private load(): Promise<void> {
    if (this.loading) return this.loading;
    const errors: string[] = [];
    const attempt = async <V>(call: () => Promise<V>, use: (v: V) => void) => {
      try {
        use(await call());
      } catch (e) {
        errors.push(errorText(e));
      }
    };
    const b = this.backend;
    let gotApp = false;
    this.loading = Promise.all([
      attempt(b.getAppState, (app) => {
        gotApp = true;
        this.takeFirstAppState(app);
        this.checkReady();
      }),
      attempt(b.listDevices, (d) => void (this.state.devices.value = d)),
      attempt(b.getVirtualMicStatus, (v) => void (this.state.virtualMic.value = v)),
      attempt(b.getAppPrefs, (p) => {
        this.state.prefs.value = p;
        this.checkReady();
      }),
      attempt(b.getProcessingState, (p) => void (this.state.processing.value = p)),
      attempt(b.getAppVersion, (v) => void (this.state.appVersion.value = v)),
      attempt(b.listRecordings, (r) => void (this.state.recordings.value = r)),
      attempt(b.getRoomStatus, (r) => this.takeRoomStatus(r)),
    ]).then(() => {
      this.loading = null;
      if (!gotApp && !this.state.ready.value) {
        this.state.startup.value = 'failed';
        this.state.startupError.value = errors[errors.length - 1] ?? 'No answer from the app.';
      }
    });
    return this.loading;
  }

  private checkReady(): void {
    if (!this.state.ready.value && this.state.app.value) {
      batch(() => {
        this.state.ready.value = true;
        this.state.startup.value = 'ready';
        this.state.startupError.value = '';
      });
    }
    const prefs = this.state.prefs.value;
    if (this.state.ready.value && prefs && !this.setupChecked) {
      this.setupChecked = true;
      if (!prefs.setupCompleted) this.setup.open();
    }
  }

  dispose = (): void => {
    this.unlisteners.forEach((u) => u());
    this.unlisteners = [];
    this.disposers.forEach((d) => d());
    this.disposers = [];
    if (typeof document !== 'undefined') document.removeEventListener('visibilitychange', this.onVisibility);
    if (this.sendTimer) clearTimeout(this.sendTimer);
    if (this.applyTimer) clearTimeout(this.applyTimer);
  };

  // ----- application state -----

  private devicePair(s: T.Settings): string {
    return json([s.inputDevice, s.outputDevice]);
  }

  private editing(): boolean {
    return this.dirty || this.sending !== null;
  }

  private mergeAppState(next: T.AppState): void {
    const current = this.state.app.value;
    this.state.app.value = current && this.editing() ? { ...next, settings: current.settings } : next;
  }

  private takeFirstAppState(app: T.AppState): void {
    if (this.lastDevicePair === null) this.lastDevicePair = this.devicePair(app.settings);
    this.mergeAppState(app);
  }

  refreshAppState = async (): Promise<void> => {
    const app = await this.report(this.backend.getAppState);
    if (app) this.takeFirstAppState(app);
  };

  private async reloadAppState(): Promise<void> {
    const app = await this.report(this.backend.getAppState);
    if (app) this.state.app.value = app;
  }

  private async refreshInto<V>(target: Signal<V>, call: () => Promise<V>): Promise<void> {
    const value = await this.report(call);
    if (value !== undefined) target.value = value;
  }

  // A listing that fails (the sound server is down) leaves no devices
  // behind: the last list would claim a microphone that cannot be found.
  refreshDevices = async (): Promise<void> => {
    const listed = await this.report(this.backend.listDevices);
    this.state.devices.value = listed ?? { inputs: [], outputs: [] };
  };
  refreshPrefs = () => this.refreshInto(this.state.prefs, this.backend.getAppPrefs);
  // A native side without a governor answers null, which is stored as well.
  refreshProcessing = () => this.refreshInto(this.state.processing, this.backend.getProcessingState);
  refreshRecordings = () => this.refreshInto(this.state.recordings, this.backend.listRecordings);
  refreshVirtualMic = () => this.refreshInto(this.state.virtualMic, this.backend.getVirtualMicStatus);

  refreshRoom = async (): Promise<void> => {
    try {
      this.takeRoomStatus(await this.backend.getRoomStatus());
    } catch (e) {
      this.pushError(errorText(e));
    }
  };

  // ----- settings -----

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
        this.pushError(errorText(e));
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

  private async discardEdits(): Promise<void> {
    if (this.sendTimer) clearTimeout(this.sendTimer);
    this.sendTimer = null;
    this.dirty = false;
    if (this.sending) await this.sending;
  }

  applyNow = async (): Promise<void> => {
    if (this.applyTimer) clearTimeout(this.applyTimer);
    this.applyTimer = null;
    this.state.applyFailed.value = false;
    await this.flushSettings();
    if (this.state.app.value?.restartRequired) await this.restart();
    const app = this.state.app.value;
    if (app?.restartRequired || app?.engine === 'failed') this.state.applyFailed.value = true;
  };

  addNoiseLayer = (color: T.NoiseColor): void => {
    if (!this.canAddLayer.value) return this.pushError('At most 8 background layers are allowed');
    this.patchSettings((s) => s.layers.push({ source: { kind: 'noise', color }, volumeDb: -30, muted: false }));
  };

  importFileLayer = async (): Promise<void> => {
    if (!this.canAddLayer.value) return this.pushError('At most 8 background layers are allowed');
    const path = await this.report(this.backend.pickAudioFile);
    if (!path || !this.canAddLayer.value) return;
    this.patchSettings((s) => s.layers.push({ source: { kind: 'file', path }, volumeDb: -20, muted: false }));
  };

  updateLayer = (index: number, fields: Partial<T.LayerSettings>): void =>
    this.patchSettings((s) => {
      const layer = s.layers[index];
      if (layer) Object.assign(layer, fields);
    });

  removeLayer = (index: number): void => this.patchSettings((s) => void s.layers.splice(index, 1));

  // ----- status -----

  // One field of the live status. The record changes many times a second;
  // this signal tells its readers only when its own field does (an unchanged
  // object field keeps its identity through mergeStatus).
  live<K extends keyof T.StatusEvent>(key: K): ReadonlySignal<T.StatusEvent[K] | undefined> {
    let field = this.liveFields.get(key);
    if (!field) {
      field = computed(() => this.state.status.value?.[key]);
      this.liveFields.set(key, field);
    }
    return field as ReadonlySignal<T.StatusEvent[K] | undefined>;
  }

  private importantChange(next: T.StatusEvent): boolean {
    const s = this.state.status.value;
    if (!s) return true;
    return (
      s.state !== next.state ||
      s.failure !== next.failure ||
      s.masterMuted !== next.masterMuted ||
      (s.recording === null) !== (next.recording === null) ||
      (s.recovery === null) !== (next.recovery === null) ||
      (s.room === null) !== (next.room === null)
    );
  }

  private onStatusEvent(event: T.StatusEvent): void {
    if (this.hidden() && !this.importantChange(event)) {
      this.pendingStatus = event;
      return;
    }
    this.pendingStatus = null;
    this.handleStatus(event);
  }

  private handleStatus(event: T.StatusEvent): void {
    batch(() => {
      this.mergeStatus(event);
      if (event.micLevelWarning !== undefined) {
        this.setNativeMicLevel(event.micLevelWarning);
      } else if (!this.nativeMicLevel && this.micTrackingAllowed.value) {
        this.tracker = trackMicLevel(this.tracker, {
          t: this.now(),
          peakDb: event.inputPeakDb,
          speech: event.speechActive,
        });
        this.micWarning.value = this.tracker.warning ?? 'none';
      }
      if (event.callAppProblem !== undefined)
        this.setCallAppProblem(event.state === 'running' ? event.callAppProblem : 'none');
      this.takeRoomStatus(event.room ?? null);
      this.copyStatusIntoApp(event);
    });
  }

  private mergeStatus(event: T.StatusEvent): void {
    const current = this.state.status.value;
    if (!current) {
      this.statusJson.clear();
      this.state.status.value = clone(event);
      return;
    }
    let next: T.StatusEvent | null = null;
    for (const key of Object.keys(event) as (keyof T.StatusEvent)[]) {
      const value = event[key];
      let changed: boolean;
      if (value !== null && typeof value === 'object') {
        const text = json(value);
        const before = this.statusJson.get(key) ?? json(current[key]);
        changed = text !== before;
        this.statusJson.set(key, text);
      } else {
        changed = value !== current[key];
        this.statusJson.delete(key);
      }
      if (changed) {
        next ??= { ...current };
        (next as unknown as Record<string, unknown>)[key] = value;
      }
    }
    if (next) this.state.status.value = next;
  }

  private copyStatusIntoApp(event: T.StatusEvent): void {
    const app = this.state.app.value;
    if (!app) return;
    const next = { ...app };
    let changed = false;
    if (app.engine !== event.state) (next.engine = event.state), (changed = true);
    if (app.failure !== event.failure) (next.failure = event.failure), (changed = true);
    if (app.masterMuted !== event.masterMuted) (next.masterMuted = event.masterMuted), (changed = true);
    if (json(app.recording) !== json(event.recording)) (next.recording = event.recording), (changed = true);
    if ((event.state === 'stopped' || event.state === 'failed') && app.restartRequired)
      (next.restartRequired = false), (changed = true);
    if (changed) this.state.app.value = next;
  }

  private setNativeMicLevel(warning: T.MicLevelWarning): void {
    this.nativeMicLevel = true;
    this.micWarning.value = warning;
  }

  private setCallAppProblem(problem: T.CallAppProblem): void {
    const before = this.state.callAppProblem.value;
    this.state.callAppProblem.value = problem;
    if (problem !== 'none' && problem !== before)
      this.announce('Your call app can’t hear you. Use Fix it on the Home page.');
  }

  // ----- engine -----

  start = (): Promise<void> =>
    this.withBusy('engine', async () => {
      await this.flushSettings();
      this.state.lastSession.value = null;
      const app = await this.report(this.backend.startEngine);
      if (app) this.mergeAppState(app);
    });

  private stopOnce = async (): Promise<boolean> => {
    const summary = await this.report(this.backend.stopEngine);
    if (summary) this.handleSession(summary);
    await this.refreshAppState();
    return summary !== undefined;
  };

  stop = (): Promise<void> => this.withBusy('engine', async () => void (await this.stopOnce()));

  restart = async (): Promise<void> => {
    const stopped = await this.withBusy('engine', this.stopOnce);
    if (stopped) await this.start();
  };

  private handleSession(summary: T.SessionSummary): void {
    this.state.lastSession.value = summary;
    if (summary.recording) {
      this.finishedRecording(summary.recording);
      void this.refreshRecordings();
    }
    const app = this.state.app.value;
    if (app?.recording) this.state.app.value = { ...app, recording: null };
  }

  private finishedRecording(rec: T.RecordingSummary): void {
    this.state.lastRecording.value = rec;
    const n = rec.paths.length;
    this.announce(rec.error ? `Recording problem: ${rec.error}` : `Recording saved: ${n} ${n === 1 ? 'file' : 'files'}`);
  }

  setMasterMuted = async (muted: boolean): Promise<void> => {
    const app = this.state.app.value;
    if (app) this.state.app.value = { ...app, masterMuted: muted };
    try {
      this.mergeAppState(await this.backend.setMasterMuted(muted));
    } catch (e) {
      this.pushError(errorText(e));
      await this.reloadAppState();
    }
  };

  fixCallApp = (): Promise<void> =>
    this.withBusy('engine', async () => {
      await this.flushSettings();
      const app = await this.report(this.backend.fixCallAppOutput);
      if (!app) return;
      this.mergeAppState(app);
      this.state.callAppProblem.value = 'none';
      this.announce('Fixed: your voice now goes to Vellumix Microphone.');
      await this.refreshVirtualMic();
    });

  // ----- recording -----

  startRecording = (tracks: T.Tracks): Promise<void> =>
    this.withBusy('recording', async () => {
      const rec = await this.report(() => this.backend.startRecording(tracks));
      if (!rec) return;
      const app = this.state.app.value;
      if (app) this.state.app.value = { ...app, recording: rec };
      this.state.lastRecording.value = null;
    });

  stopRecording = (): Promise<void> =>
    this.withBusy('recording', async () => {
      const summary = await this.report(this.backend.stopRecording);
      if (!summary) return this.refreshAppState();
      this.finishedRecording(summary);
      const app = this.state.app.value;
      if (app) this.state.app.value = { ...app, recording: null };
      await this.refreshRecordings();
    });

  deleteRecording = (id: string): Promise<void> =>
    this.withBusy('deleting', async () => {
      try {
        this.state.recordings.value = await this.backend.deleteRecording(id);
        this.announce('Recording deleted');
      } catch (e) {
        this.pushError(errorText(e));
        await this.refreshRecordings();
      }
    });

  revealPath = async (path: string): Promise<void> => void (await this.report(() => this.backend.revealPath(path)));

  // ----- presets -----

  savePreset = (name: string): Promise<boolean> =>
    this.withBusy('presets', async () => {
      await this.flushSettings();
      const app = await this.report(() => this.backend.savePreset(name));
      if (app) this.mergeAppState(app);
      return app !== undefined;
    });

  loadPreset = (name: string): Promise<boolean> =>
    this.withBusy('presets', async () => {
      await this.discardEdits();
      const app = await this.report(() => this.backend.loadPreset(name));
      if (app) this.state.app.value = app;
      return app !== undefined;
    });

  deletePreset = (name: string): Promise<boolean> =>
    this.withBusy('presets', async () => {
      const app = await this.report(() => this.backend.deletePreset(name));
      if (app) this.mergeAppState(app);
      return app !== undefined;
    });

  // ----- preferences and processing -----

  setPrefs = async (patch: T.PrefsPatch): Promise<void> => {
    try {
      this.state.prefs.value = await this.backend.setAppPrefs(patch);
      if (patch.openAtLogin !== undefined) this.announce(patch.openAtLogin ? 'Open at login on' : 'Open at login off');
    } catch (e) {
      this.pushError(errorText(e));
      await this.refreshPrefs();
    }
  };

  private async processingCall(call: () => Promise<T.ProcessingState>, announce?: (p: T.ProcessingState) => string) {
    try {
      const p = await call();
      this.state.processing.value = p;
      if (announce) this.announce(announce(p));
    } catch (e) {
      this.pushError(errorText(e));
      await this.refreshProcessing();
    }
  }

  setProcessingMode = (mode: T.ProcessingMode) =>
    this.processingCall(
      () => this.backend.setProcessingMode(mode),
      (p) => `Noise cancellation: ${p.statusLine || mode}`,
    );

  setProcessingEnabled = (on: boolean) =>
    this.processingCall(
      () => this.backend.setProcessingEnabled(on),
      () => (on ? 'Noise cancellation on' : 'Noise cancellation off'),
    );

  toggleProcessing = () => this.setProcessingEnabled(!(this.state.processing.value?.on ?? false));

  setQuality = (quality: T.Quality) => this.processingCall(() => this.backend.setQuality(quality));

  setShortcut = async (text: string): Promise<string | null> => {
    try {
      this.state.processing.value = await this.backend.setShortcut(text);
      return null;
    } catch (e) {
      return errorText(e);
    }
  };

  // ----- windows and links -----

  showMainWindow = () => this.report(this.backend.showMainWindow);
  hidePopover = () => this.report(this.backend.hidePopover);
  quitApp = () => this.report(this.backend.quitApp);
  restartApp = () => this.report(this.backend.restartApp);
  openSetupGuide = () => this.report(this.backend.openSetupGuide);
  openHelpLink = (key: string) => this.report(() => this.backend.openHelpLink(key));

  finishSetup = async (): Promise<void> => {
    this.setup.close();
    await this.setPrefs({ setupCompleted: true });
  };

  runVirtualMicSetup = async (persistent: boolean): Promise<void> => {
    this.state.virtualMicBusy.value = true;
    try {
      const message = await this.report(() => this.backend.runVirtualMicSetup(persistent));
      if (message !== undefined) {
        this.state.virtualMicMessage.value = message;
        this.announce(message);
      }
      await Promise.all([this.refreshVirtualMic(), this.refreshDevices()]);
    } finally {
      this.state.virtualMicBusy.value = false;
    }
  };

  deleteAllData = (deleteRecordings: boolean): Promise<boolean> =>
    this.withBusy('wiping', async () => {
      await this.discardEdits();
      try {
        await this.backend.deleteAllData(deleteRecordings);
        return true;
      } catch (e) {
        this.pushError(errorText(e));
        return false;
      }
    });

  // ----- rooms -----

  private roomProblemOf(status: T.RoomStatus): string | null {
    if (status.role === 'member' && status.state === 'wrongCode') return 'Wrong code, or this is not the room you meant.';
    if (status.state === 'failed' && status.nodeId === null) return status.warnings[0] ?? 'Could not join the room.';
    return null;
  }

  private takeRoomStatus(status: T.RoomStatus | null): boolean {
    const problem = status ? this.roomProblemOf(status) : null;
    if (problem !== null) {
      this.state.roomProblem.value = problem;
      this.state.room.value = null;
      if (!this.roomProblemLeave) {
        this.roomProblemLeave = true;
        this.announce(problem);
        void this.report(this.backend.roomLeave)
          .then(() => this.refreshAppState())
          .finally(() => (this.roomProblemLeave = false));
      }
      return false;
    }
    if (this.roomProblemLeave) return false;
    const next = status && status.role !== 'none' ? status : null;
    this.announceRoomChanges(this.state.room.value, next);
    if (json(next) !== json(this.state.room.value)) this.state.room.value = next;
    return true;
  }

  private announceRoomChanges(before: T.RoomStatus | null, after: T.RoomStatus | null): void {
    const others = (r: T.RoomStatus | null) => new Map((r?.members ?? []).filter((m) => m.connected && !m.isSelf).map((m) => [m.id, m]));
    const a = others(before);
    const b = others(after);
    for (const [id, m] of b) if (!a.has(id)) this.announce(`${m.name} joined the room`);
    for (const [id, m] of a) if (!b.has(id)) this.announce(`${m.name} left the room`);
    if (after?.rawMicBusy && !before?.rawMicBusy)
      this.announce('Warning: another app is using your built-in microphone. Pick Vellumix Microphone there.');
    for (const [id, m] of b)
      if (m.rawMicBusy && !a.get(id)?.rawMicBusy) this.announce(`Warning: ${m.name} has another app using its built-in microphone`);
  }

  private roomCommand(call: () => Promise<T.RoomStatus>, onDone?: (s: T.RoomStatus) => void): Promise<boolean> {
    return this.withBusy('room', async () => {
      await this.flushSettings();
      const problems = this.state.roomProblem.value;
      const status = await this.report(call);
      let ok = false;
      if (status && this.state.roomProblem.value === problems) {
        ok = this.takeRoomStatus(status);
        if (ok) onDone?.(status);
      }
      await this.refreshAppState();
      return ok && this.state.room.value !== null && this.state.roomProblem.value === '';
    });
  }

  clearRoomProblem = (): void => void (this.state.roomProblem.value = '');

  hostStart = (name: string, mode: T.RoomMode): Promise<boolean> => {
    this.clearRoomProblem();
    const trimmed = name.trim();
    return this.roomCommand(
      () => this.backend.roomHostStart(trimmed === '' ? null : trimmed, mode),
      (s) => this.announce(`Hosting room ${s.roomName}`),
    );
  };

  join = (code: string, hostAddress: string): Promise<boolean> => {
    this.clearRoomProblem();
    const host = hostAddress.trim();
    return this.roomCommand(
      () => this.backend.roomJoin(code.trim(), host === '' ? null : host),
      (s) => this.announce(`Joining ${s.roomName || 'the room'}`),
    );
  };

  setRoomMode = (mode: T.RoomMode): Promise<boolean> =>
    this.roomCommand(
      () => this.backend.roomSetMode(mode),
      () => this.announce(mode === 'singleAudio' ? 'Mode: Single audio' : 'Mode: Speaker tiles'),
    );

  kick = (id: number): Promise<boolean> => {
    const name = this.state.room.value?.members.find((m) => m.id === id)?.name ?? 'The member';
    return this.roomCommand(
      () => this.backend.roomKick(id),
      () => this.announce(`${name} was removed from the room`),
    );
  };

  leave = async (): Promise<void> => {
    const wasHost = this.isHost.value;
    try {
      await this.backend.roomLeave();
      this.state.room.value = null;
      this.announce(wasHost ? 'Room closed' : 'You left the room');
    } catch (e) {
      this.pushError(errorText(e));
    }
    await this.refreshAppState();
  };

  discover = async (announceResult = true): Promise<void> => {
    if (this.discoverRun) return;
    this.discoverRun = true;
    this.state.discovering.value = true;
    try {
      const found = await this.report(this.backend.roomDiscover);
      if (found) {
        this.state.discovered.value = found;
        this.state.discoveredOnce.value = true;
        if (announceResult) {
          const n = found.length;
          this.announce(n === 0 ? 'No rooms found' : `${n} ${n === 1 ? 'room' : 'rooms'} found`);
        }
      }
    } finally {
      this.discoverRun = false;
      this.state.discovering.value = false;
    }
  };
}

export type StoreSignals = AppStore['state'];
