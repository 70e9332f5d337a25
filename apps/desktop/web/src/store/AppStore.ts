// The page's single store: the last known native state, the settings being
// edited, errors, busy flags and announcements. Views read its signals and
// change the application only through its actions. Each concern lives in a
// module of its own beside this one; the store wires them together, runs the
// start-up and hands out their actions.
import { batch, computed, type ReadonlySignal } from '@preact/signals';
import type * as T from '../api/types';
import type { Backend, Unlisten } from '../bridge/backend';
import { errorText } from '../bridge/errorText';
import { MAX_LAYERS } from '../vocab/limits';
import { watchAnnouncements } from './announcements';
import { CheckedSessions } from './checkedSessions';
import { EngineActions } from './engineActions';
import { LayerActions } from './layerActions';
import { Messages } from './messages';
import { MicLevel } from './micLevel';
import { PreferenceActions } from './preferenceActions';
import { PresetActions } from './presetActions';
import { RecordingActions } from './recordingActions';
import { RoomActions } from './roomActions';
import { roomLine } from './roomLine';
import { SettingsSync } from './settingsSync';
import { SetupState } from './setupState';
import { StatusIntake } from './statusIntake';
import type { StoreCore } from './storeCore';
import { createStoreSignals } from './storeSignals';

export type { BusyFlags, ErrorEntry, Startup } from './storeSignals';

export interface StoreOptions {
  throttleMs?: number;
  autoApplyMs?: number | null;
  startupSlowMs?: number;
  now?: () => number;
}

const LOAD_LIMIT_MS = 3000;

