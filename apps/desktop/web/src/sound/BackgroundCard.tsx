// The full background controls: the layers with their mute, volume and
// removal, adding noise colours or files, ducking and the master mute.
import type { DuckingSettings, NoiseColor, Settings } from '../api/types';
import { useStore } from '../store/context';
import { layerName } from '../vocab/format';
import { LIMITS, MAX_LAYERS } from '../vocab/limits';
import { SliderField } from '../widgets/SliderField';
import { StagePill } from '../widgets/StagePill';
import { ToggleSwitch } from '../widgets/ToggleSwitch';
import { leftOutWarning } from './layerWarnings';
import { currentStages } from './simpleControls';

const COLORS: readonly NoiseColor[] = ['white', 'pink', 'brown'];
const capital = (t: string) => `${t.charAt(0).toUpperCase()}${t.slice(1)}`;

export function BackgroundCard({ settings }: { settings: Settings }) {
  const store = useStore();
  const on = currentStages(settings).background;
  const full = settings.layers.length >= MAX_LAYERS;
  const d = settings.ducking;
  const warnings = store.isRunning.value ? store.live('warnings').value ?? [] : [];
  const duck = (label: string, limit: keyof typeof LIMITS, key: keyof Omit<DuckingSettings, 'enabled'>, unit: string) => (
    <SliderField label={label} value={d[key]} {...LIMITS[limit]} unit={unit} disabled={!d.enabled} onInput={(n) => store.patchSettings((s) => void (s.ducking[key] = n))} />
  );
  return (
    <div class={`card sub-card${on ? '' : ' is-dimmed'}`} data-testid="background-card">
      <div class="adv-block">
        <div class="section-head">
          <h3>Layers</h3>
          <span class="pill" data-testid="layer-count">
            {settings.layers.length} / {MAX_LAYERS}
          </span>
          <StagePill enabled={on} />
        </div>
        {settings.layers.length === 0 ? (
          <p class="hint">No background sounds yet. Add a noise colour or import an audio file.</p>
        ) : (
          <ul class="layer-list">
            {settings.layers.map((layer, i) => {
              const name = layerName(layer);
              const spoken = `${name} (layer ${i + 1})`;
              const leftOut = leftOutWarning(warnings, i);
              return (
                <li class="layer-row" data-testid="layer" data-muted={layer.muted ? 'true' : undefined} key={i}>
                  <div class="layer-head">
                    <span class="layer-name" title={layer.source.kind === 'file' ? layer.source.path : undefined}>
                      {name}
                    </span>
                    {layer.source.kind === 'file' && <span class="pill">File</span>}
                    <ToggleSwitch label="Mute" aria-label={`Mute ${spoken}`} checked={layer.muted} onChange={(m) => store.updateLayer(i, { muted: m })} />
                    <button type="button" aria-label={`Remove ${spoken}`} onClick={() => store.removeLayer(i)}>
                      Remove
                    </button>
                  </div>
                  <SliderField label="Volume" value={layer.volumeDb} {...LIMITS.layerVolumeDb} unit="dB" disabled={layer.muted} onInput={(n) => store.updateLayer(i, { volumeDb: n })} />
                  {leftOut && (
                    <p class="warn-line" role="status" data-testid="layer-left-out">
                      {leftOut}
                    </p>
                  )}
                </li>
              );
            })}
          </ul>
        )}
        <p class="hint">{on ? 'Heard in Noise addition, Noise replacement, or Custom with background on.' : 'Off in this mode. Pick Noise addition or Noise replacement.'}</p>
        {full && <p class="hint">The limit of 8 layers is reached. Remove one to add another.</p>}
      </div>
      <div class="adv-block">
        <h3>Add a sound</h3>
        <p>
          <strong>Noise colour or file</strong>
        </p>
        <p class="hint">White is bright hiss, pink is rain-like, brown is deep rumble.</p>
        <div class="button-row">
          {COLORS.map((c) => (
            <button type="button" key={c} data-testid={`add-${c}`} disabled={full} onClick={() => store.addNoiseLayer(c)}>
              {capital(c)}
            </button>
          ))}
          <button type="button" data-testid="import-file" disabled={full} onClick={() => void store.importFileLayer()}>
            Import file…
          </button>
        </div>
      </div>
      <div class="adv-block">
        <h3>Ducking</h3>
        <ToggleSwitch
          label="Ducking: lower the background while you speak"
          hint="Keeps your voice clear above the background."
          data-testid="ducking-toggle"
          checked={d.enabled}
          onChange={(c) => store.patchSettings((s) => void (s.ducking.enabled = c))}
        />
        {duck('Depth', 'duckDepthDb', 'depthDb', 'dB')}
        <details class="advanced">
          <summary>Ducking settings</summary>
          {duck('Threshold', 'duckThresholdDb', 'thresholdDb', 'dB')}
          {duck('Attack', 'duckAttackMs', 'attackMs', 'ms')}
          {duck('Release', 'duckReleaseMs', 'releaseMs', 'ms')}
          {duck('Hold', 'duckHoldMs', 'holdMs', 'ms')}
        </details>
      </div>
      <div class="adv-block">
        <h3>Master</h3>
        <ToggleSwitch
          label="Mute all background sounds"
          hint="Your voice still goes out."
          data-testid="background-mute"
          checked={settings.backgroundMuted}
          onChange={(m) => store.patchSettings((s) => void (s.backgroundMuted = m))}
        />
      </div>
    </div>
  );
}
