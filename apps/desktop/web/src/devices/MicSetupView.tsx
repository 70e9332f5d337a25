// The Devices page: the microphone, whether call apps can hear the cleaned
// voice, how to choose it in call apps, when to run, login and theme, and the
// advanced audio, virtual-microphone, shortcut and start-up cards.
import { useEffect, useState } from 'preact/hooks';
import { checklistItems } from '../home/checklist';
import { readTheme, storeTheme, THEME_LABELS, type Theme } from '../frame/theme';
import { useStore } from '../store/context';
import { isVirtualInput, realInputs } from '../vocab/devices';
import { PROCESSING_MODES, processingModeInfo } from '../vocab/processing';
import { VIRTUAL_MIC_NAME } from '../vocab/texts';
import { copyText } from '../widgets/copyText';
import { AppIcon } from '../widgets/icons';
import { ToggleSwitch } from '../widgets/ToggleSwitch';
import { AudioCard } from './AudioCard';
import { ShortcutStartupCard } from './ShortcutStartupCard';
import { VirtualMicCard } from './VirtualMicCard';

const COPIED_MS = 1500;

const GUIDES = [
  { id: 'zoom', label: 'Zoom', text: 'Open Zoom, go to Settings, then Audio. Under Microphone, choose Vellumix Microphone.' },
  { id: 'teams', label: 'Teams', text: 'Open Teams, select your picture, then Settings, then Devices. Under Microphone, choose Vellumix Microphone.' },
  { id: 'meet', label: 'Meet', text: 'Open Meet, click More options, then Settings, then Audio. Under Microphone, choose Vellumix Microphone.' },
] as const;

function MicrophoneCard() {
  const store = useStore();
  const settings = store.settings.value!;
  const inputs = store.state.devices.value.inputs;
  const [refreshing, setRefreshing] = useState(false);
  const [fixing, setFixing] = useState(false);
  const refresh = async () => {
    if (refreshing) return;
    setRefreshing(true);
    try {
      await store.refreshDevices();
    } finally {
      setRefreshing(false);
    }
  };
  const chosen = inputs.find((d) => d.id === settings.inputDevice);
  const processing = store.state.processing.value;
  const problem = store.state.callAppProblem.value;
  const issue = store.outputIssue.value;
  const item = checklistItems({
    hasInput: true,
    recovering: store.recovering.value,
    permission: null,
    muted: false,
    silentInput: false,
    on: processing ? processing.on : store.isActive.value,
    reader: processing?.readerActive ?? null,
    virtualMicInstalled: store.state.virtualMic.value?.installed ?? true,
    callAppProblem: problem,
    outputIssue: issue,
    duringCallsOnly: processing?.mode === 'automatic',
  })[2]!;
  const ok = item.state !== 'problem';
  const title = ok ? 'Call apps can hear you' : item.title === 'Call apps can’t hear you' ? 'Call apps can’t hear you yet' : 'Call apps can’t use it yet';
  const fix = async () => {
    setFixing(true);
    try {
      if (problem !== 'none' || issue) await store.fixCallApp();
      else await store.refreshVirtualMic();
    } finally {
      setFixing(false);
    }
  };

  return (
    <section class="card" aria-label="Your microphone">
      <div class="setting-row stacked">
        <div class="setting-text">
          <label class="setting-title" for="mic-select">
            Your microphone
          </label>
          <span class="hint">The microphone Vellumix listens to.</span>
        </div>
        <div class="button-row">
          <select
            id="mic-select"
            data-testid="mic-select"
            value={settings.inputDevice ?? ''}
            onMouseDown={() => void refresh()}
            onFocus={() => void refresh()}
            onChange={(e) => {
              const v = (e.currentTarget as HTMLSelectElement).value;
              store.patchSettings((s) => void (s.inputDevice = v === '' ? null : v));
            }}
          >
            <option value="">System default microphone</option>
            {realInputs(inputs).map((d) => (
              <option key={d.id} value={d.id}>
                {d.isDefault ? `${d.name} (system default)` : d.name}
              </option>
            ))}
          </select>
          <button type="button" class="icon-button" aria-label="Refresh the microphone list" title="Refresh the list" data-testid="mic-refresh" disabled={refreshing} onClick={() => void refresh()}>
            <AppIcon name="refresh" />
          </button>
        </div>
      </div>
      {chosen && isVirtualInput(chosen) && (
        <p class="warn-line" role="alert" data-testid="input-virtual-warning">
          This is one of our virtual devices. Choose a real microphone.
        </p>
      )}
      <div class={`link-row ${ok ? 'is-ok' : 'is-problem'}`} data-testid="link-row" data-ok={ok ? 'true' : 'false'}>
        <span class="check-icon" aria-hidden="true">
          <AppIcon name={ok ? 'check' : 'bang'} />
        </span>
        <div class="setting-text">
          <span class="setting-title" data-testid="link-title">
            {title}
          </span>
          <span class="hint" data-testid="link-sub">
            {ok ? 'Pick Vellumix Microphone in your call app.' : item.subtitle}
          </span>
        </div>
        {!ok && (
          <button type="button" class="primary" data-testid="link-fix" disabled={fixing} onClick={() => void fix()}>
            Fix it
          </button>
        )}
      </div>
    </section>
  );
}

