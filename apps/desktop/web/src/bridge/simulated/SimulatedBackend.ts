// An in-page stand-in for the native side, used whenever the page runs outside
// the desktop shell. State lives in memory, commands answer after a delay and
// events come from the backend's own timers. Hooks let development and
// automated checks force every state the page can show.
import type * as T from '../../api/types';
import type { Backend, Subscribe, Unlisten } from '../backend';
import { defaultSettings } from '../../vocab/settings';
import { feedbackRisk, idMatches, isOwnOutput, isVirtualInput } from '../../vocab/devices';
import { statusLine } from '../../vocab/processing';
import { APP_OUTPUT_UID, VIRTUAL_MIC_NAME } from '../../vocab/texts';
import { FLAKY_INPUT, simulatedDevices } from './devices';
import { seededRandom, type Random } from './random';
import { noForces, StatusSynth, type StatusForces } from './statusSynth';
import { SIMULATED_ROOMS, SimulatedRoom } from './simulatedRoom';
import { ROOM_AVAILABLE } from '../../vocab/limits';
import { restartRequired } from './restartRule';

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

interface EventMap {
  'engine-status': T.StatusEvent;
  'mic-level-warning': T.MicLevelWarning;
  'call-app-problem': T.CallAppProblem;
  'devices-changed': void;
  'engine-stopped': T.SessionSummary;
  'app-state': T.AppState;
  'app-prefs': T.AppPrefsState;
  'processing-state': T.ProcessingState;
  'setup-level': T.LevelEvent;
  'setup-record': T.RecordEvent;
  'setup-playback': T.PlaybackEvent;
  'setup-open': void;
}
type EventName = keyof EventMap;

export interface RequestLog {
  command: string;
  args: Record<string, unknown>;
}

