// The running recording and its elapsed time as "mm:ss", refreshed every
// 250 ms while a recording runs.
import type { RecordingState } from '../api/types';
import { useStore } from '../store/context';
import { formatDuration } from '../vocab/format';
import { useNow } from '../widgets/useNow';

export interface RecordingClock {
  recording: RecordingState | null;
  elapsed: string;
}

export function useRecordingClock(): RecordingClock {
  const recording = useStore().state.app.value?.recording ?? null;
  const now = useNow(250, recording !== null);
  return { recording, elapsed: recording ? formatDuration((now - recording.startedAtMs) / 1000) : '00:00' };
}
