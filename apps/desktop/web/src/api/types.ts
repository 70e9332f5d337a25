// The records of the command contract, as the native command layer sends and
// reads them. Keys are the wire keys; optional values travel as null.

export type ModeSetting =
  | 'original'
  | 'cleanVoice'
  | 'noiseAddition'
  | 'noiseReplacement'
  | 'voiceStudio'
  | 'custom';
export type Model = 'standard' | 'lowLatency';
export type NoiseColor = 'white' | 'pink' | 'brown';
export type RoomRole = 'none' | 'host' | 'member';
export type RoomMode = 'singleAudio' | 'speakerTiles';

export interface CustomStages {
  noiseSuppression: boolean;
  voiceEnhancement: boolean;
  background: boolean;
}

export type LayerSource = { kind: 'noise'; color: NoiseColor } | { kind: 'file'; path: string };

export interface LayerSettings {
  source: LayerSource;
  volumeDb: number;
  muted: boolean;
}

export interface DuckingSettings {
  enabled: boolean;
  thresholdDb: number;
  depthDb: number;
  attackMs: number;
  releaseMs: number;
  holdMs: number;
}

export interface VoiceSettings {
  highPass: { enabled: boolean; frequencyHz: number };
  eq: {
    lowFreqHz: number;
    lowGainDb: number;
    midFreqHz: number;
    midQ: number;
    midGainDb: number;
    highFreqHz: number;
    highGainDb: number;
  };
  compressor: {
    enabled: boolean;
    thresholdDb: number;
    ratio: number;
    attackMs: number;
    releaseMs: number;
    kneeDb: number;
    makeupDb: number;
  };
  outputGainDb: number;
}

export interface RoomSettings {
  role: RoomRole;
  mode: RoomMode;
  displayName: string;
  lastHostAddress: string | null;
  speakerDevice: string | null;
  sampleRateHz: number;
}

export interface Settings {
  version: number;
  inputDevice: string | null;
  outputDevice: string | null;
  allowFeedback: boolean;
  keepOutput: boolean;
  mode: ModeSetting;
  custom: CustomStages;
  model: Model;
  attenuationDb: number;
  layers: LayerSettings[];
  backgroundMuted: boolean;
  ducking: DuckingSettings;
  voice: VoiceSettings;
  echoCancellation: { enabled: boolean; strength: number };
  bufferFrames: number | null;
  autoMicLevel: boolean;
  room: RoomSettings;
}

export type EngineState = 'stopped' | 'starting' | 'running' | 'failed';
export type AudioReadiness = 'starting' | 'busy' | 'ready';
export type Tracks = 'original' | 'processed' | 'both';

export interface RecordingState {
  startedAtMs: number;
  tracks: Tracks;
  paths: string[];
}

export interface RecordingSummary {
  paths: string[];
  durationSec: number;
  droppedSamples: number;
  error: string | null;
}

export interface RecordingTake {
  id: string;
  paths: string[];
  bytes: number;
  modifiedMs: number;
}

export interface OutputIssue {
  deviceName: string;
  chosen: boolean;
}

export interface AppState {
  engine: EngineState;
  failure: string | null;
  settings: Settings;
  restartRequired: boolean;
  masterMuted: boolean;
  presets: string[];
  recording: RecordingState | null;
  recordingsDir: string;
  configDir: string;
  /** Where the web view keeps its caches and site data. */
  webStorageDirs: string[];
  simulated: boolean;
  outputIssue: OutputIssue | null;
  audio: AudioReadiness;
  /** Why the settings file could not be written; null once it is saved. */
  settingsNotSaved: string | null;
}

export type MicLevelWarning = 'none' | 'quiet' | 'loud';
export type CallAppProblem = 'none' | 'wrongOutput' | 'silent';
export type NsStatus = 'active' | 'bypassed' | 'warmingUp' | 'degraded' | 'unavailable';

export interface LatencyPart {
  label: string;
  ms: number;
}

export interface Recovery {
  sinceMs: number;
  attempts: number;
  device: string;
  fallbackUsed: boolean;
}

export interface EchoStatus {
  enabled: boolean;
  available: boolean;
  strength: number;
  reference: string;
  referenceDetail: string | null;
  referenceDevice: string;
  referenceRateHz: number;
  referenceUnderruns: number;
  referenceResets: number;
  referenceDriftPpm: number;
  referenceLagMs: number;
  referenceSilent: boolean;
  latencyMs: number;
  erleDb: number | null;
  delayMs: number;
  delayFound: boolean;
  doubleTalk: boolean;
  converged: boolean;
  signalActive: boolean;
  [more: string]: unknown;
}

export interface RoomMember {
  id: number;
  name: string;
  isSelf: boolean;
  isHost: boolean;
  connected: boolean;
  levelDb: number;
  noiseFloorDb: number;
  voice: boolean;
  floor: boolean;
  mixGainDb: number | null;
  erleDb: number | null;
  lossPercent: number;
  jitterMs: number;
  rawMicBusy: boolean;
}

