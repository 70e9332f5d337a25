// The Recording page: which tracks to record, the record button with its
// clock, the saved takes with their deletion, and the last recording's files.
import { useState } from 'preact/hooks';
import type { RecordingSummary, RecordingTake, Tracks } from '../api/types';
import { useStore } from '../store/context';
import { fileName, formatBytes, formatDuration, formatTakeId } from '../vocab/format';
import { ConfirmDialog } from '../widgets/ConfirmDialog';
import { AppIcon } from '../widgets/icons';
import { RecordToggle } from './RecordToggle';
import { useRecordingClock } from './useRecordingClock';

const TRACK_CHOICES: { id: Tracks; label: string }[] = [
  { id: 'processed', label: 'Cleaned voice' },
  { id: 'original', label: 'My microphone as it is' },
  { id: 'both', label: 'Both' },
];

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

function SourceCard({ locked }: { locked: boolean }) {
  const store = useStore();
  const chosen = store.state.recordingTracks.value;
  return (
    <section class="card rec-card" aria-labelledby="rec-source-title">
      <h2 id="rec-source-title">Source</h2>
      <fieldset class="rec-tracks" disabled={locked}>
        <legend>What to record</legend>
        <p class="hint">Cleaned voice is what your call app hears. Both writes two files.</p>
        {TRACK_CHOICES.map((choice) => (
          <label class="rec-track" key={choice.id}>
            <input
              type="radio"
              name="rec-tracks"
              value={choice.id}
              data-testid={`tracks-${choice.id}`}
              checked={chosen === choice.id}
              onChange={() => (store.state.recordingTracks.value = choice.id)}
            />
            {choice.label}
          </label>
        ))}
      </fieldset>
    </section>
  );
}

function RecordControl() {
  const store = useStore();
  const { recording, elapsed } = useRecordingClock();
  const running = store.isRunning.value;
  const folder = store.state.app.value?.recordingsDir ?? '';
  const line = !running && !recording
    ? 'Turn on noise removal to record.'
    : recording
      ? 'Press Stop recording to save the files.'
      : 'Recording starts only when you press Record.';
  return (
    <section class="card rec-card" aria-labelledby="rec-record-title">
      <div class="rec-head">
        <h2 id="rec-record-title">Record</h2>
        {recording && (
          <span class="pill tone-danger" data-testid="rec-indicator" role="timer">
            ● Recording {elapsed}
          </span>
        )}
      </div>
      <p class="rec-state">
        <strong>{recording ? 'Recording' : 'Not recording'}</strong>
      </p>
      <p class="hint">{line}</p>
      <RecordToggle testId="record-toggle" idleClass="primary" />
      {recording && (
        <ul class="rec-files" aria-label="Files being written">
          {recording.paths.map((path) => (
            <li key={path}>{fileName(path)}</li>
          ))}
        </ul>
      )}
      {folder && (
        <div class="rec-folder">
          <span>Always saved to</span>
          <code title={folder}>{folder}</code>
          <button type="button" aria-label="Show recordings folder in the file manager" onClick={() => void store.revealPath(folder)}>
            <AppIcon name="folder" />
            Show
          </button>
        </div>
      )}
    </section>
  );
}

function TakeRow({ take, disabled, onDelete }: { take: RecordingTake; disabled: boolean; onDelete: () => void }) {
  const line = [formatTakeId(take.id), plural(take.paths.length, 'file', 'files'), formatBytes(take.bytes)].join(' · ');
  return (
    <li class="rec-take" data-testid="rec-take" data-take={take.id}>
      <div>
        <strong>{take.id}</strong>
        <p class="hint">{line}</p>
      </div>
      <button type="button" class="danger" data-testid="rec-take-delete" aria-label={`Delete recording ${take.id}`} disabled={disabled} onClick={onDelete}>
        <AppIcon name="trash" />
        Delete
      </button>
    </li>
  );
}

function SavedTakes({ recordingNow }: { recordingNow: boolean }) {
  const store = useStore();
  const takes = store.state.recordings.value;
  const deleting = store.state.busy.value.deleting;
  const [asked, setAsked] = useState<string | null>(null);
  return (
    <section class="card rec-card" data-testid="rec-saved" aria-labelledby="rec-saved-title">
      <div class="rec-head">
        <h2 id="rec-saved-title">Saved recordings</h2>
        <span class="pill tone-neutral" data-testid="rec-saved-count">
          {plural(takes.length, 'take', 'takes')}
        </span>
      </div>
      {takes.length === 0 ? (
        <p class="hint" data-testid="rec-saved-empty">
          No saved recordings yet.
        </p>
      ) : (
        <ul class="rec-takes">
          {takes.map((take) => (
            <TakeRow key={take.id} take={take} disabled={recordingNow || deleting} onDelete={() => setAsked(take.id)} />
          ))}
        </ul>
      )}
      {asked !== null && (
        <ConfirmDialog
            testId="rec-delete-confirm"
            title="Delete this recording?"
            confirmLabel="Delete recording"
            danger
            busy={deleting}
            onCancel={() => setAsked(null)}
            onConfirm={() => {
              const id = asked;
              setAsked(null);
              void store.deleteRecording(id);
            }}
          >
            <p>Delete this recording? Both the original and processed files of this take will be deleted. This cannot be undone.</p>
            <p>
              <code>{asked}</code>
            </p>
          </ConfirmDialog>
      )}
    </section>
  );
}

function LastRecording({ summary }: { summary: RecordingSummary }) {
  const store = useStore();
  return (
    <section class="card rec-card" data-testid="rec-result" aria-labelledby="rec-result-title">
      <h2 id="rec-result-title">Last recording</h2>
      <p>
        {`Saved ${plural(summary.paths.length, 'file', 'files')}`} · {formatDuration(summary.durationSec)}
      </p>
      <ul class="rec-files">
        {summary.paths.map((path) => (
          <li key={path}>
            <code title={path}>{path}</code>
            <button type="button" aria-label={`Show in the file manager: ${fileName(path)}`} onClick={() => void store.revealPath(path)}>
              <AppIcon name="open" />
              Show in the file manager
            </button>
          </li>
        ))}
      </ul>
      {summary.droppedSamples > 0 && (
        <p class="notice tone-warning soft" data-testid="rec-dropped">
          {summary.droppedSamples.toLocaleString()} samples were dropped, so the recording has small gaps. This usually means the computer was too busy.
        </p>
      )}
      {summary.error && (
        <p class="notice tone-danger" role="alert">
          Recording problem: {summary.error}
        </p>
      )}
    </section>
  );
}

export function RecordingCard() {
  const store = useStore();
  const { recording } = useRecordingClock();
  const last = store.state.lastRecording.value;
  return (
    <div class="rec-page">
      <p class="notice tone-ok soft rec-privacy" data-testid="rec-privacy">
        <AppIcon name="shield" />
        Recordings stay on this computer. Nothing is uploaded.
      </p>
      <SourceCard locked={recording !== null} />
      <RecordControl />
      <SavedTakes recordingNow={recording !== null} />
      {last && !recording && <LastRecording summary={last} />}
    </div>
  );
}
