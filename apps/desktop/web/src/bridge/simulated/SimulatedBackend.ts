// An in-page stand-in for the native side, used whenever the page runs outside
// the desktop shell. State lives in memory, commands answer after a delay and
// events come from the backend's own timers. Hooks let development and
// automated checks force every state the page can show.
import type * as T from '../../api/types';
import type { Backend, Subscribe } from '../backend';
import { defaultSettings } from '../../vocab/settings';
import { feedbackRisk, idMatches, isOwnOutput, isVirtualInput } from '../../vocab/devices';
import { statusLine } from '../../vocab/processing';
import { APP_OUTPUT_UID } from '../../vocab/texts';
import { ROOM_AVAILABLE } from '../../vocab/limits';
import { clone, CommandBus, type EventMap, type EventName, type RequestLog } from './commandBus';
import { FLAKY_INPUT, simulatedDevices } from './devices';
import { seededRandom, type Random } from './random';
import { restartRequired } from './restartRule';
import { idleStatus, noForces, StatusSynth, type StatusForces } from './statusSynth';
import { SimulatedPresets } from './simulatedPresets';
import { RECORDINGS_DIR, SimulatedRecordings } from './simulatedRecordings';
import { SimulatedRoom } from './simulatedRoom';
import { SimulatedRoomCommands } from './simulatedRoomCommands';
import { SimulatedSetup } from './simulatedSetup';
import { virtualMicInfo } from './simulatedVirtualMic';

export interface SimulatedOptions {
  commandDelayMs: number;
  startDelayMs: number;
  statusTickMs: number;
  discoveryDelayMs: number;
  setupRecordMs: number;
  setupPlaybackMs: number;
  setupPlaybackGapMs: number;
  verifyMs: number;
  seed: number;
  governed: boolean;
  readerGraceMs: number;
  query: URLSearchParams;
  rooms?: boolean;
}

// The members of a part that are commands of the bridge.
type CommandOf<P> = {
  [K in keyof P]: P[K] extends (...args: never[]) => Promise<unknown> ? K : never;
}[keyof P];

const SAMPLE_FILES = [
  '/Users/demo/Music/Rain on the window.m4a',
  '/Users/demo/Music/Coffee shop.mp3',
  '/Users/demo/Music/Office hum.wav',
];

export class SimulatedBackend implements Backend {
  readonly options: SimulatedOptions;
  private readonly bus: CommandBus;
  readonly log: RequestLog[];
  private readonly random: Random;

  // Native state.
  private settings: T.Settings;
  private readonly presets: SimulatedPresets;
  private engine: T.EngineState = 'stopped';
  private failure: string | null = null;
  private masterMuted = false;
  private startedWith: T.Settings | null = null;
  private startedAtMs = 0;
  private readonly takes = new SimulatedRecordings();
  private ownDriver: boolean;
  // Like the program, Linux unless a page asks for another (?platform=macos).
  private platform: string;
  private forcedInstalled: boolean | null = null;
  private systemDefaultInput: string | null = null;
  private callAppProblem: T.CallAppProblem = 'none';
  private audio: T.AudioReadiness = 'ready';
  private readers = 0;
  private processing: Omit<T.ProcessingState, 'phase' | 'statusLine' | 'on' | 'readerActive' | 'detection' | 'ending' | 'problem'>;
  private prefs: T.AppPrefsState;
  private verifyForce: T.VerifyResult | null = null;
  private nextFile = 0;
  private forcedFile: string | null | undefined = undefined;
  private nextStartFailure: string | null = null;
  private forces: StatusForces = noForces();
  private readonly setup: SimulatedSetup;
  // Rooms answer only in a build with rooms switched on.
  readonly room: SimulatedRoom | null;
  private readonly roomCommands: SimulatedRoomCommands;

  // Timers.
  private startTimer: ReturnType<typeof setTimeout> | null = null;
  private statusTimer: ReturnType<typeof setInterval> | null = null;
  private synth: StatusSynth | null = null;
  private lastMicWarning: T.MicLevelWarning = 'none';
  private verifyUntilMs = 0;