function CallAppCard({ onGoHelp }: { onGoHelp: () => void }) {
  const store = useStore();
  const [copied, setCopied] = useState(false);
  const [app, setApp] = useState<(typeof GUIDES)[number]['id']>('zoom');
  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), COPIED_MS);
    return () => clearTimeout(t);
  }, [copied]);
  const copy = async () => {
    const done = await copyText(VIRTUAL_MIC_NAME);
    store.announce(done ? 'Copied' : 'Could not copy');
    if (done) setCopied(true);
  };
  const guide = GUIDES.find((g) => g.id === app)!;
  return (
    <section class="card" aria-labelledby="callapp-card-title">
      <h3 id="callapp-card-title">Choose it in your call app</h3>
      <div class="setting-row">
        <div class="setting-text">
          <span class="setting-title">Vellumix Microphone</span>
          <span class="hint">Select this in Zoom, Teams or Meet.</span>
        </div>
        <button type="button" data-testid="copy-name" onClick={() => void copy()}>
          <AppIcon name="copy" />
          {copied ? 'Copied' : 'Copy name'}
        </button>
      </div>
      <h4 class="sub-head">How to choose it in…</h4>
      <div class="segmented" role="group" aria-label="How to choose it in…">
        {GUIDES.map((g) => (
          <button type="button" key={g.id} data-testid={`guide-${g.id}`} aria-pressed={g.id === app} onClick={() => setApp(g.id)}>
            {g.label}
          </button>
        ))}
      </div>
      <p>
        <span data-testid="guide-text">{guide.text}</span>{' '}
        <button type="button" class="link" data-testid="more-apps" onClick={onGoHelp}>
          More apps in Help
        </button>
      </p>
    </section>
  );
}

function GeneralCard() {
  const store = useStore();
  const processing = store.state.processing.value;
  const prefs = store.state.prefs.value;
  const [theme, setTheme] = useState<Theme>(readTheme);
  return (
    <section class="card" aria-labelledby="general-card-title">
      <h3 id="general-card-title">General</h3>
      {processing && (
        <div class="setting-row stacked">
          <div class="setting-text">
            <span class="setting-title">When to run</span>
            <span class="hint" data-testid="when-hint">
              {processingModeInfo(processing.mode).hint}
            </span>
          </div>
          <div class="segmented" role="group" aria-label="When to run">
            {PROCESSING_MODES.filter((m) => m.id !== 'off').map((m) => (
              <button type="button" key={m.id} data-testid={`when-${m.id}`} aria-pressed={processing.mode === m.id} onClick={() => void store.setProcessingMode(m.id)}>
                {m.label}
              </button>
            ))}
          </div>
        </div>
      )}
      {prefs && (
        <ToggleSwitch label="Start Vellumix when I log in" data-testid="login-switch" checked={prefs.openAtLogin} disabled={!prefs.openAtLoginSupported} onChange={() => void store.setPrefs({ openAtLogin: !prefs.openAtLogin })} />
      )}
      <div class="setting-row stacked">
        <span class="setting-title" id="theme-title">
          Theme
        </span>
        <div class="segmented" role="group" aria-labelledby="theme-title">
          {(Object.keys(THEME_LABELS) as Theme[]).map((t) => (
            <button
              type="button"
              key={t}
              data-testid={`theme-${t}`}
              aria-pressed={theme === t}
              onClick={() => {
                storeTheme(t);
                setTheme(t);
                store.announce(`Appearance: ${THEME_LABELS[t]}`);
              }}
            >
              {THEME_LABELS[t]}
            </button>
          ))}
        </div>
      </div>
    </section>
  );
}

export function MicSetupView({ onGoHelp }: { onGoHelp: () => void }) {
  const store = useStore();
  if (!store.settings.value) return null;
  return (
    <div class="page-body" data-testid="devices-view">
      <MicrophoneCard />
      <CallAppCard onGoHelp={onGoHelp} />
      <GeneralCard />
      <details class="advanced" data-testid="advanced-devices">
        <summary>Advanced</summary>
        <div class="page-body">
          <AudioCard />
          <VirtualMicCard />
          <ShortcutStartupCard />
        </div>
      </details>
    </div>
  );
}
