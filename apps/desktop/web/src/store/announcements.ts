// Says changes that happen without a click: the engine's state, a recording
// that started, a device being reconnected and the microphone level warning.
import { effect, type ReadonlySignal } from '@preact/signals';
import type * as T from '../api/types';
import { friendlyDeviceName } from '../vocab/devices';
import { MIC_LEVEL_TEXT } from '../vocab/texts';
import type { StoreSignals } from './storeSignals';

const ENGINE_TEXT: Record<T.EngineState, string> = {
  running: 'Engine running',
  starting: 'Engine starting',
  failed: 'Engine failed',
  stopped: 'Engine stopped',
};

// Answers the disposers of its watchers.
export function watchAnnouncements(
  state: StoreSignals,
  micLevel: ReadonlySignal<'quiet' | 'loud' | null>,
  announce: (text: string) => void,
): (() => void)[] {
  let engine: T.EngineState | null = null;
  let recording = false;
  let recoveryKey: string | null = null;
  let level: 'quiet' | 'loud' | null = null;
  return [
    effect(() => {
      const app = state.app.value;
      const next = app?.engine ?? null;
      if (engine !== null && next !== null && next !== engine) announce(ENGINE_TEXT[next]);
      engine = next;
      const rec = (app?.recording ?? null) !== null;
      if (rec && !recording) announce('Recording started');
      recording = rec;
    }),
    effect(() => {
      const r = state.status.value?.recovery ?? null;
      const key = r ? `${r.device}\n${r.fallbackUsed}` : null;
      if (key !== recoveryKey) {
        if (r) {
          const device = friendlyDeviceName(r.device);
          announce(r.fallbackUsed ? `Reconnecting to ${device}, using the system default device` : `Reconnecting to ${device}`);
        } else if (recoveryKey !== null) {
          announce('Audio device reconnected');
        }
        recoveryKey = key;
      }
    }),
    effect(() => {
      const next = micLevel.value;
      if (next !== null && next !== level) announce(MIC_LEVEL_TEXT[next]);
      level = next;
    }),
  ];
}
