// A small simulated application for the page self-test: its commands keep a
// native-like state (engine, mute, recording, presets, preferences, default
// input, setup take) and send the events the real one sends, on timers the
// test advances. Knobs break one behaviour at a time; every call is logged.
import type * as T from '../../src/api/types';
import type { Backend, Unlisten } from '../../src/bridge/backend';
import { defaultSettings } from '../../src/vocab/settings';
import { appState } from './fakeBackend';

export interface Knobs {
  simulated: boolean;
  platform: string;
  loginSupported: boolean;
  // The mute command answers the old state.
  muteIgnored: boolean;
  // The setup recording ends "done" without a progress event.
  recordWithoutProgress: boolean;
  // The undo answers while the virtual microphone is still the default.
  undoKeepsVirtual: boolean;
  verifyExtra: Record<string, unknown>;
  // The engine runs but sends no status event.
  silentEngine: boolean;
  // Reading the preferences always shows the login item off.
  loginReadsOff: boolean;
  // Commands that reject with the given text.
  reject: Partial<Record<keyof Backend, string>>;
  // The code a hosted room gets.
  roomCode: string;
}

const SIM_INPUT = { id: 'simulated-input', name: 'Simulated microphone', isDefault: true, sampleRate: 48000 };
const SIM_OUTPUT = { id: 'simulated-output', name: 'Simulated speakers', isDefault: true, sampleRate: 48000 };
const REPLY_MS = 5;

export class SelftestApp {
  readonly calls: { command: string; args: unknown[] }[] = [];
  readonly knobs: Knobs;
  settings = defaultSettings();
  engine: T.EngineState = 'stopped';
  muted = false;
  recording: T.RecordingState | null = null;
  presets: string[] = [];
  prefs: T.AppPrefsState = {
    openAtLogin: false,
    openAtLoginSupported: true,
    autoStartEngine: true,
    startHidden: true,
    setupCompleted: false,
    note: null,
  };
  defaultVirtual = false;
  previousDefault: string | null = null;
  take = false;
  room: T.RoomStatus | null = null;
  private readonly listeners = new Map<string, Set<(v: unknown) => void>>();
  private readonly timers = new Set<ReturnType<typeof setInterval>>();
  private permission: T.MicPermissionStatus = 'notDetermined';

  constructor(knobs: Partial<Knobs> = {}) {
    this.knobs = {
      simulated: true,
      platform: 'linux',
      loginSupported: true,
      muteIgnored: false,
      recordWithoutProgress: false,
      undoKeepsVirtual: false,
      verifyExtra: {},
      silentEngine: false,
      loginReadsOff: false,
      reject: {},
      roomCode: 'AB3D-7KXZ',
      ...knobs,
    };
    this.prefs.openAtLoginSupported = this.knobs.loginSupported;
  }

  // Listeners still subscribed.
  listening(): number {
    return [...this.listeners.values()].reduce((n, set) => n + set.size, 0);
  }

  called(command: string): number {
    return this.calls.filter((c) => c.command === command).length;
  }

  private emit(event: string, value: unknown): void {
    for (const cb of [...(this.listeners.get(event) ?? [])]) cb(structuredClone(value));
  }

  private every(ms: number, tick: () => boolean): void {
    const timer = setInterval(() => {
      if (!tick()) {
        clearInterval(timer);
        this.timers.delete(timer);
      }
    }, ms);
    this.timers.add(timer);
  }

  dispose(): void {
    this.timers.forEach(clearInterval);
  }

  private state(): T.AppState {
    return appState({
      engine: this.engine,
      settings: structuredClone(this.settings),
      masterMuted: this.muted,
      presets: [...this.presets],
      recording: this.recording,
      simulated: this.knobs.simulated,
    });
  }

  private status(n: number): T.StatusEvent {
    return {
      state: this.engine,
      inputPeakDb: -30 + (n % 7),
      outputPeakDb: -32 + (n % 5),
      masterMuted: this.muted,
      recording: this.recording,
      realtimePriority: false,
      recovery: null,
      recoveries: 0,
    } as T.StatusEvent;
  }

