// The voice-level reading that the Home page and the popover draw. The live
// status changes many times a second; these signals change only when what is
// drawn does, so their readers re-render only then.
import { type ReadonlySignal, useComputed } from '@preact/signals';
import { useStore } from '../store/context';
import { type LevelName, voiceLevelPosition } from './voiceLevel';

export interface VoiceLevelReading {
  // The marker's place from 0 to 100, or null without a reading. A quarter
  // of a per cent is about two pixels: smaller moves are not drawn.
  position: ReadonlySignal<number | null>;
  level: ReadonlySignal<LevelName | null>;
  measuring: ReadonlySignal<boolean>;
}

export function useVoiceLevelReading(): VoiceLevelReading {
  const store = useStore();
  const measured = useComputed(() => voiceLevelPosition(store.state.status.value, store.isRunning.value, store.micLevel.value));
  const position = useComputed(() => {
    const at = measured.value?.position;
    return at === undefined ? null : Math.round(at * 4) / 4;
  });
  const level = useComputed(() => measured.value?.level ?? null);
  const measuring = useComputed(() => measured.value !== null);
  return { position, level, measuring };
}
