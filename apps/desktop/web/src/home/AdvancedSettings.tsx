// The "Advanced settings" fold of the Home page: when to run, delay, the
// virtual microphone, mode, strength, presets, quick record and meters.
import { useEffect, useState } from 'preact/hooks';
import type { CustomStages, ModeSetting } from '../api/types';
import { usePageShown } from '../app/pageShown';
import { useStore } from '../store/context';
import { LIMITS } from '../vocab/limits';
import { PROCESSING_MODES, processingModeInfo } from '../vocab/processing';
import { MAIN_MODES, MODES, MORE_MODES, modeInfo, modeLabel, STAGE_LABELS, stagesForMode } from '../vocab/settings';
import { AppIcon, type IconName } from '../widgets/icons';
import { LevelMeter } from '../widgets/LevelMeter';
import { SliderField } from '../widgets/SliderField';
import { StagePill } from '../widgets/StagePill';
import { ToggleSwitch } from '../widgets/ToggleSwitch';
import { RecordToggle } from '../recording/RecordToggle';
import { useRecordingClock } from '../recording/useRecordingClock';
import { PresetsCard } from './PresetsCard';
import { latencyGrade, latencyGroups } from './voiceLevel';

function WhenToRun() {
  const store = useStore();
  const processing = store.state.processing.value;
  const latencyMs = store.live('latencyMs').value;
  const running = store.isRunning.value;
  const [breakdown, setBreakdown] = useState(false);
  if (!processing) return null;
  const hint =
    processing.detection === 'unavailable'
      ? 'This system cannot tell when a call starts, so Only during calls keeps running.'
      : processingModeInfo(processing.mode).hint;
  const ms = Math.round(latencyMs ?? 0);
  return (
    <div class="adv-block">
      <h3>When to run</h3>
      <p class="hint" data-testid="adv-when-hint">
        {hint}
      </p>
      <div class="segmented" role="group" aria-label="When to run">
        {PROCESSING_MODES.map((m) => (
          <button type="button" key={m.id} aria-pressed={processing.mode === m.id} data-testid={`adv-when-${m.id}`} onClick={() => void store.setProcessingMode(m.id)}>
            {m.label}
          </button>
        ))}
      </div>
      <div class="adv-row">
        <span>Delay</span>
        <span data-testid="adv-delay">{running && latencyMs !== undefined ? `${ms} ms, ${latencyGrade(ms)}` : 'Measured while it runs'}</span>
        <button type="button" class="small" aria-expanded={breakdown} data-testid="adv-delay-toggle" onClick={() => setBreakdown(!breakdown)}>
          {breakdown ? 'Hide the breakdown' : 'Show the breakdown'}
        </button>
      </div>
      {breakdown && <LatencyPanel />}
    </div>
  );
}

