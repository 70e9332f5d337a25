// The microphone level warning: the native side's once one has come, else the
// page's own tracker over the live status. It counts only while the voice
// really goes out (running, not muted, not recovering, not asleep).
import { computed, effect, signal, type ReadonlySignal } from '@preact/signals';
import type * as T from '../api/types';
import { freshTracker, trackMicLevel, type MicTracker } from '../vocab/levels';
import type { StoreSignals } from './storeSignals';

export class MicLevel {
  private readonly warning = signal<T.MicLevelWarning>('none');
  private native = false;
  private tracker: MicTracker = freshTracker();

  readonly trackingAllowed: ReadonlySignal<boolean>;
  readonly level: ReadonlySignal<'quiet' | 'loud' | null>;

  constructor(
    private readonly state: StoreSignals,
    isRunning: ReadonlySignal<boolean>,
    private readonly now: () => number,
  ) {
    this.trackingAllowed = computed(() => {
      const status = state.status.value;
      const phase = state.processing.value?.phase;
      return (
        status !== null &&
        isRunning.value &&
        status.recovery === null &&
        !status.masterMuted &&
        !(state.app.value?.masterMuted ?? false) &&
        (phase === undefined || phase === 'inCall' || phase === 'on')
      );
    });
    this.level = computed(() => {
      const w = this.warning.value;
      return this.trackingAllowed.value && w !== 'none' ? w : null;
    });
  }

  // Forgets what was heard whenever tracking stops; answers the disposer.
  watch(): () => void {
    let allowed = false;
    return effect(() => {
      const ok = this.trackingAllowed.value;
      if (allowed && !ok) {
        this.tracker = freshTracker();
        this.warning.value = 'none';
      }
      allowed = ok;
    });
  }

  setNative(warning: T.MicLevelWarning): void {
    this.native = true;
    this.warning.value = warning;
  }

  // One live status: its own warning if it carries one, else a reading for the tracker.
  take(event: T.StatusEvent): void {
    if (event.micLevelWarning !== undefined) {
      this.setNative(event.micLevelWarning);
    } else if (!this.native && this.trackingAllowed.value) {
      this.tracker = trackMicLevel(this.tracker, {
        t: this.now(),
        peakDb: event.inputPeakDb,
        speech: event.speechActive,
      });
      this.warning.value = this.tracker.warning ?? 'none';
    }
  }
}
