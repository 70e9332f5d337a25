// The live status as it reaches the page many times a second: merged field by
// field so that unchanged fields keep their identity, held back while the
// window is hidden unless something important changed, and copied into the
// application state where the two overlap.
import { batch, computed, type ReadonlySignal } from '@preact/signals';
import type * as T from '../api/types';
import type { Messages } from './messages';
import type { MicLevel } from './micLevel';
import type { RoomActions } from './roomActions';
import type { StoreSignals } from './storeSignals';
import { clone, json } from './values';

export class StatusIntake {
  private pendingStatus: T.StatusEvent | null = null;
  private readonly liveFields = new Map<keyof T.StatusEvent, ReadonlySignal<unknown>>();
  private statusJson = new Map<string, string>();

  constructor(
    private readonly state: StoreSignals,
    private readonly messages: Messages,
    private readonly micLevel: MicLevel,
    private readonly rooms: RoomActions,
  ) {}

  readonly onVisibility = () => {
    if (!this.hidden() && this.pendingStatus) {
      const pending = this.pendingStatus;
      this.pendingStatus = null;
      this.handleStatus(pending);
    }
  };

  private hidden(): boolean {
    return typeof document !== 'undefined' && document.visibilityState === 'hidden';
  }

  // One field of the live status. The record changes many times a second;
  // this signal tells its readers only when its own field does (an unchanged
  // object field keeps its identity through mergeStatus).
  live<K extends keyof T.StatusEvent>(key: K): ReadonlySignal<T.StatusEvent[K] | undefined> {
    let field = this.liveFields.get(key);
    if (!field) {
      field = computed(() => this.state.status.value?.[key]);
      this.liveFields.set(key, field);
    }
    return field as ReadonlySignal<T.StatusEvent[K] | undefined>;
  }

  private importantChange(next: T.StatusEvent): boolean {
    const s = this.state.status.value;
    if (!s) return true;
    return (
      s.state !== next.state ||
      s.failure !== next.failure ||
      s.masterMuted !== next.masterMuted ||
      (s.recording === null) !== (next.recording === null) ||
      (s.recovery === null) !== (next.recovery === null) ||
      (s.room === null) !== (next.room === null)
    );
  }

  onStatusEvent(event: T.StatusEvent): void {
    if (this.hidden() && !this.importantChange(event)) {
      this.pendingStatus = event;
      return;
    }
    this.pendingStatus = null;
    this.handleStatus(event);
  }

  private handleStatus(event: T.StatusEvent): void {
    batch(() => {
      this.mergeStatus(event);
      this.micLevel.take(event);
      if (event.callAppProblem !== undefined)
        this.setCallAppProblem(event.state === 'running' ? event.callAppProblem : 'none');
      this.rooms.takeRoomStatus(event.room ?? null);
      this.copyStatusIntoApp(event);
    });
  }

  private mergeStatus(event: T.StatusEvent): void {
    const current = this.state.status.value;
    if (!current) {
      this.statusJson.clear();
      this.state.status.value = clone(event);
      return;
    }
    let next: T.StatusEvent | null = null;
    for (const key of Object.keys(event) as (keyof T.StatusEvent)[]) {
      const value = event[key];
      let changed: boolean;
      if (value !== null && typeof value === 'object') {
        const text = json(value);
        const before = this.statusJson.get(key) ?? json(current[key]);
        changed = text !== before;
        this.statusJson.set(key, text);
      } else {
        changed = value !== current[key];
        this.statusJson.delete(key);
      }
      if (changed) {
        next ??= { ...current };
        (next as unknown as Record<string, unknown>)[key] = value;
      }
    }
    if (next) this.state.status.value = next;
  }

  private copyStatusIntoApp(event: T.StatusEvent): void {
    const app = this.state.app.value;
    if (!app) return;
    const next = { ...app };
    let changed = false;
    if (app.engine !== event.state) (next.engine = event.state), (changed = true);
    if (app.failure !== event.failure) (next.failure = event.failure), (changed = true);
    if (app.masterMuted !== event.masterMuted) (next.masterMuted = event.masterMuted), (changed = true);
    if (json(app.recording) !== json(event.recording)) (next.recording = event.recording), (changed = true);
    if ((event.state === 'stopped' || event.state === 'failed') && app.restartRequired)
      (next.restartRequired = false), (changed = true);
    if (changed) this.state.app.value = next;
  }

  setCallAppProblem(problem: T.CallAppProblem): void {
    const before = this.state.callAppProblem.value;
    this.state.callAppProblem.value = problem;
    if (problem !== 'none' && problem !== before)
      this.messages.announce('Your call app can’t hear you. Use Fix it on the Home page.');
  }
}
