// Whether the setup guide's check of the virtual microphone listened while the
// engine ran. The check turns processing on by itself, so the last session's
// figures may belong to a run the person never started; the diagnostics say so.
import { effect, type ReadonlySignal } from '@preact/signals';
import type * as T from '../api/types';
import type { StoreSignals } from './storeSignals';

const active = (engine: T.EngineState) => engine === 'running' || engine === 'starting';

export class CheckedSessions {
  private checked = false;

  constructor(
    private readonly state: StoreSignals,
    private readonly engine: ReadonlySignal<T.EngineState>,
  ) {}

  // A check answered. It counts for the session that runs now: a check made
  // while nothing ran belongs to no session.
  noteCheck = (): void => {
    if (active(this.engine.value)) this.checked = true;
  };

  // Clears the mark when a new session begins and hands it to each summary
  // that arrives (the stop's answer and the stop event bring the same one);
  // answers the disposers.
  watch(): (() => void)[] {
    let was = false;
    return [
      effect(() => {
        const now = active(this.engine.value);
        if (now && !was) this.checked = false;
        was = now;
      }),
      effect(() => {
        if (this.state.lastSession.value) this.state.lastSessionSetupCheck.value = this.checked;
      }),
    ];
  }
}
