// The page's record types against JSON texts written by the native records'
// tests: same keys, same order. The key lists below are checked against the
// types at compile time, so a renamed or added field fails one side or the other.
import { readFileSync } from 'node:fs';
import { describe, expect, test } from 'vitest';
import type * as T from '../../src/api/types';

type Exact<R, K extends readonly (keyof R)[]> = [Exclude<keyof R, K[number]>] extends [never] ? K : never;
const keys =
  <R>() =>
  <const K extends readonly (keyof R)[]>(k: Exact<R, K>) =>
    k;

const APP_STATE = keys<T.AppState>()(['engine', 'failure', 'settings', 'restartRequired', 'masterMuted', 'presets', 'recording', 'recordingsDir', 'configDir', 'webStorageDirs', 'simulated', 'outputIssue', 'audio', 'settingsNotSaved']);
const RECORDING_STATE = keys<T.RecordingState>()(['startedAtMs', 'tracks', 'paths']);
const OUTPUT_ISSUE = keys<T.OutputIssue>()(['deviceName', 'chosen']);
const SESSION = keys<T.SessionSummary>()(['durationSec', 'frames', 'frameP50Ms', 'frameP99Ms', 'underruns', 'overruns', 'stalls', 'failure', 'recording']);
const RECORDING_SUMMARY = keys<T.RecordingSummary>()(['paths', 'durationSec', 'droppedSamples', 'error']);
const FOUND_ROOM = keys<T.FoundRoom>()(['name', 'address', 'mode', 'members', 'roomId']);
const ROOM = keys<T.RoomStatus>()(['role', 'mode', 'state', 'roomName', 'displayName', 'nodeId', 'hostAddress', 'code', 'invite', 'fingerprint', 'members', 'floorHeld', 'rawMicBusy', 'warnings', 'net', 'playback', 'discovery']);
const MEMBER = keys<T.RoomMember>()(['id', 'name', 'isSelf', 'isHost', 'connected', 'levelDb', 'noiseFloorDb', 'voice', 'floor', 'mixGainDb', 'erleDb', 'lossPercent', 'jitterMs', 'rawMicBusy']);
const NET = keys<T.RoomStatus['net']>()(['txKbps', 'rxKbps', 'lossPercent', 'jitterMs', 'rttMs', 'wrongCodeAttempts', 'droppedPackets']);
const DEVICES = keys<T.Devices>()(['inputs', 'outputs']);
const DEVICE = keys<T.DeviceInfo>()(['id', 'name', 'isDefault', 'sampleRate', 'channels']);
const PREFS = keys<T.AppPrefsState>()(['openAtLogin', 'openAtLoginSupported', 'autoStartEngine', 'startHidden', 'setupCompleted', 'note']);
const PROCESSING = keys<T.ProcessingState>()(['mode', 'lastOnMode', 'quality', 'readerActive', 'ending', 'detection', 'shortcut', 'shortcutError', 'problem', 'phase', 'statusLine', 'on']);
const LEVEL = keys<T.LevelEvent>()(['peakDb', 'rmsDb', 'speech']);
const RECORD = keys<T.RecordEvent>()(['phase', 'elapsedMs', 'totalMs', 'message']);
const PLAYBACK = keys<T.PlaybackEvent>()(['track', 'phase', 'message']);
const VERIFY = keys<T.VerifyResult>()(['peakDb', 'rmsDb', 'heard', 'durationMs', 'simulated']);

const golden = (name: string) => JSON.parse(readFileSync(new URL(`../golden/${name}.json`, import.meta.url), 'utf8'));
const keysOf = (v: object) => Object.keys(v);

describe('records match what the native side writes', () => {
  test('application state', () => {
    const app = golden('app-state');
    expect(keysOf(app)).toEqual(APP_STATE);
    expect(keysOf(app.recording)).toEqual(RECORDING_STATE);
    expect(keysOf(app.outputIssue)).toEqual(OUTPUT_ISSUE);
  });

  test('session summary', () => {
    const s = golden('session-summary');
    expect(keysOf(s)).toEqual(SESSION);
    expect(keysOf(s.recording)).toEqual(RECORDING_SUMMARY);
  });

  test('rooms', () => {
    expect(keysOf(golden('found-room'))).toEqual(FOUND_ROOM);
    const room = golden('room-status');
    expect(keysOf(room)).toEqual(ROOM);
    expect(keysOf(room.members[0])).toEqual(MEMBER);
    expect(keysOf(room.net)).toEqual(NET);
  });

  test('devices and warning events', () => {
    const d = golden('devices');
    expect(keysOf(d)).toEqual(DEVICES);
    expect(keysOf(d.inputs[0])).toEqual(DEVICE);
    expect(keysOf(d.outputs[0])).toEqual(DEVICE);
    const e = golden('events');
    expect(keysOf(e.micLevel)).toEqual(['warning' satisfies keyof T.MicLevelEvent]);
    expect(keysOf(e.callApp)).toEqual(['problem' satisfies keyof T.CallAppEvent]);
  });

  test('preferences and processing state', () => {
    expect(keysOf(golden('app-prefs-state'))).toEqual(PREFS);
    expect(keysOf(golden('processing-state'))).toEqual(PROCESSING);
  });

  test('setup guide events', () => {
    const e = golden('setup-events');
    expect(keysOf(e.level)).toEqual(LEVEL);
    expect(keysOf(e.record)).toEqual(RECORD);
    expect(keysOf(e.playback)).toEqual(PLAYBACK);
    expect(keysOf(e.verify)).toEqual(VERIFY);
  });

  test('the device report holds the device records', () => {
    const report = golden('device-report');
    expect(keysOf(report)).toEqual(['Ok']);
    expect(keysOf(report.Ok)).toEqual(DEVICES);
    expect(keysOf(report.Ok.inputs[0])).toEqual(DEVICE);
    expect(keysOf(golden('device-report-error'))).toEqual(['Err']);
  });
});
