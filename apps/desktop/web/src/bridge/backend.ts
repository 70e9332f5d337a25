// The page's one way to the native side: every method invokes one named
// command or subscribes to one named event. NativeBackend serves it inside the
// shell, SimulatedBackend in a plain browser.
import type {
  AppPrefsState,
  AppState,
  CallAppProblem,
  DefaultInputInfo,
  Devices,
  FoundRoom,
  InstalledApps,
  LevelEvent,
  MicLevelWarning,
  MicPermissionInfo,
  PlaybackEvent,
  PrefsPatch,
  ProcessingMode,
  ProcessingState,
  Quality,
  RecordEvent,
  RecordingState,
  RecordingSummary,
  RecordingTake,
  RoomMode,
  RoomStatus,
  SessionSummary,
  Settings,
  SetupTrack,
  StatusEvent,
  Tracks,
  VerifyResult,
  VirtualMicInfo,
} from '../api/types';

export type Unlisten = () => void;
export type Subscribe<T> = (callback: (value: T) => void) => Promise<Unlisten>;

export interface Backend {
  getAppState(): Promise<AppState>;
  listDevices(): Promise<Devices>;
  updateSettings(settings: Settings): Promise<AppState>;
  startEngine(): Promise<AppState>;
  stopEngine(): Promise<SessionSummary>;
  setMasterMuted(muted: boolean): Promise<AppState>;
  fixCallAppOutput(): Promise<AppState>;
  startRecording(tracks: Tracks): Promise<RecordingState>;
  stopRecording(): Promise<RecordingSummary>;
  listRecordings(): Promise<RecordingTake[]>;
  deleteRecording(id: string): Promise<RecordingTake[]>;
  deleteAllData(deleteRecordings: boolean): Promise<void>;
  savePreset(name: string): Promise<AppState>;
  loadPreset(name: string): Promise<AppState>;
  deletePreset(name: string): Promise<AppState>;
  pickAudioFile(): Promise<string | null>;
  revealPath(path: string): Promise<void>;
  getVirtualMicStatus(): Promise<VirtualMicInfo>;
  runVirtualMicSetup(persistent: boolean): Promise<string>;
  openHelpLink(key: string): Promise<void>;
  getAppVersion(): Promise<string>;
  getAppPrefs(): Promise<AppPrefsState>;
  setAppPrefs(patch: PrefsPatch): Promise<AppPrefsState>;
  getProcessingState(): Promise<ProcessingState | null>;
  setProcessingMode(mode: ProcessingMode): Promise<ProcessingState>;
  setProcessingEnabled(enabled: boolean): Promise<ProcessingState>;
  setQuality(quality: Quality): Promise<ProcessingState>;
  setShortcut(shortcut: string): Promise<ProcessingState>;
  showMainWindow(): Promise<void>;
  hidePopover(): Promise<void>;
  quitApp(): Promise<void>;
  restartApp(): Promise<void>;
  openSetupGuide(): Promise<void>;
  roomHostStart(name: string | null, mode: RoomMode): Promise<RoomStatus>;
  roomJoin(code: string, hostAddress: string | null): Promise<RoomStatus>;
  roomLeave(): Promise<void>;
  roomSetMode(mode: RoomMode): Promise<RoomStatus>;
  roomKick(id: number): Promise<RoomStatus>;
  roomDiscover(): Promise<FoundRoom[]>;
  getRoomStatus(): Promise<RoomStatus | null>;
  getMicPermission(): Promise<MicPermissionInfo>;
  requestMicPermission(): Promise<MicPermissionInfo>;
  getDefaultInput(): Promise<DefaultInputInfo>;
  setDefaultInputToVirtualMic(): Promise<DefaultInputInfo>;
  undoDefaultInput(): Promise<DefaultInputInfo>;
  detectInstalledApps(): Promise<InstalledApps>;
  openZoom(): Promise<void>;
  setupMeterStart(input: string | null): Promise<void>;
  setupMeterStop(): Promise<void>;
  setupRecordStart(input: string | null): Promise<void>;
  setupPlay(tracks: SetupTrack[], output: string | null): Promise<void>;
  setupPlayStop(): Promise<void>;
  setupCleanup(): Promise<void>;
  setupVerifyVirtualMic(durationMs: number): Promise<VerifyResult>;

  onStatus: Subscribe<StatusEvent>;
  onMicLevelWarning: Subscribe<MicLevelWarning>;
  onCallAppProblem: Subscribe<CallAppProblem>;
  onDevicesChanged: Subscribe<void>;
  onStopped: Subscribe<SessionSummary>;
  onAppState: Subscribe<AppState>;
  onAppPrefs: Subscribe<AppPrefsState>;
  onProcessingState: Subscribe<ProcessingState>;
  onSetupLevel: Subscribe<LevelEvent>;
  onSetupRecord: Subscribe<RecordEvent>;
  onSetupPlayback: Subscribe<PlaybackEvent>;
  onSetupOpen: Subscribe<void>;
}
