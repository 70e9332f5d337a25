// The simulated native side's plumbing: commands answer after a delay (or with
// the failure a test forced on them) and are logged with their arguments;
// events reach their listeners as copies, as they would across the bridge.
import type * as T from '../../api/types';
import type { Subscribe, Unlisten } from '../backend';

export interface EventMap {
  'engine-status': T.StatusEvent;
  'mic-level-warning': T.MicLevelWarning;
  'call-app-problem': T.CallAppProblem;
  'devices-changed': void;
  'engine-stopped': T.SessionSummary;
  'app-state': T.AppState;
  'app-prefs': T.AppPrefsState;
  'processing-state': T.ProcessingState;
  'setup-level': T.LevelEvent;
  'setup-record': T.RecordEvent;
  'setup-playback': T.PlaybackEvent;
  'setup-open': void;
}
export type EventName = keyof EventMap;

export interface RequestLog {
  command: string;
  args: Record<string, unknown>;
}

export const clone = <V>(v: V): V => structuredClone(v);

export class CommandBus {
  readonly log: RequestLog[] = [];
  readonly failures = new Map<string, string>();
  private readonly listeners = new Map<EventName, Set<(value: never) => void>>();

  constructor(private readonly delayMs: () => number) {}

  reply<V>(command: string, args: Record<string, unknown>, work: () => V): Promise<V> {
    this.log.push({ command, args: clone(args) });
    return new Promise<V>((resolve, reject) => {
      setTimeout(() => {
        const forced = this.failures.get(command);
        if (forced !== undefined) {
          reject(forced);
          return;
        }
        try {
          resolve(work());
        } catch (e) {
          reject(typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));
        }
      }, this.delayMs());
    });
  }

  emit<K extends EventName>(event: K, value: EventMap[K]): void {
    for (const cb of [...(this.listeners.get(event) ?? [])]) (cb as (v: EventMap[K]) => void)(clone(value));
  }

  subscribe<K extends EventName>(event: K): Subscribe<EventMap[K]> {
    return (callback) => {
      let set = this.listeners.get(event);
      if (!set) this.listeners.set(event, (set = new Set()));
      set.add(callback as (value: never) => void);
      const unlisten: Unlisten = () => set.delete(callback as (value: never) => void);
      return Promise.resolve(unlisten);
    };
  }

  requests(command: string): Record<string, unknown>[] {
    return this.log.filter((r) => r.command === command).map((r) => r.args);
  }
}
