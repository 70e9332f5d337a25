// The upper cards of the Home page: hero, output alert, microphone-level
// notice, quick check, voice level and noise-removal strength.
import type { ReadonlySignal } from '@preact/signals';
import { useEffect, useState } from 'preact/hooks';
import { useStore } from '../store/context';
import { useEngineControl } from '../app/engineControl';
import { QUALITIES } from '../vocab/processing';
import { displayShortcut } from '../vocab/shortcuts';
import { MIC_LEVEL_TEXT, OPENS_SOUND_SETTINGS, SOUND_SETTINGS_FALLBACK } from '../vocab/texts';
import { AppIcon } from '../widgets/icons';
import { checklistItems, type CheckItem, type FixAction } from './checklist';
import { heroSentence, heroState } from './hero';
import { useMicTest } from './useMicTest';
import { useSilentInput } from './useSilentInput';
import { useVoiceLevelReading } from './useVoiceLevelReading';
import { LEVEL_NAMES } from './voiceLevel';

export function HeroCard() {
  const store = useStore();
  const control = useEngineControl();
  const processing = store.state.processing.value;
  const app = store.state.app.value;
  const hero = heroState(processing, store.engine.value, app?.masterMuted ?? false, store.recovering.value, app?.failure ?? null);
  const busy = store.state.busy.value.engine;
  const active = store.isActive.value;
  return (
    <section class={`card hero kind-${hero.kind}`} data-testid="hero" data-kind={hero.kind} aria-label="Noise removal">
      <div class="hero-icon" aria-hidden="true">
        <AppIcon name={hero.icon} size={28} />
      </div>
      <div class="hero-text" role="status" aria-live="polite" data-testid="engine-state" data-sentence={heroSentence(hero)}>
        <h2 data-testid="hero-title">{hero.title}</h2>
        <p data-testid="hero-sub">{hero.subtitle}</p>
        {hero.kind === 'error' && processing && (
          <button type="button" class="primary" data-testid="hero-retry" disabled={busy} onClick={() => void store.start()}>
            Try again
          </button>
        )}
      </div>
      {processing ? (
        <button
          type="button"
          class={`big-switch${processing.on ? ' is-on' : ''}`}
          role="switch"
          aria-checked={processing.on}
          aria-label="Noise removal"
          aria-describedby={control.describedBy}
          data-testid="proc-switch"
          title={processing.shortcut ? `Shortcut ${displayShortcut(processing.shortcut)}` : undefined}
          disabled={!processing.on && control.feedbackBlocked}
          onClick={() => void store.setProcessingEnabled(!processing.on)}
        >
          <span class="big-switch-track" aria-hidden="true">
            <span class="big-switch-thumb" />
          </span>
          <span data-testid="switch-state">{processing.on ? 'On' : 'Off'}</span>
        </button>
      ) : (
        <button
          type="button"
          class={active ? 'danger' : 'primary'}
          data-testid="start-stop"
          disabled={control.startDisabled}
          aria-describedby={control.describedBy}
          onClick={() => void control.toggle()}
        >
          <AppIcon name={active ? 'stop' : 'play'} />
          {control.buttonLabel}
        </button>
      )}
    </section>
  );
}

export function OutputAlert() {
  const store = useStore();
  const issue = store.outputIssue.value;
  const [running, setRunning] = useState(false);
  if (!issue) return null;
  const fix = async () => {
    setRunning(true);
    try {
      await store.fixCallApp();
    } finally {
      setRunning(false);
    }
  };
  return (
    <section class={`notice ${issue.chosen ? 'tone-warning soft' : 'tone-danger'}`} data-testid="output-alert">
      <div>
        <strong data-testid="output-alert-title">
          Call apps can’t hear you{issue.chosen ? ` (you chose ${issue.deviceName})` : ''}
        </strong>
        {!issue.chosen && <p data-testid="output-alert-sub">{`Your cleaned voice is going to ${issue.deviceName}.`}</p>}
      </div>
      <button type="button" class={issue.chosen ? '' : 'primary'} data-testid="output-alert-fix" disabled={running} onClick={() => void fix()}>
        {issue.chosen ? 'Use Vellumix' : 'Fix it'}
      </button>
    </section>
  );
}

