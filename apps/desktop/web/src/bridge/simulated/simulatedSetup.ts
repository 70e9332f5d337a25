// The setup guide's side of the simulated native side: the microphone
// permission, the system default input, the installed call apps, the level
// meter, the five-second test take and its playback.
import type * as T from '../../api/types';
import { VIRTUAL_MIC_NAME } from '../../vocab/texts';
import { clone, type CommandBus } from './commandBus';
import type { Random } from './random';

export interface SetupTimings {
  setupRecordMs: number;
  setupPlaybackMs: number;
  setupPlaybackGapMs: number;
}

const BUILT_IN_MIC = 'MacBook Pro Microphone';

export class SimulatedSetup {
  // States a test may force.
  permission: T.MicPermissionStatus;
  permissionAnswer: T.MicPermissionStatus = 'authorized';
  apps: T.InstalledApps = { zoom: true };
  levelDb: number | null = null;
  talk = true;
  // Off: the running meter sends nothing, so that a test's own readings are
  // the only ones, however late the start's reply comes.
  meterFed = true;

  private defaultIsVirtual = false;
  private previousDefault: string | null = null;
  private hasTake = false;
  private meterTimer: ReturnType<typeof setInterval> | null = null;
  private recordTimer: ReturnType<typeof setInterval> | null = null;
  private playTimers: ReturnType<typeof setTimeout>[] = [];

  constructor(
    private readonly bus: CommandBus,
    private readonly timings: SetupTimings,
    private readonly random: Random,
    permission: T.MicPermissionStatus,
    private readonly virtualMicInstalled: () => boolean,
    private readonly systemDefaultInput: () => string | null,
  ) {
    this.permission = permission;
  }

  private micPermission(): T.MicPermissionInfo {
    return { status: this.permission, canRequest: this.permission === 'notDetermined', simulated: true };
  }

  private defaultInputInfo(): T.DefaultInputInfo {
    const current = this.defaultIsVirtual ? VIRTUAL_MIC_NAME : this.systemDefaultInput() ?? BUILT_IN_MIC;
    return {
      supported: true,
      currentName: current,
      isVirtualMic: this.defaultIsVirtual,
      undoAvailable: this.previousDefault !== null,
      previousName: this.previousDefault,
      simulated: true,
    };
  }

  private stopAudio(): void {
    if (this.meterTimer) clearInterval(this.meterTimer);
    if (this.recordTimer) clearInterval(this.recordTimer);
    this.playTimers.forEach(clearTimeout);
    this.meterTimer = this.recordTimer = null;
    this.playTimers = [];
  }

  private level(nowMs: number): T.LevelEvent {
    const talking = this.talk && Math.floor(nowMs / 900) % 3 !== 2;
    const peakDb = this.levelDb ?? (talking ? -14 + (this.random() - 0.5) * 8 : -52 + (this.random() - 0.5) * 4);
    return { peakDb, rmsDb: peakDb - 8, speech: this.levelDb === null ? talking : peakDb > -40 };
  }

  getMicPermission = () => this.bus.reply('get_mic_permission', {}, () => this.micPermission());
  requestMicPermission = () =>
    this.bus.reply('request_mic_permission', {}, () => {
      if (this.permission === 'notDetermined') this.permission = this.permissionAnswer;
      return this.micPermission();
    });
  getDefaultInput = () => this.bus.reply('get_default_input', {}, () => this.defaultInputInfo());
  setDefaultInputToVirtualMic = () =>
    this.bus.reply('set_default_input_to_virtual_mic', {}, () => {
      if (!this.virtualMicInstalled()) throw 'The virtual microphone is not installed.';
      if (!this.defaultIsVirtual) this.previousDefault = this.systemDefaultInput() ?? BUILT_IN_MIC;
      this.defaultIsVirtual = true;
      return this.defaultInputInfo();
    });
  undoDefaultInput = () =>
    this.bus.reply('undo_default_input', {}, () => {
      if (this.previousDefault === null) throw 'There is no earlier default input to go back to.';
      this.defaultIsVirtual = false;
      this.previousDefault = null;
      return this.defaultInputInfo();
    });
  detectInstalledApps = () => this.bus.reply('detect_installed_apps', {}, () => clone(this.apps));
  openZoom = () =>
    this.bus.reply('open_zoom', {}, () => {
      if (!this.apps.zoom) throw 'Zoom is not installed on this computer.';
    });
  setupMeterStart = (input: string | null) =>
    this.bus.reply('setup_meter_start', { input }, () => {
      this.stopAudio();
      this.meterTimer = setInterval(() => {
        if (this.meterFed) this.bus.emit('setup-level', this.level(Date.now()));
      }, 50);
    });
  setupMeterStop = () =>
    this.bus.reply('setup_meter_stop', {}, () => {
      if (this.meterTimer) clearInterval(this.meterTimer);
      this.meterTimer = null;
    });
  setupRecordStart = (input: string | null) =>
    this.bus.reply('setup_record_start', { input }, () => {
      this.stopAudio();
      this.hasTake = false;
      const started = Date.now();
      const totalMs = this.timings.setupRecordMs;
      this.recordTimer = setInterval(() => {
        const elapsedMs = Math.min(totalMs, Date.now() - started);
        this.bus.emit('setup-level', this.level(Date.now()));
        if (elapsedMs >= totalMs) {
          clearInterval(this.recordTimer!);
          this.recordTimer = null;
          this.hasTake = true;
          this.bus.emit('setup-record', { phase: 'done', elapsedMs, totalMs, message: null });
        } else {
          this.bus.emit('setup-record', { phase: 'recording', elapsedMs, totalMs, message: null });
        }
      }, 50);
    });
  setupPlay = (tracks: T.SetupTrack[], output: string | null) =>
    this.bus.reply('setup_play', { tracks, output }, () => {
      if (!this.hasTake) throw 'There is no recording to play. Record 5 seconds first.';
      this.playTimers.forEach(clearTimeout);
      this.playTimers = [];
      let at = 0;
      for (const track of tracks) {
        this.playTimers.push(setTimeout(() => this.bus.emit('setup-playback', { track, phase: 'playing', message: null }), at));
        at += this.timings.setupPlaybackMs;
        this.playTimers.push(setTimeout(() => this.bus.emit('setup-playback', { track, phase: 'done', message: null }), at));
        at += this.timings.setupPlaybackGapMs;
      }
    });
  setupPlayStop = () =>
    this.bus.reply('setup_play_stop', {}, () => {
      this.playTimers.forEach(clearTimeout);
      this.playTimers = [];
      this.bus.emit('setup-playback', { track: 'cleaned', phase: 'stopped', message: null });
    });
  setupCleanup = () =>
    this.bus.reply('setup_cleanup', {}, () => {
      this.stopAudio();
      this.hasTake = false;
    });
}
