// The store's reactive record: the last known native state, the settings being
// edited, errors, busy flags and announcements. Every part of the store writes
// here and every view reads from here.
import { signal } from '@preact/signals';
import type * as T from '../api/types';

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

export function createStoreSignals() {
  return {
    ready: signal(false),
    startup: signal<Startup>('starting'),
    startupError: signal(''),
    app: signal<T.AppState | null>(null),
    status: signal<T.StatusEvent | null>(null),
    devices: signal<T.Devices>({ inputs: [], outputs: [] }),
    errors: signal<ErrorEntry[]>([]),
    lastSession: signal<T.SessionSummary | null>(null),
    // The setup guide's virtual-microphone check listened during that session.
    lastSessionSetupCheck: signal(false),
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
}

export type StoreSignals = ReturnType<typeof createStoreSignals>;
