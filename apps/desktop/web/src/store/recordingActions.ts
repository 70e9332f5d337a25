// Recording takes: start and stop one while the engine runs, announce what a
// finished take left behind, delete and reveal the saved files.
import type * as T from '../api/types';
import { errorText } from '../bridge/errorText';
import type { StoreCore } from './storeCore';

export class RecordingActions {
  constructor(private readonly core: StoreCore) {}

  finishedRecording(rec: T.RecordingSummary): void {
    this.core.state.lastRecording.value = rec;
    const n = rec.paths.length;
    this.core.messages.announce(
      rec.error ? `Recording problem: ${rec.error}` : `Recording saved: ${n} ${n === 1 ? 'file' : 'files'}`,
    );
  }

  startRecording = (tracks: T.Tracks): Promise<void> => {
    const { backend, state, messages } = this.core;
    return messages.withBusy('recording', async () => {
      const rec = await messages.report(() => backend.startRecording(tracks));
      if (!rec) return;
      const app = state.app.value;
      if (app) state.app.value = { ...app, recording: rec };
      state.lastRecording.value = null;
    });
  };

  stopRecording = (): Promise<void> => {
    const { backend, state, messages, sync } = this.core;
    return messages.withBusy('recording', async () => {
      const summary = await messages.report(backend.stopRecording);
      if (!summary) return sync.refreshAppState();
      this.finishedRecording(summary);
      const app = state.app.value;
      if (app) state.app.value = { ...app, recording: null };
      await sync.refreshRecordings();
    });
  };

  deleteRecording = (id: string): Promise<void> => {
    const { backend, state, messages, sync } = this.core;
    return messages.withBusy('deleting', async () => {
      try {
        state.recordings.value = await backend.deleteRecording(id);
        messages.announce('Recording deleted');
      } catch (e) {
        messages.pushError(errorText(e));
        await sync.refreshRecordings();
      }
    });
  };

  revealPath = async (path: string): Promise<void> =>
    void (await this.core.messages.report(() => this.core.backend.revealPath(path)));
}
