import { describe, expect, test } from 'vitest';
import type { ProcessingState, StatusEvent } from '../../src/api/types';
import { supportReport } from '../../src/help/supportReport';

const processing = { mode: 'automatic', quality: 'max', statusLine: 'Only during calls · in a call' } as ProcessingState;
const status = { latencyMs: 42.26, cpuPercent: 3.14, underruns: 3, overruns: 2, warnings: ['Input device changed', 'Clock drift high'] } as StatusEvent;

describe('support report', () => {
  test('while running with warnings it has seven lines', () => {
    const lines = supportReport({ appVersion: '0.2.1', platform: 'linux', processing, engine: 'running', status, callAppProblem: 'silent' }).split('\n');
    expect(lines).toEqual([
      'Vellumix 0.2.1',
      'Platform: linux',
      'When to run: Only during calls; noise removal: Strong (very noisy rooms)',
      'State: Only during calls · in a call',
      'Delay: 42.3 ms; CPU: 3.1%',
      'Dropouts: 5; call app problem: silent',
      'Warnings: Input device changed | Clock drift high',
    ]);
  });

  test('stopped and without a processing state every live part is absent', () => {
    expect(supportReport({ appVersion: '0.2.1', platform: null, processing: null, engine: 'stopped', status: null, callAppProblem: 'none' })).toBe(
      [
        'Vellumix 0.2.1',
        'Platform: unknown',
        'When to run: n/a; noise removal: n/a',
        'State: stopped',
        'Delay: not running; CPU: not running',
        'Dropouts: n/a; call app problem: none',
      ].join('\n'),
    );
  });
});