  constructor(options: Partial<SimulatedOptions> = {}) {
    this.options = {
      commandDelayMs: 20,
      startDelayMs: 700,
      statusTickMs: 66,
      discoveryDelayMs: 800,
      setupRecordMs: 5000,
      setupPlaybackMs: 1500,
      setupPlaybackGapMs: 100,
      verifyMs: 700,
      seed: Date.now(),
      governed: false,
      readerGraceMs: 0,
      query: new URLSearchParams(typeof location === 'undefined' ? '' : location.search),
      ...options,
    };
    const q = this.options.query;
    this.bus = new CommandBus(() => this.options.commandDelayMs);
    this.log = this.bus.log;
    this.random = seededRandom(this.options.seed);
    this.ownDriver = q.get('driver') === 'installed';
    this.platform = q.get('platform') ?? 'linux';
    const firstRun = q.get('firstrun') === '1';
    const permission = (q.get('perm') as T.MicPermissionStatus | null) ?? (firstRun ? 'notDetermined' : 'authorized');
    this.setup = new SimulatedSetup(
      this.bus,
      this.options,
      this.random,
      permission,
      () => this.virtualMic().installed,
      () => this.systemDefaultInput,
    );
    this.settings = defaultSettings();
    this.settings.outputDevice = this.defaultOutputId();
    this.presets = new SimulatedPresets(this.settings.outputDevice);
    this.processing = { mode: 'automatic', lastOnMode: 'automatic', quality: 'eco', shortcut: 'Alt+Cmd+M', shortcutError: null };
    this.prefs = {
      openAtLogin: true,
      openAtLoginSupported: true,
      autoStartEngine: true,
      startHidden: true,
      setupCompleted: !firstRun,
      note: null,
    };
    this.room = ROOM_AVAILABLE || options.rooms ? new SimulatedRoom(this.random, () => this.emitStatus()) : null;
    this.roomCommands = new SimulatedRoomCommands(
      this.bus,
      this.room,
      {
        settings: () => this.settings,
        tookRoom: () => this.engineTookRoom(),
        emitStatus: () => this.emitStatus(),
        sendsStatus: () => this.synth !== null,
      },
      () => this.options.discoveryDelayMs,
    );
    // Like the native start-up, processing starts by itself when it is wanted.
    this.followProcessing();
  }

  // ----- plumbing -----

  private reply<V>(command: string, args: Record<string, unknown>, work: () => V): Promise<V> {
    return this.bus.reply(command, args, work);
  }

  // Also reached by the page tests, which push events by hand.
  private emit<K extends EventName>(event: K, value: EventMap[K]): void {
    this.bus.emit(event, value);
  }

  // The public members below are made before the constructor has made the
  // bus and the parts, so they reach them only when called.
  private subscribe<K extends EventName>(event: K): Subscribe<EventMap[K]> {
    return (callback) => this.bus.subscribe(event)(callback);
  }

  private delegate<P, K extends CommandOf<P>>(part: () => P, command: K): P[K] {
    return ((...args: never[]) => (part()[command] as (...a: never[]) => unknown)(...args)) as P[K];
  }

  private devices(): T.Devices {
    return simulatedDevices(this.ownDriver, this.systemDefaultInput);
  }

  private defaultOutputId(): string {
    const outs = this.devices().outputs;
    return (outs.find((d) => isOwnOutput(d)) ?? outs.find((d) => d.name === 'BlackHole 2ch'))!.id;
  }

  private outputIssue(): T.OutputIssue | null {
    if (!this.ownDriver || this.settings.outputDevice === null) return null;
    const out = this.devices().outputs.find((d) => d.id === this.settings.outputDevice);
    if (!out || isOwnOutput(out)) return null;
    return { deviceName: out.name, chosen: this.settings.keepOutput };
  }

  private restartRequired(): boolean {
    const applied = this.startedWith;
    if (!applied || (this.engine !== 'running' && this.engine !== 'starting')) return false;
    return restartRequired(applied, this.settings);
  }

