import { useStore } from '../store/context';
import { realInputs } from '../vocab/devices';
import { MIC_LEVEL_TEXT, OPEN_SOUND_SETTINGS, VERDICT_TEXT } from '../vocab/texts';
import { AppIcon } from '../widgets/icons';
import { useAnnounce } from './context';
import { SetupMeter } from './SetupMeter';
import { useMicStep } from './useMicStep';

export function StepMic() {
  const store = useStore();
  const setup = store.setup;
  const announce = useAnnounce();
  const mac = store.state.virtualMic.value?.platform === 'macos';
  const inputs = realInputs(store.state.devices.value?.inputs ?? []);
  const { choice, error, progress, trouble, choose, refresh, retry } = useMicStep(store, announce);
  const level = setup.state.value.level;
  const permission = setup.state.value.permission?.status;

  const chosenName = inputs.find((d) => d.id === choice)?.name ?? 'the microphone';
  const warning = progress.tracker.warning;

  return (
    <div class="setup-step" data-testid="step-mic">
      <p class="setup-lead">Pick the microphone you talk into, then say something. The meter moves when it hears you.</p>
      <div class="setup-field-row">
        {inputs.length === 0 ? (
          <p data-testid="mic-none">No microphone was found. Connect one.</p>
        ) : (
          <label class="stacked-label">
            Microphone
            <select data-testid="mic-select" value={choice} onChange={(e) => void choose((e.currentTarget as HTMLSelectElement).value)}>
              {inputs.map((d) => (
                <option key={d.id} value={d.id}>
                  {d.name}
                  {d.isDefault ? ' (system default)' : ''}
                </option>
              ))}
            </select>
          </label>
        )}
        <button type="button" class="icon-button" data-testid="mic-refresh" aria-label="Refresh the microphone list" title="Refresh the list" onClick={() => void refresh()}>
          <AppIcon name="refresh" />
        </button>
      </div>
      {(permission === 'denied' || permission === 'restricted' || permission === 'notDetermined') && (
        <p class="notice tone-warning" data-testid="mic-permission-note">
          The microphone is not allowed yet. Go back one step.
        </p>
      )}
      <SetupMeter valueDb={level?.peakDb ?? null} label="Microphone level" target={[-12, -6]} />
      <p class="mic-prompt" data-testid="mic-prompt" aria-live="polite" data-heard={progress.heard ? 'true' : 'false'}>
        {progress.heard ? 'We can hear you ✓' : 'Say something…'}
      </p>
      {progress.verdict && (
        <p data-testid="mic-verdict" data-verdict={progress.verdict}>
          {VERDICT_TEXT[progress.verdict]}
          {progress.verdict === 'good' && <small> Speech peaks around −12 to −6 dB are best.</small>}
        </p>
      )}
      {error && (
        <div class="notice tone-danger" role="alert">
          <p>{error}</p>
          <button type="button" data-testid="mic-retry" onClick={() => void retry()}>
            Try again
          </button>
        </div>
      )}
      {warning && (
        <div class={`notice ${warning === 'loud' ? 'tone-danger' : 'tone-warning'}`} data-testid="mic-level-warning">
          <p>
            {MIC_LEVEL_TEXT[warning]}
            {!mac && ' Open your system’s Sound settings and change the microphone’s input volume.'}
          </p>
          {mac && (
            <button type="button" data-testid="mic-level-open-sound" onClick={() => void store.openHelpLink('sound-settings')}>
              {OPEN_SOUND_SETTINGS}
            </button>
          )}
        </div>
      )}
      {trouble && (
        <section class="notice tone-warning" data-testid="mic-troubleshoot">
          <h3>We can’t hear {chosenName} yet</h3>
          <p>The level has stayed very low for 5 seconds. Check these:</p>
          <ul class="plain-list">
            <li>The laptop lid must be open. A closed lid usually switches the built-in microphone off.</li>
            <li>Check this is the right microphone. Pick another one in the list above.</li>
            <li>
              Check the input volume{mac ? ' in Sound settings' : ''}.
              {mac && (
                <button type="button" data-testid="mic-open-sound" onClick={() => void store.openHelpLink('sound-settings')}>
                  {OPEN_SOUND_SETTINGS}
                </button>
              )}
            </li>
            <li>If you use a headset, check its mute switch (often on the cable or the earcup).</li>
          </ul>
        </section>
      )}
    </div>
  );
}
