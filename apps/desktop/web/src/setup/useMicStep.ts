// The microphone step's workflow: pick the microphone (the one in the settings,
// else the system default), keep the settings on the chosen one, run the
// level meter on it while the step is open, and follow the readings until the
// voice is heard or the troubleshooting tips are due.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { AppStore } from '../store/AppStore';
import { realInputs } from '../vocab/devices';
import { addReading, freshProgress, troubleShown, type MicProgress } from './micReadings';

const CLOCK_MS = 500;

export interface MicStep {
  // The chosen input's id; '' is the system default.
  choice: string;
  // Why the meter did not start, if it did not.
  error: string | null;
  progress: MicProgress;
  trouble: boolean;
  choose: (id: string) => Promise<void>;
  refresh: () => Promise<void>;
  retry: () => Promise<void>;
}

export function useMicStep(store: AppStore, announce: (text: string) => void): MicStep {
  const setup = store.setup;
  const [choice, setChoice] = useState<string>('');
  const [error, setError] = useState<string | null>(null);
  const [progress, setProgress] = useState<MicProgress>(() => freshProgress(Date.now()));
  const [now, setNow] = useState(Date.now());
  const progressRef = useRef(progress);
  const troubleAnnounced = useRef(false);
  const level = setup.state.value.level;

  const defaultChoice = (): string => {
    const list = realInputs(store.state.devices.value?.inputs ?? []);
    const wanted = store.state.app.value?.settings.inputDevice ?? null;
    if (wanted !== null && list.some((d) => d.id === wanted)) return wanted;
    return (list.find((d) => d.isDefault) ?? list[0])?.id ?? '';
  };

  const startMeter = async (id: string) => {
    const fresh = freshProgress(Date.now());
    progressRef.current = fresh;
    setProgress(fresh);
    setError(null);
    troubleAnnounced.current = false;
    const r = await setup.startMeter(id === '' ? null : id);
    if (!r.ok) setError(r.error);
  };

  const choose = async (id: string) => {
    setChoice(id);
    store.patchSettings((s) => void (s.inputDevice = id === '' ? null : id));
    await store.flushSettings();
    await startMeter(id);
  };

  useEffect(
    () =>
      setup.onReading((reading) => {
        const { next, justHeard } = addReading(progressRef.current, { t: reading.at, peakDb: reading.peakDb, speech: reading.speech });
        progressRef.current = next;
        setProgress(next);
        if (justHeard) announce('We can hear you.');
      }),
    [],
  );

  useEffect(() => {
    const clock = setInterval(() => setNow(Date.now()), CLOCK_MS);
    void setup.refreshPermission();
    const id = defaultChoice();
    setChoice(id);
    void (async () => {
      if (id !== '' && id !== (store.state.app.value?.settings.inputDevice ?? null)) {
        store.patchSettings((s) => void (s.inputDevice = id));
        await store.flushSettings();
      }
      await startMeter(id);
    })();
    return () => {
      clearInterval(clock);
      void setup.stopMeter();
    };
  }, []);

  const trouble = troubleShown(progress, Math.max(now, level?.at ?? 0));
  useEffect(() => {
    if (trouble && !troubleAnnounced.current) {
      troubleAnnounced.current = true;
      announce('No sound for 5 seconds. Troubleshooting tips are below the meter.');
    }
  }, [trouble]);

  const refresh = async () => {
    await store.refreshDevices();
    const list = realInputs(store.state.devices.value?.inputs ?? []);
    if (choice === '' || !list.some((d) => d.id === choice)) await choose(defaultChoice());
    else await startMeter(choice);
  };

  return { choice, error, progress, trouble, choose, refresh, retry: () => startMeter(choice) };
}