  // A room runs inside the engine: the native side starts it again with the
  // room, so that it runs with the settings as they are now.
  private engineTookRoom(): void {
    if (this.engine === 'running' || this.engine === 'starting') this.startedWith = clone(this.settings);
  }

  private appState(): T.AppState {
    return {
      engine: this.engine,
      failure: this.failure,
      settings: clone(this.settings),
      restartRequired: this.restartRequired(),
      masterMuted: this.masterMuted,
      presets: this.presets.names(),
      recording: clone(this.takes.current),
      recordingsDir: RECORDINGS_DIR,
      configDir: '/home/demo/.config/Vellumix',
      webStorageDirs: ['/home/demo/.cache/vellumix', '/home/demo/.local/share/vellumix'],
      simulated: true,
      outputIssue: this.outputIssue(),
      audio: this.audio,
      settingsNotSaved: null,
    };
  }

  private processingState(): T.ProcessingState {
    const p = this.processing;
    const governedAuto = this.options.governed && p.mode === 'automatic';
    let phase: T.ProcessingPhase;
    if (p.mode === 'off') phase = 'off';
    else if (governedAuto && this.readersActive() === false) phase = 'sleeping';
    else if (this.engine === 'running') phase = governedAuto ? 'inCall' : 'on';
    else if (this.engine === 'failed') phase = 'problem';
    else phase = 'waking';
    return {
      ...p,
      readerActive: this.options.governed ? this.readersActive() : null,
      ending: false,
      detection: this.options.governed ? 'coreAudio' : 'unavailable',
      problem: phase === 'problem' ? this.failure : null,
      phase,
      statusLine: statusLine(p.mode, phase),
      on: p.mode !== 'off',
    };
  }

  private readersActive(): boolean {
    return this.readers > 0 || Date.now() < this.verifyUntilMs + this.options.readerGraceMs;
  }

  private wantsProcessing(): boolean {
    if (this.processing.mode === 'off') return false;
    return !(this.options.governed && this.processing.mode === 'automatic') || this.readersActive();
  }

  private publishState(): void {
    this.emit('app-state', this.appState());
    this.emit('processing-state', this.processingState());
  }

  // Starts or stops the engine to match the processing mode, like the governor.
  private followProcessing(): void {
    const wanted = this.wantsProcessing();
    if (wanted && this.engine === 'stopped') {
      try {
        this.beginStart();
      } catch (e) {
        this.failure = String(e);
      }
    } else if (!wanted && (this.engine === 'running' || this.engine === 'starting')) {
      this.endSession(true);
    }
  }

  private checkStart(): void {
    if (this.engine === 'running' || this.engine === 'starting') throw 'The engine is already running.';
    const s = this.settings;
    if (s.outputDevice === null)
      throw 'No output device selected. Choose an output device (normally Vellumix Output) before starting.';
    const devices = this.devices();
    const out = devices.outputs.find((d) => d.id === s.outputDevice);
    if (!out) throw `Output device not found: ${s.outputDevice}`;
    const input = s.inputDevice === null ? devices.inputs.find((d) => d.isDefault) : devices.inputs.find((d) => d.id === s.inputDevice);
    if (!input) throw `Input device not found: ${s.inputDevice ?? 'default'}`;
    if (isVirtualInput(input)) throw `${input.name} is a virtual device. Choose your real microphone as the input.`;
    if (!s.allowFeedback && feedbackRisk(devices, s))
      throw 'The built-in microphone with the built-in speakers would feed back. Use headphones, or allow it in Microphone setup.';
  }