export interface RoomStatus {
  role: RoomRole;
  mode: RoomMode;
  state:
    | 'starting'
    | 'active'
    | 'connecting'
    | 'reconnecting'
    | 'hostGone'
    | 'wrongCode'
    | 'failed'
    | 'closed';
  roomName: string;
  displayName: string;
  nodeId: number | null;
  hostAddress: string | null;
  code: string | null;
  invite: string | null;
  fingerprint: string | null;
  members: RoomMember[];
  floorHeld: boolean;
  rawMicBusy: boolean;
  warnings: string[];
  net: {
    txKbps: number;
    rxKbps: number;
    lossPercent: number;
    jitterMs: number;
    rttMs: number | null;
    wrongCodeAttempts: number;
    droppedPackets: number;
  };
  playback: { removalDb: number | null; delayMs: number | null; ducking: boolean; routing: boolean } | null;
  discovery: 'announcing' | 'unavailable' | 'off';
}

export interface FoundRoom {
  name: string;
  address: string;
  mode: RoomMode;
  members: number;
  roomId: string;
}

export interface StatusEvent {
  state: EngineState;
  failure: string | null;
  inputPeakDb: number;
  outputPeakDb: number;
  rawInputPeakDb: number;
  inputSpeechRmsDb: number;
  agcGainDb: number;
  limiterGainReductionDb: number;
  micLevelWarning?: MicLevelWarning;
  callAppProblem?: CallAppProblem;
  speechActive: boolean;
  nsStatus: NsStatus;
  nsErrors: number;
  model: string | null;
  voiceGainReductionDb: number;
  latencyMs: number;
  latencyParts: LatencyPart[];
  frameP50Ms: number;
  frameP99Ms: number;
  realTimeFactor: number;
  cpuPercent: number;
  memoryMb: number | null;
  underruns: number;
  overruns: number;
  stalls: number;
  driftPpm: number;
  warnings: string[];
  masterMuted: boolean;
  recording: RecordingState | null;
  realtimePriority: boolean | null;
  recovery: Recovery | null;
  recoveries: number;
  echo: EchoStatus | null;
  room: RoomStatus | null;
}

export interface DeviceInfo {
  id: string;
  name: string;
  isDefault: boolean;
  sampleRate: number | null;
  channels?: number | null;
}

export interface Devices {
  inputs: DeviceInfo[];
  outputs: DeviceInfo[];
}

export interface SessionSummary {
  durationSec: number;
  frames: number;
  frameP50Ms: number;
  frameP99Ms: number;
  underruns: number;
  overruns: number;
  stalls: number;
  failure: string | null;
  recording: RecordingSummary | null;
}

export interface VirtualMicInfo {
  platform: string;
  kind: string;
  installed: boolean;
  outputDevice: string | null;
  appInputName: string;
  expectedNames: string[];
  canRunSetup: boolean;
  outputIsVirtual: boolean;
  feedbackRisk: boolean;
  selectedOutput: string | null;
  hint: string;
  steps: string[];
  docs: string[];
  simulated: boolean;
}

export interface AppPrefsState {
  openAtLogin: boolean;
  openAtLoginSupported: boolean;
  autoStartEngine: boolean;
  startHidden: boolean;
  setupCompleted: boolean;
  note: string | null;
}

export type PrefsPatch = Partial<
  Pick<AppPrefsState, 'openAtLogin' | 'autoStartEngine' | 'startHidden' | 'setupCompleted'>
>;

export type ProcessingMode = 'automatic' | 'alwaysOn' | 'off';
export type Quality = 'eco' | 'max';
export type ProcessingPhase = 'off' | 'sleeping' | 'waking' | 'inCall' | 'ending' | 'on' | 'problem';

export interface ProcessingState {
  mode: ProcessingMode;
  lastOnMode: ProcessingMode;
  quality: Quality;
  readerActive?: boolean | null;
  ending: boolean;
  detection: 'coreAudio' | 'unavailable' | string;
  shortcut: string;
  shortcutError: string | null;
  problem: string | null;
  phase: ProcessingPhase;
  statusLine: string;
  on: boolean;
}

export type MicPermissionStatus =
  | 'authorized'
  | 'notDetermined'
  | 'denied'
  | 'restricted'
  | 'unsupported'
  | 'unknown';

export interface MicPermissionInfo {
  status: MicPermissionStatus;
  canRequest: boolean;
  simulated: boolean;
}

export interface DefaultInputInfo {
  supported: boolean;
  currentName: string | null;
  isVirtualMic: boolean;
  undoAvailable: boolean;
  previousName: string | null;
  simulated: boolean;
}

export interface VerifyResult {
  peakDb: number;
  rmsDb: number;
  heard: boolean;
  durationMs: number;
  simulated: boolean;
}

export interface LevelEvent {
  peakDb: number;
  rmsDb: number;
  speech: boolean;
}

export interface RecordEvent {
  phase: 'recording' | 'done' | 'failed';
  elapsedMs: number;
  totalMs: number;
  message: string | null;
}

export type SetupTrack = 'original' | 'cleaned';

export interface PlaybackEvent {
  track: SetupTrack;
  phase: 'playing' | 'stopped' | 'done' | 'failed';
  message: string | null;
}

export interface MicLevelEvent {
  warning: MicLevelWarning;
}

export interface CallAppEvent {
  problem: CallAppProblem;
}

export interface InstalledApps {
  zoom: boolean;
}

export interface SelfTestReport {
  ok: boolean;
  steps: string[];
  error: string | null;
}