export function SettingsNotSavedNotice() {
  const store = useStore();
  const why = store.settingsNotSaved.value;
  if (why === null) return null;
  return (
    <section class="notice tone-danger" role="alert" data-testid="settings-not-saved">
      <AppIcon name="warn" />
      <div>
        <strong>Your settings are not saved</strong>
        <p>{`${why}. Vellumix keeps trying and saves them as soon as it can.`}</p>
      </div>
    </section>
  );
}

export function MicLevelNotice({ compact = false }: { compact?: boolean }) {
  const store = useStore();
  const level = store.micLevel.value;
  if (level === null) return null;
  const mac = store.state.virtualMic.value?.platform === 'macos';
  const open = () => void store.openHelpLink('sound-settings');
  return (
    <section class={`notice ${compact && level === 'loud' ? 'tone-danger' : 'tone-warning'}${compact ? ' compact' : ''}`} data-testid="mic-level-notice">
      <AppIcon name="warn" />
      <div>
        <p data-testid="mic-level-message">{MIC_LEVEL_TEXT[level]}</p>
        {!mac && <p data-testid="mic-level-fallback">{SOUND_SETTINGS_FALLBACK}</p>}
      </div>
      {mac && (
        <span class="notice-buttons">
          <button type="button" class={compact ? 'small' : ''} data-testid="mic-level-open-sound" onClick={open}>
            Fix it
          </button>
          {!compact && <span class="hint">{OPENS_SOUND_SETTINGS}</span>}
        </span>
      )}
    </section>
  );
}

const CHECK_ICONS = { ok: 'check', problem: 'bang', waiting: 'clock' } as const;

export function Checklist({ onGoDevices }: { onGoDevices: () => void }) {
  const store = useStore();
  const silentInput = useSilentInput();
  const [open, setOpen] = useState(false);
  const [fixing, setFixing] = useState(false);
  const app = store.state.app.value;
  const processing = store.state.processing.value;
  const devices = store.state.devices.value;
  const inputId = app?.settings.inputDevice ?? null;
  const items = checklistItems({
    hasInput: inputId === null ? devices.inputs.length > 0 : devices.inputs.some((d) => d.id === inputId),
    recovering: store.recovering.value,
    permission: store.setup.state.value.permission?.status ?? null,
    muted: app?.masterMuted ?? false,
    silentInput,
    on: processing ? processing.on : store.isActive.value,
    reader: processing?.readerActive ?? null,
    virtualMicInstalled: store.state.virtualMic.value?.installed ?? true,
    callAppProblem: store.state.callAppProblem.value,
    outputIssue: store.outputIssue.value,
    duringCallsOnly: processing?.mode === 'automatic',
  });
  const anyProblem = items.some((i) => i.state === 'problem');

  const run = async (action: FixAction) => {
    setFixing(true);
    try {
      if (action === 'unmute') await store.setMasterMuted(false);
      else if (action === 'turnOn') await (processing ? store.setProcessingEnabled(true) : store.start());
      else if (action === 'goDevices') onGoDevices();
      else if (action === 'openMicPrivacy') await store.openHelpLink('privacy-microphone');
      else await store.fixCallApp();
    } finally {
      setFixing(false);
    }
  };

  const row = (item: CheckItem) => (
    <li key={item.id} class={`check-row state-${item.state}`} data-testid={`check-${item.id}`} data-state={item.state} data-soft={item.soft ? 'true' : 'false'}>
      <span class="check-icon" aria-hidden="true">
        <AppIcon name={CHECK_ICONS[item.state]} />
      </span>
      <div class="check-text">
        <strong>{item.title}</strong>
        <span>{item.subtitle}</span>
      </div>
      {item.fix ? (
        <button type="button" class={item.soft ? '' : 'primary'} data-testid={`fix-${item.id}`} disabled={fixing} onClick={() => void run(item.fix!.action)}>
          {item.fix.label}
        </button>
      ) : (
        item.badge && <span class={`pill tone-${item.state === 'ok' ? 'ok' : 'neutral'}`}>{item.badge}</span>
      )}
    </li>
  );

  return (
    <section class="card checklist" data-testid="checklist" aria-label="Quick check">
      {anyProblem ? (
        <h2 data-testid="checklist-title">Something needs a look</h2>
      ) : (
        <button type="button" class="checklist-toggle" aria-expanded={open} data-testid="checklist-toggle" onClick={() => setOpen(!open)}>
          All good ✓
          <AppIcon name="chev" class={open ? 'is-open' : ''} />
        </button>
      )}
      {(anyProblem || open) && (
        <ul class="check-rows" data-testid="checklist-rows">
          {items.map(row)}
        </ul>
      )}
    </section>
  );
}