  private beginStart(): void {
    this.checkStart();
    const input = this.devices().inputs.find((d) => d.id === this.settings.inputDevice);
    this.engine = 'starting';
    this.failure = null;
    this.startedWith = clone(this.settings);
    this.publishState();
    this.emitStatus();
    this.startTimer = setTimeout(() => {
      this.startTimer = null;
      const forced = this.nextStartFailure;
      this.nextStartFailure = null;
      if (forced !== null || input?.name === FLAKY_INPUT) {
        this.engine = 'failed';
        this.failure = forced ?? `Could not start the audio engine: the device "${FLAKY_INPUT}" stopped responding`;
        this.startedWith = null;
      } else {
        this.engine = 'running';
        this.startedAtMs = Date.now();
        this.synth = new StatusSynth(this.random, Date.now());
        this.statusTimer = setInterval(() => this.emitStatus(), this.options.statusTickMs);
      }
      this.publishState();
      this.emitStatus();
    }, this.options.startDelayMs);
  }

  private endSession(report: boolean): T.SessionSummary {
    if (this.startTimer) clearTimeout(this.startTimer);
    if (this.statusTimer) clearInterval(this.statusTimer);
    this.startTimer = this.statusTimer = null;
    const durationSec = this.engine === 'running' ? (Date.now() - this.startedAtMs) / 1000 : 0;
    const recording = this.takes.current ? this.takes.finish() : null;
    this.engine = 'stopped';
    this.startedWith = null;
    this.synth = null;
    const summary: T.SessionSummary = {
      durationSec,
      frames: Math.round(durationSec * 100),
      frameP50Ms: 0.8,
      frameP99Ms: 1.9,
      underruns: this.forces.dropouts,
      overruns: 0,
      stalls: 0,
      failure: null,
      recording,
    };
    if (report) {
      this.emitStatus();
      this.emit('engine-stopped', summary);
      this.publishState();
    }
    return summary;
  }

  private emitStatus(): void {
    const base = {
      state: this.engine,
      failure: this.failure,
      masterMuted: this.masterMuted,
      recording: clone(this.takes.current),
      callAppProblem: this.engine === 'running' ? this.callAppProblem : ('none' as const),
    };
    const status = this.synth
      ? this.synth.next(Date.now(), this.settings, this.processing.quality, this.forces, base)
      : idleStatus(base);
    if (this.room) status.room = this.room.current();
    this.emit('engine-status', status);
    const warning = status.micLevelWarning ?? 'none';
    if (warning !== this.lastMicWarning) {
      this.lastMicWarning = warning;
      this.emit('mic-level-warning', warning);
    }
  }

  private virtualMic(): T.VirtualMicInfo {
    return virtualMicInfo(this.devices(), this.settings, {
      platform: this.platform,
      ownDriver: this.ownDriver,
      forcedInstalled: this.forcedInstalled,
    });
  }

  // ----- commands -----

