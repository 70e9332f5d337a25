// The self-test's small vocabulary: a failed check, polling waits with their
// time limits, and listeners that collect native events until they are ended.
import type { Subscribe, Unlisten } from '../bridge/backend';
import type { AppStore } from '../store/AppStore';
import type { SetupResult } from '../store/setupState';

// A check that did not hold; its message becomes the report's error.
export class CheckFailed extends Error {}

export function fail(message: string): never {
  throw new CheckFailed(message);
}

export function check(condition: unknown, message: string): asserts condition {
  if (!condition) fail(message);
}

export const POLL_MS = 25;
export const WAIT_LIMIT_MS = 10_000;

export const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

// Polls `condition` every 25 ms until it holds; fails with "Timed out waiting
// for {what}" after the limit.
export async function waitFor(
  what: string,
  condition: () => boolean | Promise<boolean>,
  limitMs = WAIT_LIMIT_MS,
): Promise<void> {
  const until = Date.now() + limitMs;
  for (;;) {
    if (await condition()) return;
    if (Date.now() >= until) fail(`Timed out waiting for ${what}`);
    await sleep(POLL_MS);
  }
}

// The value of a set-up operation, or its error text as the failed check.
export function value<V>(result: SetupResult<V>): V {
  if (!result.ok) fail(result.error);
  return result.value;
}

// Empties the store's error list (which drops repeated messages) and answers
// a reader of the errors that arrive after, joined by "; ".
export function freshErrors(store: AppStore): () => string {
  store.clearErrors();
  return () => store.state.errors.value.map((e) => e.message).join('; ');
}

// Event listeners opened by one part of the test, ended together.
export class Listeners {
  private readonly ends: Unlisten[] = [];

  // Subscribes and answers the list that fills with every event (or the
  // events that `keep` accepts).
  async collect<V>(subscribe: Subscribe<V>, keep: (value: V) => boolean = () => true): Promise<V[]> {
    const seen: V[] = [];
    this.ends.push(await subscribe((v) => void (keep(v) && seen.push(v))));
    return seen;
  }

  endAll(): void {
    for (const end of this.ends.splice(0)) {
      try {
        end();
      } catch {
        // An ended listener has nothing left to give.
      }
    }
  }
}