  private defaultInput(): T.DefaultInputInfo {
    return {
      supported: true,
      currentName: this.defaultVirtual ? 'Vellumix Microphone' : 'Simulated microphone',
      isVirtualMic: this.defaultVirtual,
      undoAvailable: this.previousDefault !== null,
      previousName: this.previousDefault,
      simulated: true,
    };
  }

  private readonly commands: Partial<Record<keyof Backend, (...args: never[]) => unknown>> = {
    getAppState: () => this.state(),
    listDevices: () => ({ inputs: [SIM_INPUT], outputs: [SIM_OUTPUT] }),
    getVirtualMicStatus: () => ({
      platform: this.knobs.platform,
      kind: 'none',
      installed: false,
      outputDevice: null,
      appInputName: 'Vellumix Microphone',
      expectedNames: ['Vellumix Microphone'],
      canRunSetup: false,
      outputIsVirtual: false,
      feedbackRisk: false,
      selectedOutput: null,
      hint: '',
      steps: ['Create the virtual microphone.'],
      docs: [],
      simulated: this.knobs.simulated,
    }),
    getAppPrefs: () => ({ ...this.prefs, ...(this.knobs.loginReadsOff ? { openAtLogin: false } : {}) }),
    setAppPrefs: (patch: T.PrefsPatch) => {
      if (patch.openAtLogin !== undefined && !this.prefs.openAtLoginSupported) throw 'not supported';
      Object.assign(this.prefs, patch);
      return { ...this.prefs };
    },
    getProcessingState: () => null,
    getRoomStatus: () => this.room,
    roomHostStart: (name: string | null, mode: T.RoomMode) => {
      Object.assign(this.settings.room, { role: 'host', mode });
      this.room = hostedRoom(name ?? 'Room', mode, this.knobs.roomCode);
      setTimeout(() => void (this.room &&= { ...this.room, state: 'active' }), 100);
      return this.room;
    },
    roomSetMode: (mode: T.RoomMode) => {
      this.settings.room.mode = mode;
      this.room = { ...this.room!, mode };
      return this.room;
    },
    roomLeave: () => {
      this.settings.room.role = 'none';
      this.room = null;
      return null;
    },
    roomDiscover: () => [
      { name: 'Kitchen', address: '192.168.1.20:47600', mode: 'singleAudio', members: 2, roomId: 'r1' },
      { name: 'Office', address: '192.168.1.21:47600', mode: 'speakerTiles', members: 1, roomId: 'r2' },
    ],
    listRecordings: () => [],
    getAppVersion: () => '0.2.1',
    updateSettings: (settings: T.Settings) => {
      this.settings = structuredClone(settings);
      return this.state();
    },
    startEngine: () => {
      this.engine = 'running';
      let n = 0;
      if (!this.knobs.silentEngine) this.every(64, () => (this.emit('onStatus', this.status(n++)), this.engine === 'running'));
      return this.state();
    },
    stopEngine: () => {
      this.engine = 'stopped';
      setTimeout(() => this.emit('onStopped', { durationSec: 3, recording: null }), 20);
      return { durationSec: 3, recording: null };
    },
    setMasterMuted: (muted: boolean) => {
      if (!this.knobs.muteIgnored) this.muted = muted;
      return this.state();
    },
    startRecording: (tracks: T.Tracks) => {
      this.recording = { startedAtMs: Date.now(), tracks, paths: ['/rec/a-original.wav', '/rec/a-processed.wav'] };
      return this.recording;
    },
    stopRecording: () => {
      const rec = this.recording!;
      this.recording = null;
      return { paths: rec.paths, durationSec: (Date.now() - rec.startedAtMs) / 1000, droppedSamples: 0, error: null };
    },
    savePreset: (name: string) => {
      this.presets.push(name);
      return this.state();
    },
    deletePreset: (name: string) => {
      this.presets = this.presets.filter((p) => p !== name);
      return this.state();
    },
    hidePopover: () => null,
    getMicPermission: () => ({ status: this.permission, canRequest: this.permission === 'notDetermined', simulated: true }),
    requestMicPermission: () => {
      this.permission = 'authorized';
      return { status: this.permission, canRequest: false, simulated: true };
    },
    setupMeterStart: () => {
      let n = 0;
      this.every(50, () => (this.emit('onSetupLevel', { peakDb: -20 - (n++ % 3), rmsDb: -30, speech: true }), n < 40));
      return null;
    },
    setupMeterStop: () => null,
    setupRecordStart: () => {
      let elapsed = 0;
      this.every(250, () => {
        elapsed += 250;
        const done = elapsed >= 5000;
        if (done) this.take = true;
        if (done || !this.knobs.recordWithoutProgress)
          this.emit('onSetupRecord', { phase: done ? 'done' : 'recording', elapsedMs: elapsed, totalMs: 5000, message: null });
        return !done;
      });
      return null;
    },
    setupPlay: (tracks: T.SetupTrack[], output: string | null) => {
      if (output !== null) throw `${output} was not found.`;
      if (!this.take) throw 'There is no recording to play yet.';
      setTimeout(() => this.emit('onSetupPlayback', { track: tracks[0], phase: 'playing', message: null }), 30);
      return null;
    },
    setupPlayStop: () => {
      setTimeout(() => this.emit('onSetupPlayback', { track: 'original', phase: 'stopped', message: null }), 10);
      return null;
    },
    setupCleanup: () => {
      this.take = false;
      return null;
    },
    setupVerifyVirtualMic: (durationMs: number) => ({
      peakDb: -18,
      rmsDb: -27,
      heard: true,
      durationMs,
      simulated: true,
      ...this.knobs.verifyExtra,
    }),
    getDefaultInput: () => this.defaultInput(),
    setDefaultInputToVirtualMic: () => {
      this.previousDefault = 'Simulated microphone';
      this.defaultVirtual = true;
      return this.defaultInput();
    },
    undoDefaultInput: () => {
      if (this.previousDefault === null) throw 'There is nothing to undo.';
      this.previousDefault = null;
      if (!this.knobs.undoKeepsVirtual) this.defaultVirtual = false;
      return this.defaultInput();
    },
    detectInstalledApps: () => ({ zoom: false }),
    openZoom: () => {
      throw 'Zoom is not installed on this computer.';
    },
  };

