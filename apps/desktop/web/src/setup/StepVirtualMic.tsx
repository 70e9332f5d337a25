import { useEffect, useRef, useState } from 'preact/hooks';
import type { DeviceInfo, EngineState } from '../api/types';
import type { AppStore } from '../store/AppStore';
import { useStore } from '../store/context';
import { hasOwnOutput, isOwnOutput } from '../vocab/devices';
import { ConfirmDialog } from '../widgets/ConfirmDialog';
import { useAnnounce } from './context';
import { SetupMeter } from './SetupMeter';

type CheckState = 'idle' | 'starting' | 'listening' | 'ok' | 'fail';

const CHECKS = 6;
const POLL_MS = 60;
const START_LIMIT_MS = 20000;
const WAKE_LIMIT_MS = 3000;
const NO_VOICE = 'No voice came out of “Vellumix Microphone”. Speak while it listens, then try again.';

// Read afresh after every wait: other code changes it meanwhile.
const engineOf = (store: AppStore): EngineState => store.engine.value;

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

// The output that feeds the virtual microphone on this platform, if any.
export function virtualTarget(store: AppStore): DeviceInfo | null {
  const outputs = store.state.devices.value?.outputs ?? [];
  const info = store.state.virtualMic.value;
  if (info?.platform === 'macos') return outputs.find((d) => isOwnOutput(d)) ?? null;
  if (info?.platform === 'linux' && info.installed && info.outputDevice)
    return outputs.find((d) => d.name === info.outputDevice) ?? null;
  return null;
}

function virtualPresent(store: AppStore): boolean {
  const info = store.state.virtualMic.value;
  const devices = store.state.devices.value;
  if (info?.platform === 'macos') return devices ? hasOwnOutput(devices) : false;
  return info?.platform === 'linux' && virtualTarget(store) !== null;
}

function governorWaiting(store: AppStore): boolean {
  const p = store.state.processing.value;
  return p?.mode === 'automatic' && (p.phase === 'sleeping' || p.phase === 'waking' || p.phase === 'ending');
}

// Takes the newest error the store collected since `before` out of its list.
function takeNewError(store: AppStore, before: number): string | null {
  const list = store.state.errors.value;
  const fresh = list.filter((e) => e.id >= before);
  const newest = fresh[fresh.length - 1];
  if (!newest) return null;
  store.dismissError(newest.id);
  return newest.message;
}

export function StepVirtualMic() {
  const store = useStore();
  const announce = useAnnounce();
  const [state, setState] = useState<CheckState>('idle');
  const [message, setMessage] = useState('');
  const [level, setLevel] = useState<number | null>(null);
  const [check, setCheck] = useState(0);
  const [refreshing, setRefreshing] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [persistent, setPersistent] = useState(false);
  const generation = useRef(0);
  const stateRef = useRef<CheckState>('idle');
  const createButton = useRef<HTMLButtonElement>(null);
  const platform = store.state.virtualMic.value?.platform ?? 'macos';
  const present = virtualPresent(store);
  // Once the check has passed, the meter follows what the running engine sends
  // into the virtual microphone, so that it keeps moving with the voice rather
  // than holding the check's one reading.
  const status = store.state.status.value;
  const liveLevel = state === 'ok' && engineOf(store) === 'running' && status ? status.outputPeakDb : level;

  const setCheckState = (s: CheckState) => {
    stateRef.current = s;
    setState(s);
  };

  const run = async () => {
    const target = virtualTarget(store);
    if (!virtualPresent(store) || !target) return;
    const gen = ++generation.current;
    const current = () => gen === generation.current;
    const fail = (text: string) => {
      if (!current()) return;
      setMessage(text);
      setCheckState('fail');
      announce(`The check failed. ${text}`);
    };
    setMessage('');
    setLevel(null);
    setCheck(0);
    setCheckState('starting');
    announce('Turning on Vellumix and listening on Vellumix Microphone.');

    if (store.state.app.value?.settings.outputDevice !== target.id) {
      store.patchSettings((s) => void (s.outputDevice = target.id));
    }
    await store.flushSettings();
    if (!current()) return;

    const errorMark = Math.max(0, ...store.state.errors.value.map((e) => e.id + 1));
    if (store.isActive.value && store.state.app.value?.restartRequired) {
      await store.stop();
      if (!current()) return;
      if (store.isActive.value) return fail(takeNewError(store, errorMark) ?? 'Could not restart processing.');
    }
    if (!store.isActive.value) {
      await store.start();
      if (!current()) return;
      const failed = takeNewError(store, errorMark);
      if (failed !== null || engineOf(store) === 'failed') return fail(failed ?? 'Could not start processing.');
    }

    const began = Date.now();
    for (;;) {
      if (!current()) return;
      if (engineOf(store) === 'running' || governorWaiting(store)) break;
      if (engineOf(store) === 'failed' || store.state.processing.value?.phase === 'problem' || Date.now() - began > START_LIMIT_MS) {
        return fail(store.state.app.value?.failure ?? store.state.processing.value?.problem ?? 'Processing did not start.');
      }
      await sleep(POLL_MS);
    }

    setCheckState('listening');
    announce('Say something. Checking that other apps can hear you.');
    for (let n = 1; n <= CHECKS; n++) {
      if (!current()) return;
      setCheck(n);
      const waiting = governorWaiting(store);
      const r = await store.setup.verify(n === 1 && waiting ? 2000 : 1500);
      if (!current()) return;
      if (!r.ok) return fail(r.error);
      setLevel(r.value.peakDb);
      if (r.value.heard) {
        setCheckState('ok');
        announce('Other apps can hear you.');
        return;
      }
      if (n === 1 && waiting && engineOf(store) !== 'running') {
        const woke = Date.now();
        while (engineOf(store) !== 'running' && Date.now() - woke < WAKE_LIMIT_MS) {
          await sleep(POLL_MS);
          if (!current()) return;
        }
      }
    }
    fail(NO_VOICE);
  };

  useEffect(() => {
    void (async () => {
      await Promise.all([store.refreshDevices(), store.refreshVirtualMic()]);
      if (virtualPresent(store)) void run();
    })();
    return () => void (generation.current += 1);
  }, []);

  // The create button is disabled while its question is open: it takes the
  // focus back once the question has gone.
  const wasConfirming = useRef(false);
  useEffect(() => {
    if (wasConfirming.current && !confirming) createButton.current?.focus();
    wasConfirming.current = confirming;
  }, [confirming]);

  const wasPresent = useRef(present);
  useEffect(() => {
    if (present && !wasPresent.current && stateRef.current === 'idle') void run();
    wasPresent.current = present;
  }, [present]);

  const checkAgain = async () => {
    setRefreshing(true);
    await Promise.all([store.refreshDevices(), store.refreshVirtualMic()]);
    setRefreshing(false);
    announce(virtualPresent(store) ? 'Vellumix Microphone found.' : 'Vellumix Microphone not found.');
  };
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
