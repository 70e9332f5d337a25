import { useEffect, useRef, useState } from 'preact/hooks';
import type { MicPermissionStatus } from '../api/types';
import { useStore } from '../store/context';
import { AppIcon } from '../widgets/icons';
import { useAnnounce } from './context';

interface Row {
  title: string;
  announcement: string;
  tone: 'ok' | 'accent' | 'warning';
}

const ROWS: Record<MicPermissionStatus, Row> = {
  authorized: { title: 'Microphone access is on', announcement: 'Microphone access is on.', tone: 'ok' },
  notDetermined: { title: 'Not asked yet', announcement: 'Microphone access has not been asked yet.', tone: 'accent' },
  denied: {
    title: 'Microphone access is off',
    announcement: 'Microphone access is off. Open Privacy settings to turn it on.',
    tone: 'warning',
  },
  restricted: {
    title: 'Microphone access is restricted',
    announcement: 'Microphone access is restricted on this Mac.',
    tone: 'warning',
  },
  unsupported: {
    title: 'No permission is needed here',
    announcement: 'No microphone permission is needed on this system.',
    tone: 'ok',
  },
  unknown: { title: 'Could not read the permission', announcement: 'Could not read the microphone permission.', tone: 'warning' },
};

export function StepPermission() {
  const store = useStore();
  const announce = useAnnounce();
  const setup = store.setup;
  const { permission, permissionBusy } = setup.state.value;
  const status = permission?.status ?? null;
  const [error, setError] = useState<string | null>(null);
  const previous = useRef<MicPermissionStatus | null>(null);

  useEffect(() => {
    void setup.refreshPermission();
    const onFocus = () => void setup.refreshPermission();
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, []);

  useEffect(() => {
    if (status !== null && previous.current !== null && previous.current !== status) announce(ROWS[status].announcement);
    previous.current = status;
  }, [status]);

  const ask = async () => {
    setError(null);
    const r = await setup.requestPermission();
    if (!r.ok) setError(r.error);
  };
  const settingsButtons = (
    <div class="button-row">
      <button type="button" data-testid="permission-open-settings" onClick={() => void store.openHelpLink('privacy-microphone')}>
        Open Privacy settings
      </button>
      <button type="button" data-testid="permission-check" onClick={() => void setup.refreshPermission()}>
        Check again
      </button>
    </div>
  );
  const row = status ? ROWS[status] : null;

  return (
    <div class="setup-step" data-testid="step-permission">
      <p class="setup-lead">Vellumix needs your permission to hear the microphone.</p>
      <p data-testid="permission-status" data-status={status ?? 'loading'}>
        <span class={`pill tone-${row?.tone ?? 'accent'}`}>
          {status === 'authorized' && <AppIcon name="check" size={14} />}
          {row ? row.title : 'Checking…'}
        </span>
      </p>
      {status === 'authorized' && <p data-testid="permission-ok">Allowed. Nothing more to do here.</p>}
      {status === 'notDetermined' && (
        <div data-testid="permission-ask">
          <p>
            Press <strong>Allow microphone</strong>, then choose <strong>Allow</strong>.
          </p>
          <button type="button" class="primary" data-testid="permission-allow" disabled={permissionBusy} onClick={() => void ask()}>
            {permissionBusy ? 'Waiting for your answer…' : 'Allow microphone'}
          </button>
        </div>
      )}
      {status === 'denied' && (
        <div data-testid="permission-denied">
          <p>
            Microphone access is off. Switch Vellumix on in <strong>Privacy &amp; Security &gt; Microphone</strong>.
          </p>
          {settingsButtons}
        </div>
      )}
      {status === 'restricted' && (
        <div data-testid="permission-restricted">
          <p>This Mac blocks microphone access. Ask whoever manages it to allow it.</p>
          {settingsButtons}
        </div>
      )}
      {status === 'unsupported' && (
        <p data-testid="permission-unsupported">This system does not ask for microphone permission. Nothing to allow.</p>
      )}
      {status === 'unknown' && (
        <div data-testid="permission-unknown">
          <p>The permission could not be read.</p>
          <button type="button" data-testid="permission-check" onClick={() => void setup.refreshPermission()}>
            Check again
          </button>
        </div>
      )}
      {error && (
        <p class="notice tone-danger" role="alert" data-testid="permission-error">
          {error}
        </p>
      )}
    </div>
  );
}
