import { useEffect, useRef, useState } from 'preact/hooks';
import { useStore } from '../store/context';
import { ConfirmDialog } from '../widgets/ConfirmDialog';
import { useAnnounce } from './context';
import { SetupMeter } from './SetupMeter';
import { useVirtualMicCheck } from './useVirtualMicCheck';

export function StepVirtualMic() {
  const store = useStore();
  const announce = useAnnounce();
  const { state, message, level, liveLevel, check, present, refreshing, run, checkAgain } = useVirtualMicCheck(store, announce);
  const [confirming, setConfirming] = useState(false);
  const [persistent, setPersistent] = useState(false);
  const createButton = useRef<HTMLButtonElement>(null);
  const platform = store.state.virtualMic.value?.platform ?? 'macos';

  // The create button is disabled while its question is open: it takes the
  // focus back once the question has gone.
  const wasConfirming = useRef(false);
  useEffect(() => {
    if (wasConfirming.current && !confirming) createButton.current?.focus();
    wasConfirming.current = confirming;
  }, [confirming]);

  const checkAgainButton = (
    <button type="button" data-testid="virtual-check" disabled={refreshing} onClick={() => void checkAgain()}>
      {refreshing ? 'Checking…' : 'Check again'}
    </button>
  );

  const badge = state === 'ok' ? ['Working', 'ok'] : state === 'fail' ? ['Not working yet', 'warning'] : ['Checking', 'accent'];
  const busy = store.state.virtualMicBusy.value;

  return (
    <div class="setup-step" data-testid="step-virtual">
      <p class="setup-lead">
        Call apps pick <strong>Vellumix Microphone</strong>. Vellumix sends your cleaned voice into it.
      </p>
      {present ? (
        <div data-testid="virtual-present">
          <p>
            <span class={`pill tone-${badge[1]}`} data-testid="virtual-badge">
              {badge[0]}
            </span>
          </p>
          {state === 'starting' && <p data-testid="virtual-starting">Turning on Vellumix…</p>}
          {state === 'listening' && (
            <div data-testid="virtual-listening">
              <p>Say something…</p>
              <p>Check {check} of 6.</p>
              <SetupMeter valueDb={level} label="Level on Vellumix Microphone" />
            </div>
          )}
          {state === 'ok' && (
            <div data-testid="virtual-ok">
              <p>Other apps can hear you ✓</p>
              <SetupMeter valueDb={liveLevel} label="Level on Vellumix Microphone" />
            </div>
          )}
          {state === 'fail' && (
            <div data-testid="virtual-fail">
              <p class="warn-line">{message}</p>
              <button type="button" data-testid="virtual-retry" onClick={() => void run()}>
                Try again
              </button>
            </div>
          )}
          {state === 'idle' && (
            <button type="button" class="primary" data-testid="virtual-start" onClick={() => void run()}>
              Test it
            </button>
          )}
        </div>
      ) : platform === 'macos' ? (
        <div data-testid="virtual-missing-mac">
          <p class="warn-line">Vellumix Microphone is not installed yet. The Vellumix installer adds it.</p>
          {checkAgainButton}
        </div>
      ) : platform === 'linux' ? (
        <div data-testid="virtual-missing-linux">
          <p>Vellumix Microphone does not exist yet. Vellumix can create it.</p>
          <div class="button-row">
            {store.state.virtualMic.value?.canRunSetup && (
              <button
                type="button"
                class="primary"
                ref={createButton}
                data-testid="virtual-create"
                disabled={busy || confirming}
                onClick={() => setConfirming(true)}
              >
                {busy ? 'Creating…' : 'Create virtual microphone…'}
              </button>
            )}
            {checkAgainButton}
          </div>
          {store.state.virtualMicMessage.value && <p data-testid="virtual-message">{store.state.virtualMicMessage.value}</p>}
          {confirming && (
            <ConfirmDialog
              title="Create the virtual microphone?"
              confirmLabel="Create"
              testId="virtual-confirm"
              onCancel={() => setConfirming(false)}
              onConfirm={() => {
                setConfirming(false);
                void store.runVirtualMicSetup(persistent).then(() => createButton.current?.focus());
              }}
              extra={
                <label class="check-line">
                  <input
                    type="checkbox"
                    data-testid="virtual-persistent"
                    checked={persistent}
                    onChange={(e) => setPersistent((e.currentTarget as HTMLInputElement).checked)}
                  />
                  Keep them after a restart (writes a small file in ~/.config/pipewire/pipewire-pulse.conf.d, or a few lines in ~/.config/pulse/default.pa on PulseAudio)
                </label>
              }
            >
              <p>
                This runs pactl to create two audio devices: “Vellumix Output” and “Vellumix Microphone”. Nothing is
                installed, and they last until you log out.
              </p>
            </ConfirmDialog>
          )}
        </div>
      ) : platform === 'windows' ? (
        <div data-testid="virtual-windows">
          <span class="pill">Coming later</span>
          <p>A virtual microphone for Windows is coming later. You can continue with the rest of the setup.</p>
        </div>
      ) : (
        <p data-testid="virtual-other">This system has no supported virtual microphone. You can continue with the rest of the setup.</p>
      )}
    </div>
  );
}
