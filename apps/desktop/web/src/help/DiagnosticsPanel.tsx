// The detailed live diagnostics of the Help page, or the last session's
// summary while nothing runs.
import type { SessionSummary, StatusEvent } from '../api/types';
import { formatDuration } from '../vocab/format';
import { ECHO_AVAILABLE } from '../vocab/limits';
import { echoDiagnostics, type DiagLine } from './echoDiagnostics';
import { dropouts } from './supportReport';

const rows = (pairs: DiagLine[]) => (
  <dl class="diag-rows">
    {pairs.map(([name, value, testid]) => (
      <div class="diag-row" key={name}>
        <dt>{name}</dt>
        <dd data-testid={testid}>{value}</dd>
      </div>
    ))}
  </dl>
);

function priority(on: boolean | null): string {
  return on === null ? 'Not requested' : on ? 'Active' : 'Unavailable (see warnings)';
}

function EchoBlock({ s }: { s: StatusEvent }) {
  const lines = echoDiagnostics(s.echo);
  return (
    <section class="adv-block" data-testid="diag-echo">
      <h3>Echo cancellation</h3>
      {lines ? rows(lines) : <p class="hint">Off.</p>}
    </section>
  );
}

function Live({ s }: { s: StatusEvent }) {
  return (
    <>
      <section class="adv-block">
        <h3>Performance</h3>
        <div class="figures">
          <div class="figure">
            <span class="figure-value" data-testid="diag-latency">
              {s.latencyMs.toFixed(0)}
            </span>
            <span class="hint">Latency (ms)</span>
          </div>
          <div class="figure">
            <span class="figure-value">{s.cpuPercent.toFixed(1)}</span>
            <span class="hint">CPU (%)</span>
          </div>
          <div class="figure">
            <span class="figure-value">{dropouts(s)}</span>
            <span class="hint">Dropouts (samples)</span>
          </div>
        </div>
      </section>
      <section class="adv-block">
        <h3>Latency</h3>
        <table class="plain-table">
          <caption class="visually-hidden">Latency breakdown</caption>
          <tbody>
            {s.latencyParts.map((p) => (
              <tr key={p.label}>
                <th scope="row">{p.label}</th>
                <td>{p.ms.toFixed(1)} ms</td>
              </tr>
            ))}
          </tbody>
          <tfoot>
            <tr>
              <th scope="row">Total</th>
              <td>{s.latencyMs.toFixed(1)} ms</td>
            </tr>
          </tfoot>
        </table>
      </section>
      <section class="adv-block">
        <h3>Processing</h3>
        {rows([
          ['Frame time p50', `${s.frameP50Ms.toFixed(2)} ms`],
          ['Frame time p99', `${s.frameP99Ms.toFixed(2)} ms`],
          ['Real-time factor', s.realTimeFactor.toFixed(2)],
          ['CPU', `${s.cpuPercent.toFixed(1)} %`],
          ['Memory', s.memoryMb === null ? 'n/a' : `${Math.round(s.memoryMb)} MB`],
          ['Model', s.model ?? 'none'],
          ['Model errors', String(s.nsErrors)],
        ])}
      </section>
      <section class="adv-block">
        <h3>Stream health</h3>
        {rows([
          ['Underruns (samples)', String(s.underruns), 'diag-underruns'],
          ['Overruns (samples)', String(s.overruns)],
          ['Stalls', String(s.stalls)],
          ['Clock drift', `${s.driftPpm} ppm`],
          ['Device recoveries', `${s.recoveries}${s.recovery ? ' (reconnecting now)' : ''}`, 'diag-recoveries'],
          ['Real-time priority', priority(s.realtimePriority), 'diag-rt'],
        ])}
      </section>
      {ECHO_AVAILABLE && <EchoBlock s={s} />}
      <section class="adv-block">
        <h3>Warnings</h3>
        {s.warnings.length === 0 ? (
          <p class="hint">No warnings.</p>
        ) : (
          s.warnings.map((w) => (
            <p class="notice tone-warning" data-testid="warnings" key={w}>
              {w}
            </p>
          ))
        )}
      </section>
    </>
  );
}

// `setupCheck`: the setup guide's check turned processing on by itself, so
// the figures may be of a run the person did not start.
function LastSession({ last, setupCheck }: { last: SessionSummary; setupCheck: boolean }) {
  return (
    <section class="adv-block" data-testid="last-session">
      <h3>Last session</h3>
      {setupCheck && (
        <p class="hint" data-testid="last-session-check">
          This session includes the setup guide’s check of Vellumix Microphone.
        </p>
      )}
      {rows([
        ['Duration', formatDuration(last.durationSec), 'last-duration'],
        ['Frame time p50 / p99', `${last.frameP50Ms.toFixed(2)} / ${last.frameP99Ms.toFixed(2)} ms`],
        ['Underruns / overruns (samples) / stalls', `${last.underruns} / ${last.overruns} / ${last.stalls}`],
        ...(last.failure ? ([['Failure', last.failure]] as [string, string][]) : []),
      ])}
    </section>
  );
}

export function DiagnosticsPanel({ status, last, lastSetupCheck }: { status: StatusEvent | null; last: SessionSummary | null; lastSetupCheck: boolean }) {
  return (
    <div class="diagnostics" data-testid="diagnostics">
      {status ? (
        <Live s={status} />
      ) : (
        <>
          <section class="adv-block">
            <h3>Engine</h3>
            <p class="hint">Start the engine to see live diagnostics.</p>
          </section>
          {last && <LastSession last={last} setupCheck={lastSetupCheck} />}
        </>
      )}
    </div>
  );
}
