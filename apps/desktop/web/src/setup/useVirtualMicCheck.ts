// The virtual microphone step's check: point the output at the device that
// feeds the virtual microphone, start (or restart) processing, then listen on
// the virtual microphone up to six times until other apps would hear the
// voice. It runs by itself when the step opens with the device present, or
// when the device appears; a newer run or leaving the step drops an older one.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { DeviceInfo, EngineState } from '../api/types';
import type { AppStore } from '../store/AppStore';
import { hasOwnOutput, isOwnOutput } from '../vocab/devices';

export type CheckState = 'idle' | 'starting' | 'listening' | 'ok' | 'fail';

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

export function virtualPresent(store: AppStore): boolean {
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

export interface VirtualMicCheck {
  state: CheckState;
  message: string;
  // The last check's reading.
  level: number | null;
  // What the meter shows once the check passed: the live output while processing runs.
  liveLevel: number | null;
  check: number;
  present: boolean;
  refreshing: boolean;
  run: () => Promise<void>;
  checkAgain: () => Promise<void>;
}

export function useVirtualMicCheck(store: AppStore, announce: (text: string) => void): VirtualMicCheck {
  const [state, setState] = useState<CheckState>('idle');
  const [message, setMessage] = useState('');
  const [level, setLevel] = useState<number | null>(null);
  const [check, setCheck] = useState(0);
  const [refreshing, setRefreshing] = useState(false);
  const generation = useRef(0);
  const stateRef = useRef<CheckState>('idle');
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

  return { state, message, level, liveLevel, check, present, refreshing, run, checkAgain };
}
