// The notices above every page, in a fixed order: reconnecting, audio
// readiness, start blocked, the automatic-start note, the failure, and chips.
import { useRef } from 'preact/hooks';
import { useStore } from '../store/context';
import { friendlyDeviceName } from '../vocab/devices';
import { formatDuration } from '../vocab/format';
import { ROOM_AVAILABLE } from '../vocab/limits';
import { useNow } from '../widgets/useNow';
import { useEngineControl } from './engineControl';

const AUDIO_RESTART_AFTER_MS = 30_000;

export function ReconnectBanner() {
  const store = useStore();
  const recovery = store.live('recovery').value ?? null;
  if (!store.isRunning.value || !recovery) return null;
  const device = friendlyDeviceName(recovery.device);
  const attempt = Math.max(1, recovery.attempts);
  return (
    <div class="notice tone-warning" data-testid="reconnect-banner">
      <span class="spinner" aria-hidden="true" />
      <span>
        {`Reconnecting to ${device}… (attempt ${attempt})`}
        {recovery.fallbackUsed && ' The original device did not come back, so the system default device is being tried.'}
      </span>
      <span class="visually-hidden" aria-live="polite" data-testid="reconnect-announce">
        {recovery.fallbackUsed ? `Reconnecting to ${device}, using the system default device` : `Reconnecting to ${device}`}
      </span>
    </div>
  );
}

function AudioStatus() {
  const store = useStore();
  const audio = store.state.app.value?.audio ?? 'ready';
  const waiting = audio !== 'ready';
  const since = useRef<number | null>(null);
  const now = useNow(500, waiting);
  if (!waiting) {
    since.current = null;
    return null;
  }
  since.current ??= Date.now();
  const long = now - since.current >= AUDIO_RESTART_AFTER_MS;
  return (
    <div class="notice tone-accent" data-testid="audio-status">
      <span>{audio === 'starting' ? 'Starting…' : 'Audio system is busy, retrying…'}</span>
      {long && (
        <button type="button" data-testid="audio-restart" onClick={() => void store.restartApp()}>
          Restart Vellumix
        </button>
      )}
    </div>
  );
}

function RecordingChip({ startedAtMs }: { startedAtMs: number }) {
  const now = useNow(500);
  return (
    <span class="chip tone-danger" data-testid="chip-recording">
      {`● Recording ${formatDuration((now - startedAtMs) / 1000)}`}
    </span>
  );
}

export function TopNotices() {
  const store = useStore();
  const control = useEngineControl();
  const app = store.state.app.value;
  const note = store.state.prefs.value?.note ?? null;
  const active = store.isActive.value;
  const recording = app?.recording ?? null;
  const roomLine = ROOM_AVAILABLE ? store.roomLine.value : '';
  const chips = recording !== null || roomLine !== '' || app?.simulated === true;
  return (
    <div class="top-notices">
      <ReconnectBanner />
      <AudioStatus />
      {control.feedbackBlocked && !active && (
        <div class="notice tone-warning" id="start-blocked" data-testid="start-blocked">
          Starting is blocked until you confirm the feedback warning in Microphone setup.
        </div>
      )}
      {note && !active && (
        <div class="notice tone-accent" data-testid="autostart-note">
          {note}
        </div>
      )}
      {app?.failure && (
        <div class="notice tone-danger" role="alert" data-testid="failure">
          <strong>{app.engine === 'failed' ? 'Engine failed:' : 'Last failure:'}</strong> {app.failure}
        </div>
      )}
      {chips && (
        <div class="chips">
          {recording && <RecordingChip startedAtMs={recording.startedAtMs} />}
          {roomLine && <span class="chip">{roomLine}</span>}
          {app?.simulated && (
            <span class="chip" title="The backend is using simulated devices (dev mode)">
              Simulated devices
            </span>
          )}
        </div>
      )}
    </div>
  );
}
