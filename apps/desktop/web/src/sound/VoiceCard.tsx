// The full voice-chain controls: high-pass filter, equaliser, compressor with
// its gain-reduction meter, output gain and the advanced frequencies.
import type { Settings } from '../api/types';
import { usePageShown } from '../app/pageShown';
import { useStore } from '../store/context';
import { clamp, formatNumber } from '../vocab/format';
import { LIMITS } from '../vocab/limits';
import { SliderField } from '../widgets/SliderField';
import { StagePill } from '../widgets/StagePill';
import { ToggleSwitch } from '../widgets/ToggleSwitch';
import { currentStages } from './simpleControls';

const METER_MAX_DB = 20;

function GainReductionMeter({ active }: { active: boolean }) {
  const store = useStore();
  const shown = usePageShown();
  const raw = shown && store.isRunning.value ? store.live('voiceGainReductionDb').value ?? 0 : 0;
  const db = clamp(raw, 0, METER_MAX_DB);
  const text = `${formatNumber(db, 1)} dB`;
  return (
    <div class={`level-meter gr-meter${active ? ' is-active' : ''}`} data-testid="gain-reduction">
      <div class="level-meter-head">
        <span>Gain reduction</span>
        <span class="level-meter-value">{text}</span>
      </div>
      <div class="level-meter-track" role="meter" aria-label="Compressor gain reduction" aria-valuemin={0} aria-valuemax={METER_MAX_DB} aria-valuenow={db} aria-valuetext={text}>
        <div class="level-meter-bar" style={{ width: `${(db / METER_MAX_DB) * 100}%` }} />
      </div>
    </div>
  );
}

export function VoiceCard({ settings }: { settings: Settings }) {
  const store = useStore();
  const on = currentStages(settings).voiceEnhancement;
  const v = settings.voice;
  const patch = (change: (voice: Settings['voice']) => void) => store.patchSettings((s) => change(s.voice));
  const slider = (label: string, limit: keyof typeof LIMITS, value: number, set: (voice: Settings['voice'], n: number) => void, unit: string, digits = 0, disabled = false) => (
    <SliderField label={label} value={value} {...LIMITS[limit]} unit={unit} digits={digits} disabled={disabled} onInput={(n) => patch((voice) => set(voice, n))} />
  );
  const compOff = !v.compressor.enabled;
  return (
    <div class={`card sub-card${on ? '' : ' is-dimmed'}`} data-testid="voice-card">
      <fieldset class="plain-group" disabled={!on}>
        <legend class="visually-hidden">Voice enhancement</legend>
        <div class="adv-block">
          <div class="section-head">
            <h3>Voice enhancement</h3>
            <StagePill enabled={on} />
          </div>
          {!on && <p class="hint">Choose Voice studio, or Custom with voice enhancement on, to use these controls.</p>}
          <ToggleSwitch label="High-pass filter" hint="Removes low rumble below the cutoff." checked={v.highPass.enabled} onChange={(c) => patch((voice) => void (voice.highPass.enabled = c))} />
          {slider('Cutoff', 'highPassHz', v.highPass.frequencyHz, (voice, n) => void (voice.highPass.frequencyHz = n), 'Hz', 0, !v.highPass.enabled)}
        </div>
        <div class="adv-block">
          <h3>Equaliser</h3>
          {slider('Low gain', 'eqGainDb', v.eq.lowGainDb, (voice, n) => void (voice.eq.lowGainDb = n), 'dB', 1)}
          {slider('Mid gain', 'eqGainDb', v.eq.midGainDb, (voice, n) => void (voice.eq.midGainDb = n), 'dB', 1)}
          {slider('High gain', 'eqGainDb', v.eq.highGainDb, (voice, n) => void (voice.eq.highGainDb = n), 'dB', 1)}
        </div>
        <div class="adv-block">
          <h3>Compressor</h3>
          <ToggleSwitch label="Compressor" hint="Evens out loud and quiet speech." checked={v.compressor.enabled} onChange={(c) => patch((voice) => void (voice.compressor.enabled = c))} />
          {slider('Threshold', 'compThresholdDb', v.compressor.thresholdDb, (voice, n) => void (voice.compressor.thresholdDb = n), 'dB', 0, compOff)}
          <SliderField
            label="Ratio"
            value={v.compressor.ratio}
            {...LIMITS.compRatio}
            format={(n) => `${formatNumber(n, 1)}:1`}
            disabled={compOff}
            onInput={(n) => patch((voice) => void (voice.compressor.ratio = n))}
          />
          <GainReductionMeter active={on && v.compressor.enabled} />
        </div>
        <div class="adv-block">
          <h3>Output</h3>
          {slider('Output gain', 'outputGainDb', v.outputGainDb, (voice, n) => void (voice.outputGainDb = n), 'dB', 1)}
        </div>
        <div class="adv-block">
          <h3>Advanced</h3>
          <details class="advanced">
            <summary>Equaliser frequencies and compressor timing</summary>
            <h4>Equaliser frequencies</h4>
            {slider('Low freq', 'eqLowFreqHz', v.eq.lowFreqHz, (voice, n) => void (voice.eq.lowFreqHz = n), 'Hz')}
            {slider('Mid freq', 'eqMidFreqHz', v.eq.midFreqHz, (voice, n) => void (voice.eq.midFreqHz = n), 'Hz')}
            {slider('Mid Q', 'eqMidQ', v.eq.midQ, (voice, n) => void (voice.eq.midQ = n), '', 1)}
            {slider('High freq', 'eqHighFreqHz', v.eq.highFreqHz, (voice, n) => void (voice.eq.highFreqHz = n), 'Hz')}
            <h4>Compressor</h4>
            {slider('Attack', 'compAttackMs', v.compressor.attackMs, (voice, n) => void (voice.compressor.attackMs = n), 'ms', 0, compOff)}
            {slider('Release', 'compReleaseMs', v.compressor.releaseMs, (voice, n) => void (voice.compressor.releaseMs = n), 'ms', 0, compOff)}
            {slider('Knee', 'compKneeDb', v.compressor.kneeDb, (voice, n) => void (voice.compressor.kneeDb = n), 'dB', 0, compOff)}
            {slider('Makeup gain', 'compMakeupDb', v.compressor.makeupDb, (voice, n) => void (voice.compressor.makeupDb = n), 'dB', 1, compOff)}
          </details>
        </div>
      </fieldset>
    </div>
  );
}
