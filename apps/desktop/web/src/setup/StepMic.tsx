import { useEffect, useRef, useState } from 'preact/hooks';
import { useStore } from '../store/context';
import { realInputs } from '../vocab/devices';
import { MIC_LEVEL_TEXT, OPEN_SOUND_SETTINGS, VERDICT_TEXT } from '../vocab/texts';
import { AppIcon } from '../widgets/icons';
import { useAnnounce } from './context';
import { addReading, freshProgress, troubleShown, type MicProgress } from './micReadings';
import { SetupMeter } from './SetupMeter';

const CLOCK_MS = 500;

export function StepMic() {
  const store = useStore();
  const setup = store.setup;
  const announce = useAnnounce();
  const mac = store.state.virtualMic.value?.platform === 'macos';
  const inputs = realInputs(store.state.devices.value?.inputs ?? []);
  const [choice, setChoice] = useState<string>('');
  const [error, setError] = useState<string | null>(null);
  const [progress, setProgress] = useState<MicProgress>(() => freshProgress(Date.now()));
  const [now, setNow] = useState(Date.now());
  const progressRef = useRef(progress);
  const troubleAnnounced = useRef(false);
  const level = setup.state.value.level;
  const permission = setup.state.value.permission?.status;

  const defaultChoice = (): string => {
    const list = realInputs(store.state.devices.value?.inputs ?? []);
    const wanted = store.state.app.value?.settings.inputDevice ?? null;
    if (wanted !== null && list.some((d) => d.id === wanted)) return wanted;
    return (list.find((d) => d.isDefault) ?? list[0])?.id ?? '';
  };

  const startMeter = async (id: string) => {
    const fresh = freshProgress(Date.now());
    progressRef.current = fresh;
    setProgress(fresh);
    setError(null);
    troubleAnnounced.current = false;
    const r = await setup.startMeter(id === '' ? null : id);
    if (!r.ok) setError(r.error);
  };

  const choose = async (id: string) => {
    setChoice(id);
    store.patchSettings((s) => void (s.inputDevice = id === '' ? null : id));
    await store.flushSettings();
    await startMeter(id);
  };

  useEffect(
    () =>
      setup.onReading((reading) => {
        const { next, justHeard } = addReading(progressRef.current, { t: reading.at, peakDb: reading.peakDb, speech: reading.speech });
        progressRef.current = next;
        setProgress(next);
        if (justHeard) announce('We can hear you.');
      }),
    [],
  );

  useEffect(() => {
    const clock = setInterval(() => setNow(Date.now()), CLOCK_MS);
    void setup.refreshPermission();
    const id = defaultChoice();
    setChoice(id);
    void (async () => {
      if (id !== '' && id !== (store.state.app.value?.settings.inputDevice ?? null)) {
        store.patchSettings((s) => void (s.inputDevice = id));
        await store.flushSettings();
      }
      await startMeter(id);
    })();
    return () => {
      clearInterval(clock);
      void setup.stopMeter();
    };
  }, []);


  const trouble = troubleShown(progress, Math.max(now, level?.at ?? 0));
  useEffect(() => {
    if (trouble && !troubleAnnounced.current) {
      troubleAnnounced.current = true;
      announce('No sound for 5 seconds. Troubleshooting tips are below the meter.');
    }
  }, [trouble]);

  const refresh = async () => {
    await store.refreshDevices();
    const list = realInputs(store.state.devices.value?.inputs ?? []);
    if (choice === '' || !list.some((d) => d.id === choice)) await choose(defaultChoice());
    else await startMeter(choice);
  };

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
          <button type="button" data-testid="mic-retry" onClick={() => void startMeter(choice)}>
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
