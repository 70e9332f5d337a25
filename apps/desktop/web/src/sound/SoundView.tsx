// The Sound effects page: the Voice studio switch with one warmth slider, a
// background sound from three noise colours with one volume slider, and the
// folds with the full voice and background controls.
import { useState } from 'preact/hooks';
import { useStore } from '../store/context';
import { modeLabel } from '../vocab/settings';
import { SliderField } from '../widgets/SliderField';
import { ToggleSwitch } from '../widgets/ToggleSwitch';
import { BackgroundCard } from './BackgroundCard';
import {
  applyTone,
  BACKGROUND_BUTTONS,
  backgroundAudible,
  backgroundChoice,
  chooseBackground,
  currentStages,
  setFirstNoiseVolume,
  tonePosition,
  volumeToPosition,
  withStage,
} from './simpleControls';
import { VoiceCard } from './VoiceCard';

const STEP = 5;

export function SoundView() {
  const store = useStore();
  const settings = store.settings.value;
  const [backgroundOpen, setBackgroundOpen] = useState(false);
  // The mode a background press switched to, shown until the next press.
  const [switchedMode, setSwitchedMode] = useState<string | null>(null);
  if (!settings) return null;
  const studio = currentStages(settings).voiceEnhancement;
  const choice = backgroundChoice(settings.layers);
  const audible = backgroundAudible(settings);
  const custom = choice === null;

  const setStudio = (on: boolean) => {
    store.patchSettings((s) => withStage(s, 'voiceEnhancement', on));
    store.announce(on ? 'Voice studio on' : 'Voice studio off');
  };
  const pressBackground = (id: (typeof BACKGROUND_BUTTONS)[number]['id']) => {
    const before = settings.mode;
    let after = before;
    store.patchSettings((s) => {
      chooseBackground(s, id);
      after = s.mode;
    });
    const said = id === 'none' ? 'Background sound off' : 'Background sound on';
    const switched = after === before ? null : `Mode: ${modeLabel(after)}`;
    setSwitchedMode(switched);
    store.announce(switched ? `${said}. ${switched}` : said);
  };

  return (
    <div class="page-body" data-testid="sound-view">
      <section class="card" aria-label="Voice studio">
        <ToggleSwitch label="Voice studio" hint="Makes your voice warmer and clearer on calls." data-testid="studio-switch" checked={studio} onChange={setStudio} />
        <SliderField
          label="Make my voice warmer / clearer"
          value={tonePosition(settings)}
          min={0}
          max={100}
          step={STEP}
          format={(n) => `${n}%`}
          disabled={!studio}
          testid="tone-range"
          onInput={(n) => store.patchSettings((s) => applyTone(s, n))}
        />
        <div class="range-ends hint" aria-hidden="true">
          <span>Natural</span>
          <span>Warmer and clearer</span>
        </div>
        <p class="hint">Move towards clearer for speech, or warmer for a softer sound.</p>
        <details class="advanced" data-testid="advanced-voice">
          <summary>Advanced voice settings</summary>
          <VoiceCard settings={settings} />
        </details>
      </section>

      <section class="card" aria-label="Background sound">
        <h2>Background sound</h2>
        <p class="hint">Plays a soft background sound behind your voice.</p>
        {custom ? (
          <p data-testid="sound-custom">Custom sounds are set below.</p>
        ) : (
          <>
            <div class="segmented" role="group" aria-label="Background sound">
              {BACKGROUND_BUTTONS.map((b) => {
                const pressed = b.id === 'none' ? !audible || choice === 'none' : audible && choice === b.id;
                return (
                  <button type="button" key={b.id} data-testid={`sound-${b.id}`} aria-pressed={pressed} onClick={() => pressBackground(b.id)}>
                    {b.label}
                  </button>
                );
              })}
            </div>
            {switchedMode && (
              <p class="hint" data-testid="sound-mode-switched">
                {switchedMode}
              </p>
            )}
            <SliderField
              label="Volume"
              value={volumeToPosition(settings.layers[0]?.volumeDb)}
              min={0}
              max={100}
              step={STEP}
              format={(n) => `${n}%`}
              disabled={choice === 'none'}
              testid="sound-volume"
              onInput={(n) => store.patchSettings((s) => setFirstNoiseVolume(s, n))}
            />
          </>
        )}
        <details
          class="advanced"
          data-testid="advanced-background"
          open={backgroundOpen || custom}
          onToggle={(e) => setBackgroundOpen((e.currentTarget as HTMLDetailsElement).open)}
        >
          <summary>Advanced background settings</summary>
          <BackgroundCard settings={settings} />
        </details>
      </section>
    </div>
  );
}