function LatencyPanel() {
  const store = useStore();
  const parts = store.live('latencyParts').value;
  return (
    <div class="latency-panel" data-testid="latency-panel">
      {store.isRunning.value && parts ? (
        <table>
          <caption class="visually-hidden">Where the delay comes from</caption>
          <tbody>
            {latencyGroups(parts).map((g) => (
              <tr key={g.id} data-testid={`latency-row-${g.id}`}>
                <th scope="row">{g.label}</th>
                <td>{`${g.ms.toFixed(1)} ms`}</td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : (
        <p data-testid="latency-idle">The delay is measured while noise removal is running.</p>
      )}
      <p class="hint" data-testid="latency-tip">
        Switch to Light (saves battery), which has the lowest delay, to reduce it.
      </p>
    </div>
  );
}

function VirtualMicRow({ onGoDevices }: { onGoDevices: () => void }) {
  const store = useStore();
  const vmic = store.state.virtualMic.value;
  if (!vmic) return null;
  return (
    <div class="adv-block adv-row" data-testid="home-vmic">
      <div>
        <h3>Vellumix Microphone</h3>
        <p class="hint">{vmic.installed ? 'Choose it as the microphone in your call app.' : 'Call apps need it to hear your cleaned voice.'}</p>
      </div>
      <span class={`pill ${vmic.installed ? 'tone-ok' : 'tone-warning'}`} data-testid="home-vmic-state">
        {vmic.installed ? 'Installed ✓' : 'Not installed'}
      </span>
      <button type="button" data-testid="home-vmic-devices" onClick={onGoDevices}>
        Devices…
      </button>
    </div>
  );
}

const MODE_ICONS: Record<ModeSetting, IconName> = {
  original: 'mic',
  cleanVoice: 'wave',
  noiseAddition: 'bg',
  noiseReplacement: 'refresh',
  voiceStudio: 'voice',
  custom: 'diag',
};

function ModeCard() {
  const store = useStore();
  const settings = store.settings.value!;
  const mode = settings.mode;
  const [more, setMore] = useState(MORE_MODES.includes(mode));
  useEffect(() => {
    if (MORE_MODES.includes(mode)) setMore(true);
  }, [mode]);
  const choose = (id: ModeSetting) => {
    store.patchSettings((s) => void (s.mode = id));
    store.announce(`Mode: ${modeInfo(id).label}`);
  };
  const option = (id: ModeSetting) => {
    const m = modeInfo(id);
    return (
      <button type="button" role="radio" aria-checked={mode === id} key={id} class="mode-option" data-testid={`mode-${id}`} onClick={() => choose(id)}>
        <AppIcon name={MODE_ICONS[id]} />
        <span>
          <strong>{modeLabel(id)}</strong>
          <span class="hint">{m.description}</span>
        </span>
      </button>
    );
  };
  return (
    <div class="adv-block">
      <h3 id="mode-heading">Mode</h3>
      <div role="radiogroup" aria-labelledby="mode-heading" data-testid="mode-segmented" class="mode-list">
        {MAIN_MODES.map(option)}
      </div>
      <button type="button" class="small" aria-expanded={more} data-testid="more-modes-toggle" onClick={() => setMore(!more)}>
        More modes
      </button>
      {more && (
        <div role="radiogroup" aria-label="More modes" data-testid="more-modes" class="mode-list">
          {MODES.filter((m) => MORE_MODES.includes(m.id)).map((m) => option(m.id))}
        </div>
      )}
      {mode === 'custom' &&
        (Object.keys(STAGE_LABELS) as (keyof CustomStages)[]).map((stage) => (
          <ToggleSwitch
            key={stage}
            label={STAGE_LABELS[stage]}
            checked={settings.custom[stage]}
            data-testid={`stage-${stage}`}
            onChange={(v) => store.patchSettings((s) => void (s.custom[stage] = v))}
          />
        ))}
    </div>
  );
}

function NoiseCard() {
  const store = useStore();
  const settings = store.settings.value!;
  const on = stagesForMode(settings.mode, settings.custom).noiseSuppression;
  const limit = LIMITS.attenuationDb;
  return (
    <div class={`adv-block${on ? '' : ' is-dimmed'}`}>
      <div class="adv-row">
        <h3>Strength</h3>
        <StagePill enabled={on} />
      </div>
      <SliderField
        label="Noise removal strength"
        value={settings.attenuationDb}
        min={limit.min}
        max={limit.max}
        step={limit.step}
        format={(v) => (v >= 100 ? 'No limit' : `${Math.round(v)} dB`)}
        disabled={!on}
        testid="attenuation"
        onInput={(v) => store.patchSettings((s) => void (s.attenuationDb = v))}
      />
      <p class="hint">Lower values keep more of your natural sound.</p>
    </div>
  );
}

function QuickRecord() {
  const store = useStore();
  const { recording, elapsed } = useRecordingClock();
  const running = store.isRunning.value;
  const tracks = store.state.recordingTracks.value;
  const trackText = tracks === 'both' ? 'original and processed' : tracks;
  const line = !running && !recording
    ? 'Turn on noise removal to record.'
    : recording
      ? `Writing ${recording.paths.length} ${recording.paths.length === 1 ? 'file' : 'files'}.`
      : `Records the ${trackText} sound. Change this in Recording.`;
  return (
    <div class="adv-block">
      <div class="adv-row">
        <h3>Quick record</h3>
        <span>{recording ? `Recording ${elapsed}` : 'Not recording'}</span>
      </div>
      <p class="hint">{line}</p>
      <RecordToggle testId="quick-record-toggle" />
    </div>
  );
}

const NS_BADGE: Record<string, string> = {
  active: 'Noise suppression active',
  bypassed: 'Noise suppression bypassed',
  warmingUp: 'Warming up',
  degraded: 'Degraded: passing dry audio',
};

function MetersCard() {
  const store = useStore();
  const running = store.isRunning.value;
  const nsStatus = store.live('nsStatus').value;
  const inputPeakDb = store.live('inputPeakDb').value;
  const outputPeakDb = store.live('outputPeakDb').value;
  const speechActive = store.live('speechActive').value;
  const model = store.live('model').value;
  const ns = running ? nsStatus ?? 'unavailable' : 'unavailable';
  return (
    <div class="adv-block">
      <div class="adv-row">
        <h3>Levels</h3>
        <span class={`pill ${ns === 'active' ? 'tone-ok' : ns === 'degraded' ? 'tone-warning' : 'tone-neutral'}`} data-testid="ns-badge">
          {ns === 'degraded' && <AppIcon name="warn" size={14} />}
          {NS_BADGE[ns] ?? 'Noise suppression unavailable'}
        </span>
      </div>
      <LevelMeter label="Input" levelDb={running ? inputPeakDb ?? -120 : -120} />
      <LevelMeter label="Output" levelDb={running ? outputPeakDb ?? -120 : -120} />
      <p data-testid="speech">{speechActive && running ? 'Speech detected' : 'No speech'}</p>
      {running && model && <p class="hint">{`Model: ${model}`}</p>}
    </div>
  );
}

export function AdvancedSettings({ onGoDevices }: { onGoDevices: () => void }) {
  const store = useStore();
  const shown = usePageShown();
  const [open, setOpen] = useState(false);
  if (!store.settings.value) return null;
  return (
    <details class="card advanced" data-testid="advanced" onToggle={(e) => setOpen(e.currentTarget.open)}>
      <summary>Advanced settings</summary>
      <WhenToRun />
      <VirtualMicRow onGoDevices={onGoDevices} />
      <ModeCard />
      <NoiseCard />
      <PresetsCard />
      <QuickRecord />
      {/* The meters follow every record: only while they can be seen. */}
      {open && shown && <MetersCard />}
    </details>
  );
}
