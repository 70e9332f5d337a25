// The echo canceller's live figures as the Help page's diagnostics show them,
// and the one-line note the quick panel gives when the system audio capture
// that it cancels against is not working.
import type { EchoStatus } from '../api/types';

export type DiagLine = [name: string, value: string, testid?: string];

const REFERENCE_NAMES: Record<string, string> = {
  idle: 'Idle',
  starting: 'Starting',
  active: 'Active',
  permission_denied: 'Permission needed',
  unsupported: 'Not supported',
  failed: 'Failed',
};

const ECHO_NOTES: Record<string, string> = {
  permission_denied: 'Needs System Audio Recording permission. Open the app to fix.',
  unsupported: 'Not supported on this system.',
  failed: 'System audio capture failed.',
};

// null while echo cancellation is off (or no echo record came): the panel says "Off.".
export function echoDiagnostics(echo: EchoStatus | null): DiagLine[] | null {
  if (!echo?.enabled) return null;
  const detail = echo.referenceDetail ? ` (${echo.referenceDetail})` : '';
  const rate = echo.referenceRateHz > 0 ? ` at ${echo.referenceRateHz} Hz` : '';
  const erle = echo.erleDb === null ? 'n/a' : `${echo.erleDb.toFixed(1)} dB`;
  return [
    ['Reference', `${REFERENCE_NAMES[echo.reference] ?? echo.reference}${detail}`, 'diag-echo-reference'],
    ['Capture', `${echo.referenceDevice || 'n/a'}${rate}`],
    ['Reference lag', `${echo.referenceLagMs.toFixed(1)} ms`],
    ['Reference drift', `${echo.referenceDriftPpm.toFixed(1)} ppm`],
    ['Reference underruns', String(echo.referenceUnderruns)],
    ['Reference resets', String(echo.referenceResets)],
    ['Echo delay', echo.delayFound ? `${echo.delayMs.toFixed(1)} ms` : 'not found yet'],
    ['ERLE', `${erle}${echo.converged ? '' : ' (adapting)'}`, 'diag-echo-erle'],
    ['Double-talk', echo.doubleTalk ? 'Yes' : 'No', 'diag-echo-dt'],
    ['Added latency', `${echo.latencyMs.toFixed(2)} ms`],
  ];
}

// The quick panel's note under the echo switch, by the reference capture's
// state; null while the capture is fine (or echo cancellation is off).
export function echoNote(enabled: boolean, reference: string | null | undefined): string | null {
  if (!enabled || !reference) return null;
  return ECHO_NOTES[reference] ?? null;
}