  readonly backend: Backend = new Proxy({} as Backend, {
    get: (_t, name: string) => {
      if (name.startsWith('on')) {
        return (cb: (v: unknown) => void): Promise<Unlisten> => {
          let set = this.listeners.get(name);
          if (!set) this.listeners.set(name, (set = new Set()));
          set.add(cb);
          return Promise.resolve(() => void set.delete(cb));
        };
      }
      return (...args: never[]) => {
        this.calls.push({ command: name, args: structuredClone(args) });
        const command = this.commands[name as keyof Backend];
        return new Promise((resolve, reject) =>
          setTimeout(() => {
            try {
              const refusal = this.knobs.reject[name as keyof Backend];
              if (refusal !== undefined) throw refusal;
              if (!command) throw `Command ${name} not found`;
              resolve(command(...args));
            } catch (e) {
              reject(e);
            }
          }, REPLY_MS),
        );
      };
    },
  });
}

function hostedRoom(name: string, mode: T.RoomMode, code: string): T.RoomStatus {
  return {
    role: 'host',
    mode,
    state: 'starting',
    roomName: name,
    displayName: 'This computer',
    nodeId: 'n1',
    hostAddress: '192.168.1.10:47600',
    code,
    invite: `vlmxroom://join?code=${code.replace('-', '')}&host=192.168.1.10`,
    fingerprint: 'c0ffee',
    members: [{ id: 1, name: 'This computer', isSelf: true, isHost: true, connected: true } as T.RoomMember],
    floorHeld: false,
    rawMicBusy: false,
    warnings: [],
    discovery: 'announcing',
  } as unknown as T.RoomStatus;
}
