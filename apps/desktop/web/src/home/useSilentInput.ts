// Notices a running, unmuted microphone that has delivered nothing above
// -85 dB for ten seconds.
import { effect } from '@preact/signals';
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
  // only when the answer changes. A plain effect runs as the record is
  // taken; a component's signal effect would wait for the next frame and so
  // ask the web view for one frame per record.
  useEffect(
    () =>
      effect(() => {
        const peak = store.live('inputPeakDb').value;
        if (peak !== undefined && peak > HEARD_DB) {
          since.current = Date.now();
          setSilent(false);
        }
      }),
    [],
  );

  useEffect(() => {
    const t = setInterval(() => {
      if (watching && Date.now() - since.current >= SILENT_AFTER_MS) setSilent(true);
    }, 1000);
    return () => clearInterval(t);
  }, [watching]);

  return silent;
}
