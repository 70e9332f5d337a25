// The backend inside the desktop shell: each method is one native command,
// each subscription one native event, all through the injected bridge.
import type * as T from '../api/types';
import type { Backend, Subscribe, Unlisten } from './backend';
import type { ShellBridge, ShellEvent } from './shellBridge';

type Args = Record<string, unknown>;

export class NativeBackend implements Backend {
  constructor(private readonly bridge: ShellBridge) {}

  private call<T>(command: string, args: Args = {}): Promise<T> {
    return this.bridge.invoke(command, args) as Promise<T>;
  }

  private async done(command: string, args: Args = {}): Promise<void> {
    await this.bridge.invoke(command, args);
  }

  private listen<P, T>(event: string, pick: (payload: P) => T): Subscribe<T> {
    return (callback) => listenShellEvent<P>(this.bridge, event, (payload) => callback(pick(payload)));
  }

  getAppState = () => this.call<T.AppState>('get_app_state');
  listDevices = () => this.call<T.Devices>('list_devices');
  updateSettings = (settings: T.Settings) =>
    this.call<T.AppState>('update_settings', { settings });
  startEngine = () => this.call<T.AppState>('start_engine');
  stopEngine = () => this.call<T.SessionSummary>('stop_engine');
  setMasterMuted = (muted: boolean) =>
    this.call<T.AppState>('set_master_muted', { muted });
  fixCallAppOutput = () => this.call<T.AppState>('fix_call_app_output');
  startRecording = (tracks: T.Tracks) =>
    this.call<T.RecordingState>('start_recording', { tracks });
  stopRecording = () => this.call<T.RecordingSummary>('stop_recording');
  listRecordings = () => this.call<T.RecordingTake[]>('list_recordings');
  deleteRecording = (id: string) =>
    this.call<T.RecordingTake[]>('delete_recording', { id });
  deleteAllData = (deleteRecordings: boolean) => this.done('delete_all_data', { deleteRecordings });
  savePreset = (name: string) => this.call<T.AppState>('save_preset', { name });
  loadPreset = (name: string) => this.call<T.AppState>('load_preset', { name });
  deletePreset = (name: string) =>
    this.call<T.AppState>('delete_preset', { name });
  pickAudioFile = () => this.call<string | null>('pick_audio_file');
  revealPath = (path: string) => this.done('reveal_path', { path });
  getVirtualMicStatus = () => this.call<T.VirtualMicInfo>('get_virtual_mic_status');
  runVirtualMicSetup = (persistent: boolean) =>
    this.call<string>('run_virtual_mic_setup', { persistent });
  openHelpLink = (key: string) => this.done('open_help_link', { key });
  getAppVersion = () => this.call<string>('get_app_version');
  getAppPrefs = () => this.call<T.AppPrefsState>('get_app_prefs');
  setAppPrefs = (patch: T.PrefsPatch) =>
    this.call<T.AppPrefsState>('set_app_prefs', { patch });
  getProcessingState = () =>
    this.call<T.ProcessingState | null>('get_processing_state');
  setProcessingMode = (mode: T.ProcessingMode) =>
    this.call<T.ProcessingState>('set_processing_mode', { mode });
  setProcessingEnabled = (enabled: boolean) =>
    this.call<T.ProcessingState>('set_processing_enabled', { enabled });
  setQuality = (quality: T.Quality) =>
    this.call<T.ProcessingState>('set_quality', { quality });
  setShortcut = (shortcut: string) =>
    this.call<T.ProcessingState>('set_shortcut', { shortcut });
  showMainWindow = () => this.done('show_main_window');
  hidePopover = () => this.done('hide_popover');
  quitApp = () => this.done('quit_app');
  restartApp = () => this.done('restart_app');
  openSetupGuide = () => this.done('open_setup_guide');
  roomHostStart = (name: string | null, mode: T.RoomMode) =>
    this.call<T.RoomStatus>('room_host_start', { name, mode });
  roomJoin = (code: string, hostAddress: string | null) =>
    this.call<T.RoomStatus>('room_join', { code, hostAddress });
  roomLeave = () => this.done('room_leave');
  roomSetMode = (mode: T.RoomMode) =>
    this.call<T.RoomStatus>('room_set_mode', { mode });
  roomKick = (id: number) => this.call<T.RoomStatus>('room_kick', { id });
  roomDiscover = () => this.call<T.FoundRoom[]>('room_discover');
  getRoomStatus = () => this.call<T.RoomStatus | null>('get_room_status');
  getMicPermission = () => this.call<T.MicPermissionInfo>('get_mic_permission');
  requestMicPermission = () =>
    this.call<T.MicPermissionInfo>('request_mic_permission');
  getDefaultInput = () => this.call<T.DefaultInputInfo>('get_default_input');
  setDefaultInputToVirtualMic = () =>
    this.call<T.DefaultInputInfo>('set_default_input_to_virtual_mic');
  undoDefaultInput = () => this.call<T.DefaultInputInfo>('undo_default_input');
  detectInstalledApps = () => this.call<T.InstalledApps>('detect_installed_apps');
  openZoom = () => this.done('open_zoom');
  setupMeterStart = (input: string | null) => this.done('setup_meter_start', { input });
  setupMeterStop = () => this.done('setup_meter_stop');
  setupRecordStart = (input: string | null) => this.done('setup_record_start', { input });
  setupPlay = (tracks: T.SetupTrack[], output: string | null) =>
    this.done('setup_play', { tracks, output });
  setupPlayStop = () => this.done('setup_play_stop');
  setupCleanup = () => this.done('setup_cleanup');
  setupVerifyVirtualMic = (durationMs: number) =>
    this.call<T.VerifyResult>('setup_verify_virtual_mic', { durationMs });

  onStatus = this.listen('engine-status', (p: T.StatusEvent) => p);
  onMicLevelWarning = this.listen('mic-level-warning', (p: T.MicLevelEvent) => p.warning);
  onCallAppProblem = this.listen('call-app-problem', (p: T.CallAppEvent) => p.problem);
  onDevicesChanged = this.listen('devices-changed', () => undefined);
  onStopped = this.listen('engine-stopped', (p: T.SessionSummary) => p);
  onAppState = this.listen('app-state', (p: T.AppState) => p);
  onAppPrefs = this.listen('app-prefs', (p: T.AppPrefsState) => p);
  onProcessingState = this.listen('processing-state', (p: T.ProcessingState) => p);
  onSetupLevel = this.listen('setup-level', (p: T.LevelEvent) => p);
  onSetupRecord = this.listen('setup-record', (p: T.RecordEvent) => p);
  onSetupPlayback = this.listen('setup-playback', (p: T.PlaybackEvent) => p);
  onSetupOpen = this.listen('setup-open', () => undefined);
}

// Listens to one shell event until the answered function is called.
export async function listenShellEvent<P>(
  bridge: ShellBridge,
  event: string,
  callback: (payload: P) => void,
): Promise<Unlisten> {
  const handler = bridge.transformCallback((e: ShellEvent<unknown>) => callback(e.payload as P));
  let eventId: unknown;
  try {
    eventId = await bridge.invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler });
  } catch (e) {
    bridge.unregisterCallback(handler);
    throw e;
  }
  return () => {
    bridge.unregisterCallback(handler);
    void bridge.invoke('plugin:event|unlisten', { event, eventId }).catch(() => {});
  };
}
