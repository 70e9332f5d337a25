// Notices a running, unmuted microphone that has delivered nothing above
// -85 dB for ten seconds.
import { useSignalEffect } from '@preact/signals';
import { useEffect, useRef, useState } from 'preact/hooks';
import { useStore } from '../store/context';

const SILENT_AFTER_MS = 10_000;
const HEARD_DB = -85;

export function useSilentInput(): boolean {
  const store = useStore();
  const watching = store.isRunning.value && !(store.state.app.value?.masterMuted ?? false) && !store.recovering.value;
  const since = useRef(Date.now());
  const [silent, setSilent] = useState(false);

  useEffect(() => {
    since.current = Date.now();
    if (!watching) setSilent(false);
  }, [watching]);

  // Every record is looked at, but outside rendering: the host re-renders
  // only when the answer changes.
  useSignalEffect(() => {
    const status = store.state.status.value;
    if (status && status.inputPeakDb > HEARD_DB) {
      since.current = Date.now();
      setSilent(false);
    }
  });

  useEffect(() => {
    const t = setInterval(() => {
      if (watching && Date.now() - since.current >= SILENT_AFTER_MS) setSilent(true);
    }, 1000);
    return () => clearInterval(t);
  }, [watching]);

  return silent;
}
