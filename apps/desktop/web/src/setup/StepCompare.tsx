import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { useStore } from '../store/context';
import { AppIcon } from '../widgets/icons';
import { useAnnounce } from './context';
import { SetupMeter } from './SetupMeter';
import { isVirtualDevice } from './steps';

const TRACK_LABEL = { original: 'Original', cleaned: 'Cleaned' } as const;

export function StepCompare() {
  const store = useStore();
  const setup = store.setup;
  const announce = useAnnounce();
  const { record, playback, hasRecording, level } = setup.state.value;
  const outputs = (store.state.devices.value?.outputs ?? []).filter((d) => !isVirtualDevice(d));
  const [output, setOutput] = useState('');
  const [error, setError] = useState<string | null>(null);
  const playing = playback?.phase === 'playing';
  const recording = record?.phase === 'recording';

  // The takes go when the step is left.
  useLayoutEffect(() => () => void setup.cleanup(), []);

  const lastRecordPhase = useRef(record?.phase);
  useEffect(() => {
    const phase = record?.phase;
    if (phase !== lastRecordPhase.current) {
      if (phase === 'done') announce('Recording finished. Press Play to hear the original, then the cleaned version.');
      if (phase === 'failed') announce(`The recording failed. ${record?.message ?? ''}`.trim());
    }
    lastRecordPhase.current = phase;
  }, [record?.phase]);

  const lastPlayback = useRef('');
  useEffect(() => {
    if (!playback) return;
    const key = `${playback.phase}:${playback.track}`;
    if (key === lastPlayback.current) return;
    lastPlayback.current = key;
    if (playback.phase === 'playing')
      announce(playback.track === 'original' ? 'Playing the original recording.' : 'Playing the cleaned recording.');
    else if (playback.phase === 'done') announce('Playback finished.');
    else if (playback.phase === 'failed') announce(`Playback failed. ${playback.message ?? ''}`.trim());
  }, [playback]);

  const doRecord = async () => {
    setError(null);
    announce('Recording for 5 seconds. Talk normally.');
    const r = await setup.record(store.state.app.value?.settings.inputDevice ?? null);
    if (!r.ok) setError(r.error);
  };
  const play = async () => {
    setError(null);
    const chosen = outputs.some((d) => d.id === output) ? output : null;
    const r = await setup.play(chosen);
    if (!r.ok) setError(r.error);
  };

  const elapsed = record?.elapsedMs ?? 0;
  const total = record?.totalMs || 5000;
  const seconds = Math.min(5, Math.floor(elapsed / 1000) + 1);

  return (
    <div class="setup-step" data-testid="step-compare">
      <p class="setup-lead">Record a few seconds of your voice, then listen to it twice: as the microphone hears it, and cleaned.</p>
      <p class="notice tone-accent setup-callout" data-testid="compare-notice">
        <AppIcon name="bang" />
        <span>
          <strong>Use headphones</strong> to judge the difference.
        </span>
      </p>
      <label class="stacked-label">
        Play on
        <select data-testid="compare-output" value={output} onChange={(e) => setOutput((e.currentTarget as HTMLSelectElement).value)}>
          <option value="">System output (default)</option>
          {outputs.map((d) => (
            <option key={d.id} value={d.id}>
              {d.name}
              {d.isDefault ? ' (system default)' : ''}
            </option>
          ))}
        </select>
      </label>
      {recording ? (
        <div data-testid="compare-recording">
          <p>Recording… {seconds} of 5 s. Talk normally.</p>
          <progress aria-label="Recording progress" max={100} value={Math.round((elapsed / total) * 100)} />
          <SetupMeter valueDb={level?.peakDb ?? null} label="Microphone level" />
        </div>
      ) : (
        <div class="button-row">
          <button type="button" class="primary" data-testid="compare-record" disabled={playing} onClick={() => void doRecord()}>
            <AppIcon name="rec" />
            {hasRecording ? 'Record again' : 'Record 5 seconds'}
          </button>
          {hasRecording && !playing && (
            <button type="button" data-testid="compare-play" onClick={() => void play()}>
              <AppIcon name="play" />
              Play: Original, then Cleaned
            </button>
          )}
          {playing && (
            <button type="button" data-testid="compare-stop" onClick={() => void setup.stopPlay()}>
              <AppIcon name="stop" />
              Stop
            </button>
          )}
        </div>
      )}
      {record?.phase === 'failed' && (
        <div class="notice tone-danger" role="alert" data-testid="compare-record-error">
          <p>{record.message ?? 'The recording failed.'}</p>
          <button type="button" onClick={() => void doRecord()}>
            Try again
          </button>
        </div>
      )}
      {error && (
        <p class="notice tone-danger" role="alert" data-testid="compare-error">
          {error}
        </p>
      )}
      {(hasRecording || playing) && (
        <ol class="compare-tracks" aria-label="Playback order" data-testid="compare-tracks">
          {/* The numbers are the items' own text: list markers hang outside a flex item and ran into the item before. */}
          {(['original', 'cleaned'] as const).map((t, i) => (
            <li key={t} class={playing && playback?.track === t ? 'active' : ''} aria-current={playing && playback?.track === t ? 'true' : undefined}>
              {`${i + 1}. ${TRACK_LABEL[t]}`}
            </li>
          ))}
        </ol>
      )}
      {playing && <p data-testid="compare-playing">Playing: {TRACK_LABEL[playback!.track]}…</p>}
      {playback?.phase === 'done' && <p data-testid="compare-finished">Finished. Play it again, or record again.</p>}
      <p class="hint" data-testid="compare-privacy">
        Nothing is saved or uploaded.
      </p>
    </div>
  );
}