  getAppState = () => this.reply('get_app_state', {}, () => this.appState());
  listDevices = () => this.reply('list_devices', {}, () => this.devices());
  updateSettings = (settings: T.Settings) =>
    this.reply('update_settings', { settings }, () => {
      if (typeof settings !== 'object' || settings === null) throw 'Invalid settings: not an object';
      this.settings = clone(settings);
      return this.appState();
    });
  startEngine = () =>
    this.reply('start_engine', {}, () => {
      if (this.settings.outputDevice === null) this.settings.outputDevice = this.defaultOutputId();
      if (this.processing.mode === 'off') this.processing.mode = this.processing.lastOnMode;
      if (this.wantsProcessing()) {
        if (this.engine === 'failed') this.engine = 'stopped';
        this.beginStart();
      }
      this.emit('processing-state', this.processingState());
      return this.appState();
    });
  stopEngine = () =>
    this.reply('stop_engine', {}, () => {
      this.processing.mode = 'off';
      if (this.engine !== 'running' && this.engine !== 'starting') {
        this.emit('processing-state', this.processingState());
        throw 'The engine is not running.';
      }
      return this.endSession(true);
    });
  setMasterMuted = (muted: boolean) =>
    this.reply('set_master_muted', { muted }, () => {
      this.masterMuted = muted;
      this.emitStatus();
      return this.appState();
    });
  fixCallAppOutput = () =>
    this.reply('fix_call_app_output', {}, () => {
      const own = this.devices().outputs.find((d) => idMatches(d.id, APP_OUTPUT_UID));
      if (!own) throw "Vellumix's microphone driver was not found. Run the setup guide to install it.";
      this.settings.outputDevice = own.id;
      this.settings.keepOutput = false;
      this.callAppProblem = 'none';
      if (this.engine === 'running' || this.engine === 'starting') {
        this.endSession(false);
        this.beginStart();
      }
      return this.appState();
    });
  startRecording = (tracks: T.Tracks) =>
    this.reply('start_recording', { tracks }, () => {
      if (this.engine !== 'running') throw 'Recording needs the engine to be running. Start the engine first.';
      if (this.takes.current) throw 'A recording is already in progress.';
      const rec = this.takes.start(tracks);
      this.emit('app-state', this.appState());
      return rec;
    });
  stopRecording = () =>
    this.reply('stop_recording', {}, () => {
      if (!this.takes.current) throw 'No recording is in progress.';
      if (this.engine !== 'running') throw 'The engine is not running.';
      return this.takes.finish();
    });
  listRecordings = () => this.reply('list_recordings', {}, () => this.takes.list());
  deleteRecording = (id: string) =>
    this.reply('delete_recording', { id }, () => {
      if (this.takes.current) throw 'Stop the recording before deleting recordings.';
      return this.takes.delete(id);
    });
  deleteAllData = (deleteRecordings: boolean) =>
    this.reply('delete_all_data', { deleteRecordings }, () => {
      if (this.engine === 'running' || this.engine === 'starting') this.endSession(false);
      this.settings = defaultSettings();
      this.presets.clear();
      if (deleteRecordings) this.takes.clear();
    });
  savePreset = (name: string) =>
    this.reply('save_preset', { name }, () => {
      this.presets.save(name, this.settings);
      return this.appState();
    });
  loadPreset = (name: string) =>
    this.reply('load_preset', { name }, () => {
      this.settings = this.presets.load(name);
      return this.appState();
    });
  deletePreset = (name: string) =>
    this.reply('delete_preset', { name }, () => {
      this.presets.delete(name);
      return this.appState();
    });
  pickAudioFile = () =>
    this.reply('pick_audio_file', {}, () => {
      if (this.forcedFile !== undefined) {
        const f = this.forcedFile;
        this.forcedFile = undefined;
        return f;
      }
      return SAMPLE_FILES[this.nextFile++ % SAMPLE_FILES.length]!;
    });
  revealPath = (path: string) =>
    this.reply('reveal_path', { path }, () => {
      if (path.trim() === '') throw `The file was not found: ${path}`;
    });
  getVirtualMicStatus = () => this.reply('get_virtual_mic_status', {}, () => this.virtualMic());
  runVirtualMicSetup = (persistent: boolean) =>
    this.reply('run_virtual_mic_setup', { persistent }, () => {
      throw 'Setup is switched off while the devices are simulated.';
    });
  openHelpLink = (key: string) =>
    this.reply('open_help_link', { key }, () => {
      if (!['privacy-microphone', 'sound-settings', 'system-audio-settings', 'blackhole', 'vb-cable'].includes(key))
        throw `Unknown link: ${key}`;
    });
  getAppVersion = () => this.reply('get_app_version', {}, () => import.meta.env.VITE_APP_VERSION as string);
  getAppPrefs = () => this.reply('get_app_prefs', {}, () => clone(this.prefs));
  setAppPrefs = (patch: T.PrefsPatch) =>
    this.reply('set_app_prefs', { patch }, () => {
      for (const key of ['openAtLogin', 'autoStartEngine', 'startHidden', 'setupCompleted'] as const) {
        const v = patch[key];
        if (typeof v === 'boolean') this.prefs[key] = v;
      }
      this.emit('app-prefs', this.prefs);
      return clone(this.prefs);
    });
  getProcessingState = () => this.reply('get_processing_state', {}, () => this.processingState());
  setProcessingMode = (mode: T.ProcessingMode) =>
    this.reply('set_processing_mode', { mode }, () => {
      if (!['automatic', 'alwaysOn', 'off'].includes(mode)) throw `unknown processing mode: ${mode}`;
      this.processing.mode = mode;
      if (mode !== 'off') this.processing.lastOnMode = mode;
      if (this.engine === 'failed' && mode !== 'off') this.engine = 'stopped';
      this.followProcessing();
      this.publishState();
      return this.processingState();
    });
  setProcessingEnabled = (enabled: boolean) =>
    this.reply('set_processing_enabled', { enabled }, () => {
      this.processing.mode = enabled ? this.processing.lastOnMode : 'off';
      if (this.engine === 'failed' && enabled) this.engine = 'stopped';
      this.followProcessing();
      this.publishState();
      return this.processingState();
    });
  setQuality = (quality: T.Quality) =>
    this.reply('set_quality', { quality }, () => {
      this.processing.quality = quality;
      const state = this.processingState();
      this.emit('processing-state', state);
      return state;
    });
  setShortcut = (shortcut: string) =>
    this.reply('set_shortcut', { shortcut }, () => {
      if (shortcut === 'Cmd+Space' || shortcut === 'Ctrl+Space')
        throw `The shortcut ${shortcut} is already used by another app.`;
      this.processing.shortcut = shortcut;
      this.processing.shortcutError = null;
      return this.processingState();
    });
  showMainWindow = () => this.reply('show_main_window', {}, () => undefined);
  hidePopover = () => this.reply('hide_popover', {}, () => undefined);
  quitApp = () => this.reply('quit_app', {}, () => undefined);
  restartApp = () => this.reply('restart_app', {}, () => undefined);
  openSetupGuide = () =>
    this.reply('open_setup_guide', {}, () => {
      this.emit('setup-open', undefined);
    });
  roomHostStart = this.delegate(() => this.roomCommands, 'roomHostStart');
  roomJoin = this.delegate(() => this.roomCommands, 'roomJoin');
  roomLeave = this.delegate(() => this.roomCommands, 'roomLeave');
  roomSetMode = this.delegate(() => this.roomCommands, 'roomSetMode');
  roomKick = this.delegate(() => this.roomCommands, 'roomKick');
  roomDiscover = this.delegate(() => this.roomCommands, 'roomDiscover');
  getRoomStatus = this.delegate(() => this.roomCommands, 'getRoomStatus');
  getMicPermission = this.delegate(() => this.setup, 'getMicPermission');
  requestMicPermission = this.delegate(() => this.setup, 'requestMicPermission');
  getDefaultInput = this.delegate(() => this.setup, 'getDefaultInput');
  setDefaultInputToVirtualMic = this.delegate(() => this.setup, 'setDefaultInputToVirtualMic');
  undoDefaultInput = this.delegate(() => this.setup, 'undoDefaultInput');
  detectInstalledApps = this.delegate(() => this.setup, 'detectInstalledApps');
  openZoom = this.delegate(() => this.setup, 'openZoom');
  setupMeterStart = this.delegate(() => this.setup, 'setupMeterStart');
  setupMeterStop = this.delegate(() => this.setup, 'setupMeterStop');
  setupRecordStart = this.delegate(() => this.setup, 'setupRecordStart');
  setupPlay = this.delegate(() => this.setup, 'setupPlay');
  setupPlayStop = this.delegate(() => this.setup, 'setupPlayStop');
  setupCleanup = this.delegate(() => this.setup, 'setupCleanup');
  setupVerifyVirtualMic = (durationMs: number) =>
    new Promise<T.VerifyResult>((resolve, reject) => {
      this.verifyUntilMs = Date.now() + this.options.verifyMs;
      this.followProcessing();
      setTimeout(() => {
        this.reply('setup_verify_virtual_mic', { durationMs }, () => {
          const out = this.devices().outputs.find((d) => d.id === this.settings.outputDevice);
          const heard = this.engine === 'running' && out !== undefined && isOwnOutput(out);
          const result = this.verifyForce ?? { peakDb: heard ? -21.4 : -120, rmsDb: heard ? -30 : -120, heard, durationMs, simulated: true };
          setTimeout(() => this.followProcessing(), this.options.readerGraceMs);
          return result;
        }).then(resolve, reject);
      }, this.options.verifyMs);
    });

