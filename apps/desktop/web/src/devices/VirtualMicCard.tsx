// The "Virtual microphone" card: whether the virtual microphone exists, its
// creation with pactl after an inline confirmation where this system can do
// it (else the setup guide), and the setup-guide row.
import { useEffect, useRef, useState } from 'preact/hooks';
import { useStore } from '../store/context';
import { AppIcon } from '../widgets/icons';

export function VirtualMicCard() {
  const store = useStore();
  const info = store.state.virtualMic.value;
  const busy = store.state.virtualMicBusy.value;
  const message = store.state.virtualMicMessage.value;
  const [confirming, setConfirming] = useState(false);
  const [persistent, setPersistent] = useState(false);
  const install = useRef<HTMLButtonElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);

  // The focus returns to "Install" once it can take it again (it is disabled while the setup runs).
  const refocus = useRef(false);
  useEffect(() => {
    if (confirming) cancel.current?.focus();
    else if (refocus.current && !busy && install.current) {
      refocus.current = false;
      install.current.focus();
    }
  }, [confirming, busy]);

  if (!info) return null;
  const close = () => {
    refocus.current = true;
    setConfirming(false);
  };
  const hint = message || (info.installed ? 'Choose it as the microphone in your call app.' : 'Call apps need it to hear your cleaned voice.');

  return (
    <section class="card" data-testid="virtual-mic-card" aria-labelledby="vmic-card-title">
      <h3 id="vmic-card-title">Virtual microphone</h3>
      <div class="setting-row" data-testid="vmic-row">
        <div class="setting-text">
          <span class="setting-title">Vellumix Microphone</span>
          <span class="hint" data-testid="vmic-hint">
            {hint}
          </span>
        </div>
        {info.installed ? (
          <span class="pill tone-ok" data-testid="vmic-badge">
            Installed ✓
          </span>
        ) : (
          <div class="button-row">
            <span data-testid="vmic-badge">Not installed</span>
            <button
              type="button"
              ref={install}
              class="primary"
              data-testid="vmic-install"
              disabled={busy || confirming}
              onClick={() => (info.canRunSetup ? setConfirming(true) : store.setup.open())}
            >
              {busy ? 'Installing…' : 'Install'}
            </button>
          </div>
        )}
      </div>
      {confirming && (
        <div class="notice tone-accent inline-confirm" role="alertdialog" aria-labelledby="vmic-confirm-text" data-testid="vmic-confirm">
          <AppIcon name="info" />
          <div class="inline-confirm-body">
            <p id="vmic-confirm-text">Creates two audio devices with pactl. Nothing is installed.</p>
            <label class="check-line">
              <input type="checkbox" data-testid="vmic-persistent" checked={persistent} onChange={(e) => setPersistent((e.currentTarget as HTMLInputElement).checked)} />
              Keep them after a restart
            </label>
            <div class="button-row">
              <button
                type="button"
                class="primary"
                data-testid="vmic-confirm-yes"
                onClick={() => {
                  close();
                  void store.runVirtualMicSetup(persistent);
                }}
              >
                Create
              </button>
              <button type="button" ref={cancel} data-testid="vmic-confirm-no" onClick={close}>
                Cancel
              </button>
            </div>
          </div>
        </div>
      )}
      <div class="setting-row" data-testid="setup-card">
        <div class="setting-text">
          <span class="setting-title">Setup guide</span>
          <span class="hint">Test your microphone and set up your call apps.</span>
        </div>
        <button type="button" data-testid="run-setup-again" onClick={() => store.setup.open()}>
          Run setup again
        </button>
      </div>
    </section>
  );
}
