// The seven-line support report that the Help page copies for support.
import type { CallAppProblem, EngineState, ProcessingState, StatusEvent } from '../api/types';
import { processingModeInfo, QUALITIES } from '../vocab/processing';

export interface ReportInputs {
  appVersion: string;
  platform: string | null;
  processing: ProcessingState | null;
  engine: EngineState;
  // The live status, only while the engine runs.
  status: StatusEvent | null;
  callAppProblem: CallAppProblem;
}

export const dropouts = (s: Pick<StatusEvent, 'underruns' | 'overruns'>) => s.underruns + s.overruns;

export function supportReport(i: ReportInputs): string {
  const p = i.processing;
  const s = i.status;
  const quality = p ? QUALITIES.find((q) => q.id === p.quality)?.label ?? p.quality : 'n/a';
  const lines = [
    `Vellumix ${i.appVersion}`,
    `Platform: ${i.platform ?? 'unknown'}`,
    `When to run: ${p ? processingModeInfo(p.mode).label : 'n/a'}; noise removal: ${quality}`,
    `State: ${p?.statusLine || i.engine}`,
    `Delay: ${s ? `${s.latencyMs.toFixed(1)} ms` : 'not running'}; CPU: ${s ? `${s.cpuPercent.toFixed(1)}%` : 'not running'}`,
    `Dropouts: ${s ? dropouts(s) : 'n/a'}; call app problem: ${i.callAppProblem}`,
  ];
  if (s && s.warnings.length > 0) lines.push(`Warnings: ${s.warnings.join(' | ')}`);
  return lines.join('\n');
}