  // ----- events -----

  onStatus = this.subscribe('engine-status');
  onMicLevelWarning = this.subscribe('mic-level-warning');
  onCallAppProblem = this.subscribe('call-app-problem');
  onDevicesChanged = this.subscribe('devices-changed');
  onStopped = this.subscribe('engine-stopped');
  onAppState = this.subscribe('app-state');
  onAppPrefs = this.subscribe('app-prefs');
  onProcessingState = this.subscribe('processing-state');
  onSetupLevel = this.subscribe('setup-level');
  onSetupRecord = this.subscribe('setup-record');
  onSetupPlayback = this.subscribe('setup-playback');
  onSetupOpen = this.subscribe('setup-open');

  // ----- hooks that force states -----

  readonly force = {
    nsStatus: (s: T.NsStatus | null) => void (this.forces.nsStatus = s),
    speech: (on: boolean | null) => void (this.forces.speech = on),
    speechPeak: (db: number | null) => void (this.forces.speechPeakDb = db),
    warnings: (list: string[]) => void (this.forces.warnings = [...list]),
    dropouts: (n: number) => void (this.forces.dropouts = n),
    nextPickedFile: (path: string | null) => void (this.forcedFile = path),
    droppedSamples: (n: number) => void (this.takes.droppedSamples = n),
    recovery: (r: T.Recovery | null) => void (this.forces.recovery = r),
    echoReference: (ref: string | null) => void (this.forces.echoReference = ref),
    realtimePriority: (on: boolean | null) => void (this.forces.realtimePriority = on),
    ownDriver: (present: boolean) => {
      this.ownDriver = present;
      this.emit('devices-changed', undefined);
      this.emit('app-state', this.appState());
    },
    virtualMicPlatform: (platform: string) => void (this.platform = platform),
    virtualMicInstalled: (installed: boolean | null) => void (this.forcedInstalled = installed),
    trayMute: (muted: boolean) => {
      this.masterMuted = muted;
      this.emitStatus();
      this.emit('app-state', this.appState());
    },
    autoStartNote: (note: string | null) => {
      this.prefs.note = note;
      this.emit('app-prefs', this.prefs);
    },
    callReaders: (n: number) => {
      this.readers = Math.max(0, n);
      this.followProcessing();
      this.publishState();
    },
    governed: (on: boolean) => {
      this.options.governed = on;
      this.followProcessing();
      this.publishState();
    },
    micPermission: (status: T.MicPermissionStatus, answer?: T.MicPermissionStatus) => {
      this.setup.permission = status;
      if (answer) this.setup.permissionAnswer = answer;
    },
    setupLevel: (db: number | null) => void (this.setup.levelDb = db),
    setupTalk: (talk: boolean) => void (this.setup.talk = talk),
    setupMeterFed: (on: boolean) => void (this.setup.meterFed = on),
    verifyResult: (r: T.VerifyResult | null) => void (this.verifyForce = r),
    installedApps: (apps: T.InstalledApps) => void (this.setup.apps = { ...apps }),
    systemDefaultInput: (name: string | null) => {
      this.systemDefaultInput = name;
      this.emit('devices-changed', undefined);
    },
    callAppProblem: (problem: T.CallAppProblem) => {
      this.callAppProblem = problem;
      this.emit('call-app-problem', problem);
    },
    nextStartFailure: (text: string | null) => void (this.nextStartFailure = text),
    engineFailure: (text: string) => {
      this.endSession(false);
      this.engine = 'failed';
      this.failure = text;
      this.publishState();
      this.emitStatus();
    },
    commandFailure: (command: string, text: string | null) => {
      if (text === null) this.bus.failures.delete(command);
      else this.bus.failures.set(command, text);
    },
    audio: (state: T.AudioReadiness) => {
      this.audio = state;
      this.emit('app-state', this.appState());
    },
  };

  requests(command: string): Record<string, unknown>[] {
    return this.bus.requests(command);
  }
}
