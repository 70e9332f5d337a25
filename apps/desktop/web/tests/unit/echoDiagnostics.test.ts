import { describe, expect, test } from 'vitest';
import type { EchoStatus } from '../../src/api/types';
import { echoDiagnostics, echoNote } from '../../src/help/echoDiagnostics';

const settled: EchoStatus = {
  enabled: true,
  available: true,
  strength: 0.5,
  reference: 'active',
  referenceDetail: '',
  referenceDevice: 'Speakers (monitor)',
  referenceRateHz: 48000,
  referenceUnderruns: 3,
  referenceResets: 1,
  referenceDriftPpm: -2.25,
  referenceLagMs: 4.04,
  referenceSilent: false,
  latencyMs: 0.666,
  erleDb: 18.44,
  delayMs: 42.46,
  delayFound: true,
  doubleTalk: true,
  converged: true,
  signalActive: true,
};

const valueOf = (echo: EchoStatus, name: string) => echoDiagnostics(echo)?.find(([n]) => n === name)?.[1];

describe('echo diagnostics', () => {
  test('a settled canceller lists every figure in order, rounded', () => {
    expect(echoDiagnostics(settled)).toEqual([
      ['Reference', 'Active', 'diag-echo-reference'],
      ['Capture', 'Speakers (monitor) at 48000 Hz'],
      ['Reference lag', '4.0 ms'],
      ['Reference drift', '-2.3 ppm'],
      ['Reference underruns', '3'],
      ['Reference resets', '1'],
      ['Echo delay', '42.5 ms'],
      ['ERLE', '18.4 dB', 'diag-echo-erle'],
      ['Double-talk', 'Yes', 'diag-echo-dt'],
      ['Added latency', '0.67 ms'],
    ]);
  });

  test('switched off, or without a record, it is off', () => {
    expect(echoDiagnostics({ ...settled, enabled: false })).toBeNull();
    expect(echoDiagnostics(null)).toBeNull();
  });

  test.each<[string, Partial<EchoStatus>, string, string]>([
    ['idle', { reference: 'idle' }, 'Reference', 'Idle'],
    ['starting', { reference: 'starting' }, 'Reference', 'Starting'],
    ['permission', { reference: 'permission_denied' }, 'Reference', 'Permission needed'],
    ['unsupported', { reference: 'unsupported', referenceDetail: null }, 'Reference', 'Not supported'],
    ['failed with its detail', { reference: 'failed', referenceDetail: 'monitor source gone' }, 'Reference', 'Failed (monitor source gone)'],
    ['no capture device', { referenceDevice: '', referenceRateHz: 0 }, 'Capture', 'n/a'],
    ['a device without a rate', { referenceRateHz: 0 }, 'Capture', 'Speakers (monitor)'],
    ['delay not found', { delayFound: false, delayMs: 0 }, 'Echo delay', 'not found yet'],
    ['still adapting', { converged: false, erleDb: 6.04 }, 'ERLE', '6.0 dB (adapting)'],
    ['no ERLE figure', { erleDb: null, converged: false }, 'ERLE', 'n/a (adapting)'],
    ['no double-talk', { doubleTalk: false }, 'Double-talk', 'No'],
  ])('%s', (_name, change, line, value) => {
    expect(valueOf({ ...settled, ...change }, line)).toBe(value);
  });
});

describe('popover echo note', () => {
  test.each<[boolean, string | null | undefined, string | null]>([
    [true, 'permission_denied', 'Needs System Audio Recording permission. Open the app to fix.'],
    [true, 'unsupported', 'Not supported on this system.'],
    [true, 'failed', 'System audio capture failed.'],
    [true, 'active', null],
    [true, 'starting', null],
    [true, undefined, null],
    [false, 'failed', null],
  ])('enabled %s, reference %s', (enabled, reference, note) => {
    expect(echoNote(enabled, reference)).toBe(note);
  });
});