const delay = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export class AppStore {
  readonly state = createStoreSignals();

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
  readonly micTrackingAllowed: ReadonlySignal<boolean>;
  readonly micLevel: ReadonlySignal<'quiet' | 'loud' | null>;

  private readonly messages: Messages;
  private readonly sync: SettingsSync;
  private readonly mic: MicLevel;
  private readonly recordingActions: RecordingActions;
  private readonly engineActions: EngineActions;
  private readonly presetActions: PresetActions;
  private readonly layerActions: LayerActions;
  private readonly preferenceActions: PreferenceActions;
  private readonly roomActions: RoomActions;
  private readonly status: StatusIntake;

  private loading: Promise<void> | null = null;
  private unlisteners: Unlisten[] = [];
  private disposers: (() => void)[] = [];
  private setupChecked = false;

  constructor(
    readonly backend: Backend,
    options: StoreOptions = {},
  ) {
    this.throttleMs = options.throttleMs ?? 50;
    this.autoApplyMs = options.autoApplyMs === undefined ? 800 : options.autoApplyMs;
    this.startupSlowMs = options.startupSlowMs ?? 3000;
    this.now = options.now ?? (() => Date.now());
    const checkedSessions = new CheckedSessions(this.state, this.engine);
    this.setup = new SetupState(backend, this.now, checkedSessions.noteCheck);

    this.messages = new Messages(this.state);
    this.sync = new SettingsSync(backend, this.state, this.messages, this.throttleMs, this.now);
    const core: StoreCore = { backend, state: this.state, messages: this.messages, sync: this.sync };
    this.mic = new MicLevel(this.state, this.isRunning, this.now);
    this.micTrackingAllowed = this.mic.trackingAllowed;
    this.micLevel = this.mic.level;
    this.recordingActions = new RecordingActions(core);
    this.engineActions = new EngineActions(core, this.recordingActions, this.inRoom, this.autoApplyMs);
    this.presetActions = new PresetActions(core);
    this.layerActions = new LayerActions(core, this.canAddLayer);
    this.preferenceActions = new PreferenceActions(core);
    this.roomActions = new RoomActions(core, this.isHost);
    this.status = new StatusIntake(this.state, this.messages, this.mic, this.roomActions);

    this.disposers.push(
      ...watchAnnouncements(this.state, this.micLevel, this.messages.announce),
      this.engineActions.watch(),
      ...checkedSessions.watch(),
      this.mic.watch(),
    );
  }

  // ----- messages -----

  announce = (text: string): void => this.messages.announce(text);
  pushError = (text: string): void => this.messages.pushError(text);
  dismissError = (id: number): void => this.messages.dismissError(id);
  clearErrors = (): void => this.messages.clearErrors();

  // ----- start-up -----

  init = async (): Promise<void> => {
    if (typeof document !== 'undefined') document.addEventListener('visibilitychange', this.status.onVisibility);
    this.state.startup.value = 'starting';
    const b = this.backend;
    const subscriptions: Promise<Unlisten>[] = [
      b.onStatus((s) => this.status.onStatusEvent(s)),
      b.onMicLevelWarning((w) => this.mic.setNative(w)),
      b.onCallAppProblem((p) => this.status.setCallAppProblem(p)),
      b.onDevicesChanged(() => {
        void Promise.all([this.refreshDevices(), this.refreshVirtualMic()]);
      }),
      b.onStopped((summary) => this.engineActions.handleSession(summary)),
      b.onAppState((app) => {
        this.sync.mergeAppState(app);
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
        this.sync.takeFirstAppState(app);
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
      attempt(b.getRoomStatus, (r) => this.roomActions.takeRoomStatus(r)),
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
    if (typeof document !== 'undefined') document.removeEventListener('visibilitychange', this.status.onVisibility);
    this.sync.dispose();
    this.engineActions.dispose();
  };

  // ----- application state and settings -----

  refreshAppState = (): Promise<void> => this.sync.refreshAppState();
  refreshDevices = (): Promise<void> => this.sync.refreshDevices();
  refreshPrefs = (): Promise<void> => this.sync.refreshPrefs();
  refreshProcessing = (): Promise<void> => this.sync.refreshProcessing();
  refreshRecordings = (): Promise<void> => this.sync.refreshRecordings();
  refreshVirtualMic = (): Promise<void> => this.sync.refreshVirtualMic();
  refreshRoom = (): Promise<void> => this.roomActions.refreshRoom();
  patchSettings = (change: (settings: T.Settings) => void): void => this.sync.patchSettings(change);
  flushSettings = (): Promise<void> => this.sync.flushSettings();
  applyNow = (): Promise<void> => this.engineActions.applyNow();

  addNoiseLayer = (color: T.NoiseColor): void => this.layerActions.addNoiseLayer(color);
  importFileLayer = (): Promise<void> => this.layerActions.importFileLayer();
  updateLayer = (index: number, fields: Partial<T.LayerSettings>): void => this.layerActions.updateLayer(index, fields);
  removeLayer = (index: number): void => this.layerActions.removeLayer(index);

  // ----- status -----

  // One field of the live status, signalling only when that field changes.
  live<K extends keyof T.StatusEvent>(key: K): ReadonlySignal<T.StatusEvent[K] | undefined> {
    return this.status.live(key);
  }

  // ----- engine -----

  start = (): Promise<void> => this.engineActions.start();
  stop = (): Promise<void> => this.engineActions.stop();
  restart = (): Promise<void> => this.engineActions.restart();
  setMasterMuted = (muted: boolean): Promise<void> => this.engineActions.setMasterMuted(muted);
  fixCallApp = (): Promise<void> => this.engineActions.fixCallApp();

  // ----- recording -----

  startRecording = (tracks: T.Tracks): Promise<void> => this.recordingActions.startRecording(tracks);
  stopRecording = (): Promise<void> => this.recordingActions.stopRecording();
  deleteRecording = (id: string): Promise<void> => this.recordingActions.deleteRecording(id);
  revealPath = (path: string): Promise<void> => this.recordingActions.revealPath(path);

  // ----- presets -----

  savePreset = (name: string): Promise<boolean> => this.presetActions.savePreset(name);
  loadPreset = (name: string): Promise<boolean> => this.presetActions.loadPreset(name);
  deletePreset = (name: string): Promise<boolean> => this.presetActions.deletePreset(name);

  // ----- preferences and processing -----

  setPrefs = (patch: T.PrefsPatch): Promise<void> => this.preferenceActions.setPrefs(patch);
  setProcessingMode = (mode: T.ProcessingMode): Promise<void> => this.preferenceActions.setProcessingMode(mode);
  setProcessingEnabled = (on: boolean): Promise<void> => this.preferenceActions.setProcessingEnabled(on);
  toggleProcessing = (): Promise<void> => this.preferenceActions.toggleProcessing();
  setQuality = (quality: T.Quality): Promise<void> => this.preferenceActions.setQuality(quality);
  setShortcut = (text: string): Promise<string | null> => this.preferenceActions.setShortcut(text);

  // ----- windows and links -----

  showMainWindow = () => this.messages.report(this.backend.showMainWindow);
  hidePopover = () => this.messages.report(this.backend.hidePopover);
  quitApp = () => this.messages.report(this.backend.quitApp);
  restartApp = () => this.messages.report(this.backend.restartApp);
  openSetupGuide = () => this.messages.report(this.backend.openSetupGuide);
  openHelpLink = (key: string) => this.messages.report(() => this.backend.openHelpLink(key));

  finishSetup = async (): Promise<void> => {
    this.setup.close();
    await this.setPrefs({ setupCompleted: true });
  };

  runVirtualMicSetup = async (persistent: boolean): Promise<void> => {
    this.state.virtualMicBusy.value = true;
    try {
      const message = await this.messages.report(() => this.backend.runVirtualMicSetup(persistent));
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
    this.messages.withBusy('wiping', async () => {
      await this.sync.discardEdits();
      try {
        await this.backend.deleteAllData(deleteRecordings);
        return true;
      } catch (e) {
        this.pushError(errorText(e));
        return false;
      }
    });

  // ----- rooms -----

  clearRoomProblem = (): void => this.roomActions.clearRoomProblem();
  hostStart = (name: string, mode: T.RoomMode): Promise<boolean> => this.roomActions.hostStart(name, mode);
  join = (code: string, hostAddress: string): Promise<boolean> => this.roomActions.join(code, hostAddress);
  setRoomMode = (mode: T.RoomMode): Promise<boolean> => this.roomActions.setRoomMode(mode);
  kick = (id: number): Promise<boolean> => this.roomActions.kick(id);
  leave = (): Promise<void> => this.roomActions.leave();
  discover = (announceResult = true): Promise<void> => this.roomActions.discover(announceResult);
}

export type StoreSignals = AppStore['state'];
