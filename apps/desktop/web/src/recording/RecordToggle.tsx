// The one button that starts a recording of the chosen tracks or stops the
// running one; it waits while processing is off or a recording action runs.
import { useStore } from '../store/context';
import { AppIcon } from '../widgets/icons';

export function RecordToggle({ testId, idleClass = '' }: { testId: string; idleClass?: string }) {
  const store = useStore();
  const recording = store.state.app.value?.recording ?? null;
  const running = store.isRunning.value;
  return (
    <button
      type="button"
      class={recording ? 'danger' : idleClass}
      data-testid={testId}
      disabled={(!running && !recording) || store.state.busy.value.recording}
      onClick={() => void (recording ? store.stopRecording() : store.startRecording(store.state.recordingTracks.value))}
    >
      <AppIcon name={recording ? 'stop' : 'rec'} />
      {recording ? 'Stop recording' : 'Record'}
    </button>
  );
}