const clone = <V>(v: V): V => structuredClone(v);
const stamp = (ms: number) => {
  const d = new Date(ms);
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}${p(d.getMonth() + 1)}${p(d.getDate())}-${p(d.getHours())}${p(d.getMinutes())}${p(d.getSeconds())}`;
};

const SAMPLE_FILES = [
  '/Users/demo/Music/Rain on the window.m4a',
  '/Users/demo/Music/Coffee shop.mp3',
  '/Users/demo/Music/Office hum.wav',
];

export class SimulatedBackend implements Backend {
  readonly options: SimulatedOptions;
  readonly log: RequestLog[] = [];
  private readonly random: Random;
  private readonly listeners = new Map<EventName, Set<(value: never) => void>>();

  // Native state.
  private settings: T.Settings;
  private presets = new Map<string, T.Settings>();
  private engine: T.EngineState = 'stopped';
  private failure: string | null = null;
  private masterMuted = false;
  private recording: T.RecordingState | null = null;
  private startedWith: T.Settings | null = null;
  private startedAtMs = 0;
  private recordings: T.RecordingTake[] = [];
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
  private permission: T.MicPermissionStatus;
  private permissionAnswer: T.MicPermissionStatus = 'authorized';
  private apps: T.InstalledApps = { zoom: true };
  private defaultIsVirtual = false;
  private previousDefault: string | null = null;
  private verifyForce: T.VerifyResult | null = null;
  private setupLevelDb: number | null = null;
  private setupTalk = true;
  private setupMeterFed = true;
  private hasTake = false;
  private nextFile = 0;
  private forcedFile: string | null | undefined = undefined;
  private droppedSamples = 0;
  private nextStartFailure: string | null = null;
  private failures = new Map<string, string>();
  private forces: StatusForces = noForces();
  // Rooms answer only in a build with rooms switched on.
  readonly room: SimulatedRoom | null;
  private roomTimer: ReturnType<typeof setInterval> | null = null;

  // Timers.
  private startTimer: ReturnType<typeof setTimeout> | null = null;
  private statusTimer: ReturnType<typeof setInterval> | null = null;
  private synth: StatusSynth | null = null;
  private lastMicWarning: T.MicLevelWarning = 'none';
  private meterTimer: ReturnType<typeof setInterval> | null = null;
  private recordTimer: ReturnType<typeof setInterval> | null = null;
  private playTimers: ReturnType<typeof setTimeout>[] = [];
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
    this.random = seededRandom(this.options.seed);
    this.ownDriver = q.get('driver') === 'installed';
    this.platform = q.get('platform') ?? 'linux';
    const firstRun = q.get('firstrun') === '1';
    this.permission = (q.get('perm') as T.MicPermissionStatus | null) ?? (firstRun ? 'notDetermined' : 'authorized');
    this.settings = defaultSettings();
    this.settings.outputDevice = this.defaultOutputId();
    for (const name of ['Noisy office', 'Podcast voice', 'Cafe ambience']) {
      const preset = defaultSettings();
      preset.outputDevice = this.settings.outputDevice;
      if (name === 'Podcast voice') preset.mode = 'voiceStudio';
      if (name === 'Cafe ambience') {
        preset.mode = 'noiseReplacement';
        preset.layers = [{ source: { kind: 'noise', color: 'brown' }, volumeDb: -30, muted: false }];
      }
      this.presets.set(name, preset);
    }
    this.processing = { mode: 'automatic', lastOnMode: 'automatic', quality: 'eco', shortcut: 'Alt+Cmd+M', shortcutError: null };
    this.prefs = {
      openAtLogin: true,
      openAtLoginSupported: true,
      autoStartEngine: true,
      startHidden: true,
      setupCompleted: !firstRun,
      note: null,
    };
    this.recordings = [
      { id: '20260412-093015', paths: this.takePaths('20260412-093015', 'both'), bytes: 2_304_000, modifiedMs: Date.UTC(2026, 3, 12, 9, 30, 15) },
    ];
    this.room = ROOM_AVAILABLE || options.rooms ? new SimulatedRoom(this.random, () => this.emitStatus()) : null;
    // Like the native start-up, processing starts by itself when it is wanted.
    this.followProcessing();
  }

  // ----- plumbing -----

  private reply<V>(command: string, args: Record<string, unknown>, work: () => V): Promise<V> {
    this.log.push({ command, args: clone(args) });
    return new Promise<V>((resolve, reject) => {
      setTimeout(() => {
        const forced = this.failures.get(command);
        if (forced !== undefined) {
          reject(forced);
          return;
        }
        try {
          resolve(work());
        } catch (e) {
          reject(typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));
        }
      }, this.options.commandDelayMs);
    });
  }

  private emit<K extends EventName>(event: K, value: EventMap[K]): void {
    for (const cb of [...(this.listeners.get(event) ?? [])]) (cb as (v: EventMap[K]) => void)(clone(value));
  }

  private subscribe<K extends EventName>(event: K): Subscribe<EventMap[K]> {
    return (callback) => {
      let set = this.listeners.get(event);
      if (!set) this.listeners.set(event, (set = new Set()));
      set.add(callback as (value: never) => void);
      const unlisten: Unlisten = () => set.delete(callback as (value: never) => void);
      return Promise.resolve(unlisten);
    };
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
      presets: [...this.presets.keys()].sort((a, b) => a.localeCompare(b)),
      recording: clone(this.recording),
      recordingsDir: '/Users/demo/Music/Vellumix/Recordings',
      configDir: '/home/demo/.config/Vellumix',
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
    const recording = this.recording ? this.finishRecording() : null;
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
      recording: clone(this.recording),
      callAppProblem: this.engine === 'running' ? this.callAppProblem : ('none' as const),
    };
    const status = this.synth
      ? this.synth.next(Date.now(), this.settings, this.processing.quality, this.forces, base)
      : this.idleStatus(base);
    if (this.room) status.room = this.room.current();
    this.emit('engine-status', status);
    const warning = status.micLevelWarning ?? 'none';
    if (warning !== this.lastMicWarning) {
      this.lastMicWarning = warning;
      this.emit('mic-level-warning', warning);
    }
  }

  private idleStatus(base: Pick<T.StatusEvent, 'state' | 'failure' | 'masterMuted' | 'recording' | 'callAppProblem'>): T.StatusEvent {
    return {
      ...base,
      inputPeakDb: -120,
      outputPeakDb: -120,
      rawInputPeakDb: -120,
      inputSpeechRmsDb: -120,
      agcGainDb: 0,
      limiterGainReductionDb: 0,
      micLevelWarning: 'none',
      speechActive: false,
      nsStatus: 'unavailable',
      nsErrors: 0,
      model: null,
      voiceGainReductionDb: 0,
      latencyMs: 0,
      latencyParts: [],
      frameP50Ms: 0,
      frameP99Ms: 0,
      realTimeFactor: 0,
      cpuPercent: 0,
      memoryMb: null,
      underruns: 0,
      overruns: 0,
      stalls: 0,
      driftPpm: 0,
      warnings: [],
      realtimePriority: null,
      recovery: null,
      recoveries: 0,
      echo: null,
      room: null,
    };
  }

  private takePaths(id: string, tracks: T.Tracks): string[] {
    const dir = '/Users/demo/Music/Vellumix/Recordings';
    const names = tracks === 'both' ? ['original', 'processed'] : [tracks];
    return names.map((t) => `${dir}/${id}-${t}.wav`);
  }

  private finishRecording(): T.RecordingSummary {
    const rec = this.recording!;
    const durationSec = (Date.now() - rec.startedAtMs) / 1000;
    const id = stamp(rec.startedAtMs);
    this.recordings = [
      { id, paths: [...rec.paths], bytes: Math.round(durationSec * 48000 * 4) * rec.paths.length, modifiedMs: Date.now() },
      ...this.recordings.filter((r) => r.id !== id),
    ];
    this.recording = null;
    const dropped = this.droppedSamples;
    this.droppedSamples = 0;
    return {
      paths: [...rec.paths],
      durationSec,
      droppedSamples: dropped,
      error: dropped > 0 ? `${dropped} samples were dropped` : null,
    };
  }

  private virtualMic(): T.VirtualMicInfo {
    const outputs = this.devices().outputs;
    const selected = outputs.find((d) => d.id === this.settings.outputDevice) ?? null;
    const feeding = outputs.find((d) => isOwnOutput(d)) ?? outputs.find((d) => /blackhole/i.test(d.name)) ?? null;
    return {
      platform: this.platform,
      kind: this.ownDriver ? 'driver' : 'loopback',
      installed: this.forcedInstalled ?? (this.ownDriver || outputs.some((d) => /blackhole/i.test(d.name))),
      outputDevice: feeding?.name ?? null,
      appInputName: this.ownDriver ? VIRTUAL_MIC_NAME : 'BlackHole 2ch',
      expectedNames: [VIRTUAL_MIC_NAME, 'BlackHole 2ch'],
      canRunSetup: this.platform === 'linux',
      outputIsVirtual: selected !== null && (isOwnOutput(selected) || /blackhole/i.test(selected.name)),
      feedbackRisk: feedbackRisk(this.devices(), this.settings),
      selectedOutput: selected?.name ?? null,
      hint: 'Choose Vellumix Microphone as the microphone in your call app.',
      steps: ['Open your call app’s audio settings.', 'Choose Vellumix Microphone as the microphone.'],
      docs: [],
      simulated: true,
    };
  }

  private defaultInputInfo(): T.DefaultInputInfo {
    const current = this.defaultIsVirtual ? VIRTUAL_MIC_NAME : this.systemDefaultInput ?? 'MacBook Pro Microphone';
    return {
      supported: true,
      currentName: current,
      isVirtualMic: this.defaultIsVirtual,
      undoAvailable: this.previousDefault !== null,
      previousName: this.previousDefault,
      simulated: true,
    };
  }

  private micPermission(): T.MicPermissionInfo {
    return { status: this.permission, canRequest: this.permission === 'notDetermined', simulated: true };
  }

  private stopSetupAudio(): void {
    if (this.meterTimer) clearInterval(this.meterTimer);
    if (this.recordTimer) clearInterval(this.recordTimer);
    this.playTimers.forEach(clearTimeout);
    this.meterTimer = this.recordTimer = null;
    this.playTimers = [];
  }

  private setupLevel(nowMs: number): T.LevelEvent {
    const talking = this.setupTalk && Math.floor(nowMs / 900) % 3 !== 2;
    const peakDb = this.setupLevelDb ?? (talking ? -14 + (this.random() - 0.5) * 8 : -52 + (this.random() - 0.5) * 4);
    return { peakDb, rmsDb: peakDb - 8, speech: this.setupLevelDb === null ? talking : peakDb > -40 };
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
      if (this.recording) throw 'A recording is already in progress.';
      const now = Date.now();
      this.recording = { startedAtMs: now, tracks, paths: this.takePaths(stamp(now), tracks) };
      this.emit('app-state', this.appState());
      return clone(this.recording);
    });
  stopRecording = () =>
    this.reply('stop_recording', {}, () => {
      if (!this.recording) throw 'No recording is in progress.';
      if (this.engine !== 'running') throw 'The engine is not running.';
      return this.finishRecording();
    });
  listRecordings = () => this.reply('list_recordings', {}, () => clone(this.recordings));
  deleteRecording = (id: string) =>
    this.reply('delete_recording', { id }, () => {
      if (this.recording) throw 'Stop the recording before deleting recordings.';
      this.recordings = this.recordings.filter((r) => r.id !== id);
      return clone(this.recordings);
    });
  deleteAllData = (deleteRecordings: boolean) =>
    this.reply('delete_all_data', { deleteRecordings }, () => {
      if (this.engine === 'running' || this.engine === 'starting') this.endSession(false);
      this.settings = defaultSettings();
      this.presets.clear();
      if (deleteRecordings) this.recordings = [];
    });
  savePreset = (name: string) =>
    this.reply('save_preset', { name }, () => {
      const trimmed = name.trim();
      if (trimmed === '' || trimmed.length > 64 || /[/\\]/.test(trimmed)) throw `Invalid preset name: ${name}`;
      for (const existing of [...this.presets.keys()])
        if (existing.toLowerCase() === trimmed.toLowerCase()) this.presets.delete(existing);
      this.presets.set(trimmed, clone(this.settings));
      return this.appState();
    });
  loadPreset = (name: string) =>
    this.reply('load_preset', { name }, () => {
      const preset = this.presets.get(name);
      if (!preset) throw `Preset not found: ${name}`;
      this.settings = clone(preset);
      return this.appState();
    });
  deletePreset = (name: string) =>
    this.reply('delete_preset', { name }, () => {
      if (!this.presets.delete(name)) throw `Preset not found: ${name}`;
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
  getAppVersion = () => this.reply('get_app_version', {}, () => '0.2.1');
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
  roomHostStart = (name: string | null, mode: T.RoomMode) =>
    this.reply<T.RoomStatus>('room_host_start', { name, mode }, () => {
      if (!this.room) throw 'Rooms are not available in this version.';
      const status = this.room.host(name, mode, this.settings.room.displayName);
      this.settings.room.mode = mode;
      this.settings.room.role = 'host';
      this.engineTookRoom();
      this.followRoom();
      return status;
    });
  roomJoin = (code: string, hostAddress: string | null) =>
    this.reply<T.RoomStatus>('room_join', { code, hostAddress }, () => {
      if (!this.room) throw 'Rooms are not available in this version.';
      const status = this.room.join(code, hostAddress, this.settings.room.displayName);
      this.settings.room.role = 'member';
      this.engineTookRoom();
      if (status.hostAddress) this.settings.room.lastHostAddress = status.hostAddress;
      this.followRoom();
      return status;
    });
  roomLeave = () =>
    this.reply('room_leave', {}, () => {
      this.room?.leave();
      const wasInRoom = this.settings.room.role !== 'none';
      this.settings.room.role = 'none';
      if (wasInRoom) this.engineTookRoom();
      this.followRoom();
    });
  roomSetMode = (mode: T.RoomMode) =>
    this.reply<T.RoomStatus>('room_set_mode', { mode }, () => {
      if (!this.room) throw 'Only the host of a room can change its mode.';
      this.settings.room.mode = mode;
      return this.room.setMode(mode);
    });
  roomKick = (id: number) =>
    this.reply<T.RoomStatus>('room_kick', { id }, () => {
      if (!this.room) throw 'Only the host of a room can remove a member.';
      return this.room.kick(id);
    });
  roomDiscover = () =>
    new Promise<T.FoundRoom[]>((resolve, reject) =>
      setTimeout(() => this.reply('room_discover', {}, () => {
        if (!this.room) throw 'Rooms are not available in this version.';
        return clone([...SIMULATED_ROOMS]);
      }).then(resolve, reject), this.options.discoveryDelayMs),
    );
  getRoomStatus = () => this.reply('get_room_status', {}, () => this.room?.current() ?? null);

  // While a room is open its figures move and reach the page with the status.
  private followRoom(): void {
    const open = this.room?.current() !== null && this.room !== null;
    if (open && this.roomTimer === null) {
      this.roomTimer = setInterval(() => {
        this.room?.tick();
        if (!this.synth) this.emitStatus();
      }, 500);
    } else if (!open && this.roomTimer !== null) {
      clearInterval(this.roomTimer);
      this.roomTimer = null;
    }
    this.emitStatus();
  }
  getMicPermission = () => this.reply('get_mic_permission', {}, () => this.micPermission());
  requestMicPermission = () =>
    this.reply('request_mic_permission', {}, () => {
      if (this.permission === 'notDetermined') this.permission = this.permissionAnswer;
      return this.micPermission();
    });
  getDefaultInput = () => this.reply('get_default_input', {}, () => this.defaultInputInfo());
  setDefaultInputToVirtualMic = () =>
    this.reply('set_default_input_to_virtual_mic', {}, () => {
      if (!this.virtualMic().installed) throw 'The virtual microphone is not installed.';
      if (!this.defaultIsVirtual) this.previousDefault = this.systemDefaultInput ?? 'MacBook Pro Microphone';
      this.defaultIsVirtual = true;
      return this.defaultInputInfo();
    });
  undoDefaultInput = () =>
    this.reply('undo_default_input', {}, () => {
      if (this.previousDefault === null) throw 'There is no earlier default input to go back to.';
      this.defaultIsVirtual = false;
      this.previousDefault = null;
      return this.defaultInputInfo();
    });
  detectInstalledApps = () => this.reply('detect_installed_apps', {}, () => clone(this.apps));
  openZoom = () =>
    this.reply('open_zoom', {}, () => {
      if (!this.apps.zoom) throw 'Zoom is not installed on this computer.';
    });
  setupMeterStart = (input: string | null) =>
    this.reply('setup_meter_start', { input }, () => {
      this.stopSetupAudio();
      this.meterTimer = setInterval(() => {
        if (this.setupMeterFed) this.emit('setup-level', this.setupLevel(Date.now()));
      }, 50);
    });
  setupMeterStop = () =>
    this.reply('setup_meter_stop', {}, () => {
      if (this.meterTimer) clearInterval(this.meterTimer);
      this.meterTimer = null;
    });
  setupRecordStart = (input: string | null) =>
    this.reply('setup_record_start', { input }, () => {
      this.stopSetupAudio();
      this.hasTake = false;
      const started = Date.now();
      const totalMs = this.options.setupRecordMs;
      this.recordTimer = setInterval(() => {
        const elapsedMs = Math.min(totalMs, Date.now() - started);
        this.emit('setup-level', this.setupLevel(Date.now()));
        if (elapsedMs >= totalMs) {
          clearInterval(this.recordTimer!);
          this.recordTimer = null;
          this.hasTake = true;
          this.emit('setup-record', { phase: 'done', elapsedMs, totalMs, message: null });
        } else {
          this.emit('setup-record', { phase: 'recording', elapsedMs, totalMs, message: null });
        }
      }, 50);
    });
  setupPlay = (tracks: T.SetupTrack[], output: string | null) =>
    this.reply('setup_play', { tracks, output }, () => {
      if (!this.hasTake) throw 'There is no recording to play. Record 5 seconds first.';
      this.playTimers.forEach(clearTimeout);
      this.playTimers = [];
      let at = 0;
      for (const track of tracks) {
        this.playTimers.push(setTimeout(() => this.emit('setup-playback', { track, phase: 'playing', message: null }), at));
        at += this.options.setupPlaybackMs;
        this.playTimers.push(setTimeout(() => this.emit('setup-playback', { track, phase: 'done', message: null }), at));
        at += this.options.setupPlaybackGapMs;
      }
    });
  setupPlayStop = () =>
    this.reply('setup_play_stop', {}, () => {
      this.playTimers.forEach(clearTimeout);
      this.playTimers = [];
      this.emit('setup-playback', { track: 'cleaned', phase: 'stopped', message: null });
    });
  setupCleanup = () =>
    this.reply('setup_cleanup', {}, () => {
      this.stopSetupAudio();
      this.hasTake = false;
    });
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
    droppedSamples: (n: number) => void (this.droppedSamples = n),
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
      this.permission = status;
      if (answer) this.permissionAnswer = answer;
    },
    setupLevel: (db: number | null) => void (this.setupLevelDb = db),
    setupTalk: (talk: boolean) => void (this.setupTalk = talk),
    // Off: the running meter sends nothing, so that a test's own readings are
    // the only ones, however late the start's reply comes.
    setupMeterFed: (on: boolean) => void (this.setupMeterFed = on),
    verifyResult: (r: T.VerifyResult | null) => void (this.verifyForce = r),
    installedApps: (apps: T.InstalledApps) => void (this.apps = { ...apps }),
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
      if (text === null) this.failures.delete(command);
      else this.failures.set(command, text);
    },
    audio: (state: T.AudioReadiness) => {
      this.audio = state;
      this.emit('app-state', this.appState());
    },
  };

  requests(command: string): Record<string, unknown>[] {
    return this.log.filter((r) => r.command === command).map((r) => r.args);
  }
}
