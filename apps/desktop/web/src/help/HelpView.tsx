// The Help page: common questions, the way back to the setup guide, where to
// choose the virtual microphone, what to check when the microphone is silent,
// and the diagnostics with the support report.
import { useEffect, useRef, useState } from 'preact/hooks';
import { usePageShown } from '../app/pageShown';
import { latencyGrade } from '../home/voiceLevel';
import { useStore } from '../store/context';
import { copyText } from '../widgets/copyText';
import { AppIcon } from '../widgets/icons';
import { AppGuide } from '../appguide/AppGuide';
import { GUIDE_LEAD } from '../appguide/guideTable';
import { DiagnosticsPanel } from './DiagnosticsPanel';
import { dropouts, supportReport } from './supportReport';

const COPIED_MS = 1500;
const IDLE = 'Measured while it runs';

const QUESTIONS: { q: string; a: string; macOnly?: boolean }[] = [
  {
    q: 'The other person can’t hear me',
    a: 'Check that Vellumix Microphone is chosen in your call app (see Microphone setup). Make sure you’re not muted, either in this app or in the call. If Home says “Your call app can’t hear you”, press Fix it.',
  },
  { q: 'My voice sounds robotic', a: 'Switch Noise removal from Strong to Light. Strong removal can sound processed in a quiet room.' },
  { q: 'I can’t see the menu-bar icon (MacBook notch)', a: "Can't see the menu-bar icon? A notch can hide it. Use ⌥⌘M or the switch in the app.", macOnly: true },
  {
    q: 'Which microphone do I choose in Zoom, Teams or Meet?',
    a: 'Choose Vellumix Microphone. The steps for each app are on the Devices page, under Microphone setup.',
  },
];

export function HelpView({ openDiagnostics, tick }: { openDiagnostics: boolean; tick: number }) {
  const store = useStore();
  const [open, setOpen] = useState(false);
  const [copied, setCopied] = useState(false);
  const fold = useRef<HTMLDetailsElement>(null);
  const mac = store.state.virtualMic.value?.platform === 'macos';

  useEffect(() => {
    if (!openDiagnostics) return;
    setOpen(true);
    requestAnimationFrame(() => fold.current?.scrollIntoView({ block: 'start' }));
  }, [openDiagnostics, tick]);

  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), COPIED_MS);
    return () => clearTimeout(t);
  }, [copied]);

  const copyReport = async () => {
    const status = store.isRunning.peek() ? store.state.status.peek() : null;
    const text = supportReport({
      appVersion: store.state.appVersion.value,
      platform: store.state.virtualMic.value?.platform ?? null,
      processing: store.state.processing.value,
      engine: store.engine.value,
      status,
      callAppProblem: store.state.callAppProblem.value,
    });
    const done = await copyText(text);
    store.announce(done ? 'Report copied' : 'Could not copy the report');
    if (done) setCopied(true);
  };

  return (
    <div class="page-body" data-testid="help-view">
      <section class="card" data-testid="help-faq" aria-label="Questions">
        {QUESTIONS.filter((x) => !x.macOnly || mac).map((x) => (
          <details class="faq" key={x.q}>
            <summary>{x.q}</summary>
            <p>{x.a}</p>
          </details>
        ))}
      </section>

      <section class="card" aria-label="Still stuck?">
        <h2>Still stuck?</h2>
        <p class="hint">Run the setup guide again, or copy the report from Diagnostics below into a message to support.</p>
        <div class="button-row">
          <button type="button" data-testid="help-run-setup" onClick={() => store.setup.open()}>
            Run setup guide again
          </button>
        </div>
      </section>

      <section class="card" aria-labelledby="help-apps-title">
        <h2 id="help-apps-title">Use it in your apps</h2>
        <p>{GUIDE_LEAD}</p>
        <AppGuide />
      </section>

      <section class="card" aria-labelledby="help-silent-title">
        <h2 id="help-silent-title">If the microphone is silent</h2>
        <p>If the meter stays flat for 5 seconds, check these:</p>
        <ul class="plain-list" data-testid="help-silent">
          <li>The laptop lid must be open. A closed lid usually switches the built-in microphone off.</li>
          <li>Check that the right microphone is chosen in Microphone setup.</li>
          <li>Check the input volume{mac ? ' in Sound settings' : ''}.</li>
          <li>If you use a headset, check its mute switch.</li>
        </ul>
        {mac && (
          <div class="button-row">
            <button type="button" data-testid="help-open-sound" onClick={() => void store.openHelpLink('sound-settings')}>
              Open Sound settings
            </button>
            <button type="button" data-testid="help-open-privacy" onClick={() => void store.openHelpLink('privacy-microphone')}>
              Open Privacy settings
            </button>
          </div>
        )}
      </section>

      <details
        id="diagnostics"
        ref={fold}
        class="card advanced"
        data-testid="help-diagnostics"
        open={open}
        onToggle={(e) => setOpen((e.currentTarget as HTMLDetailsElement).open)}
      >
        <summary>Diagnostics</summary>
        <dl class="diag-rows">
          <LiveDiagnosticRows />
          <div class="diag-row">
            <dt>Support report</dt>
            <dd>
              <button type="button" data-testid="copy-report" onClick={() => void copyReport()}>
                <AppIcon name="copy" />
                {copied ? 'Copied' : 'Copy report'}
              </button>
            </dd>
          </div>
        </dl>
        {open && <LiveDiagnosticsPanel />}
      </details>
    </div>
  );
}

// The live figures of Diagnostics follow the records while the page is shown;
// the rest of the page need not render with them.
function LiveDiagnosticRows() {
  const store = useStore();
  const live = usePageShown() && store.isRunning.value;
  const cpu = live ? store.live('cpuPercent').value : undefined;
  const latencyMs = live ? store.live('latencyMs').value : undefined;
  const underruns = live ? store.live('underruns').value : undefined;
  const overruns = live ? store.live('overruns').value : undefined;
  const drops = underruns === undefined || overruns === undefined ? undefined : dropouts({ underruns, overruns });
  return (
    <>
      <div class="diag-row">
        <dt>CPU use</dt>
        <dd data-testid="diag-cpu">{cpu === undefined ? IDLE : `${cpu.toFixed(1)}% of one core`}</dd>
      </div>
      <div class="diag-row">
        <dt>Delay</dt>
        <dd data-testid="diag-delay">{latencyMs === undefined ? IDLE : `${Math.round(latencyMs)} ms, ${latencyGrade(latencyMs)}`}</dd>
      </div>
      <div class="diag-row">
        <dt>Dropouts</dt>
        <dd data-testid="diag-drops">{drops === undefined ? IDLE : drops === 0 ? 'None' : `${drops} samples`}</dd>
      </div>
    </>
  );
}

function LiveDiagnosticsPanel() {
  const store = useStore();
  const status = store.isRunning.value ? store.state.status.value : null;
  return <DiagnosticsPanel status={status} last={store.state.lastSession.value} lastSetupCheck={store.state.lastSessionSetupCheck.value} />;
}