// The scale alone follows the marker's every move; the card around it renders
// only when the level's name or the marker's presence changes.
// A microphone test brings its own position.
function LevelScale({ measured, test, showMarker, spoken }: { measured: ReadonlySignal<number | null>; test: number | null | undefined; showMarker: boolean; spoken: string }) {
  const at = (test === undefined ? measured.value : test) ?? 0;
  return (
    <div class="level-scale" data-testid="level-meter" role="meter" aria-label="Your voice level" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(at)} aria-valuetext={spoken}>
      <span class="zone zone-quiet">Too quiet</span>
      <span class="zone zone-good">Good</span>
      <span class="zone zone-loud">Too loud</span>
      {showMarker && <span class="level-marker" data-testid="level-marker" style={{ left: `${at}%` }} />}
    </div>
  );
}

export function VoiceLevel() {
  const test = useMicTest();
  const recording = test.phase === 'recording';
  const playing = test.phase === 'playing';
  const reading = useVoiceLevelReading();
  const level = recording ? null : reading.level.value;
  const showMarker = recording || reading.measuring.value;
  const spoken = !showMarker ? 'No level yet' : level ? LEVEL_NAMES[level] : 'Listening';
  const secondsLeft = Math.max(1, 5 - Math.floor(test.progressMs / 1000));

  return (
    <section class="card voice-level" data-testid="voice-level">
      <h2 data-testid="level-title">{level ? `Your voice level: ${LEVEL_NAMES[level]}` : 'Your voice level'}</h2>
      <LevelScale measured={reading.position} test={recording ? test.livePosition : undefined} showMarker={showMarker} spoken={spoken} />
      {!showMarker && !recording && (
        <p class="hint" data-testid="level-idle">
          Your level shows here during a call. Press Test my microphone to check it now.
        </p>
      )}
      <div class="voice-level-actions">
        {playing ? (
          <button type="button" data-testid="test-stop" onClick={() => void test.stopPlayback()}>
            <AppIcon name="stop" />
            Stop
          </button>
        ) : (
          <button type="button" data-testid="test-mic" disabled={recording} onClick={() => void test.start()}>
            <AppIcon name="mic" />
            {recording ? `Listening… ${secondsLeft}` : 'Test my microphone'}
          </button>
        )}
        {playing && <span class="hint">Playing it back…</span>}
        <span class="test-result" aria-live="polite" data-testid="test-result">
          {recording || playing ? '' : test.result}
        </span>
      </div>
    </section>
  );
}

export function NoiseStrength() {
  const store = useStore();
  const processing = store.state.processing.value;
  if (!processing) return null;
  return (
    <section class="card" data-testid="noise-strength">
      <h2>Noise removal</h2>
      <p class="hint">Light is right for most calls. Pick Strong in cafés or busy rooms.</p>
      <div class="segmented" role="group" aria-label="Noise removal strength">
        {QUALITIES.map((q) => (
          <button type="button" key={q.id} aria-pressed={processing.quality === q.id} data-testid={`quality-${q.id}`} onClick={() => void store.setQuality(q.id)}>
            {q.label}
          </button>
        ))}
      </div>
    </section>
  );
}

