// The page's end-to-end check inside the real application, loaded only when
// the shell runs in self-test mode. It never throws: every failure becomes the
// report's error.
import type { SelfTestReport } from '../api/types';
import type { Backend } from '../bridge/backend';
import { errorText } from '../bridge/errorText';
import type { AppStore } from '../store/AppStore';

async function waitFor(check: () => boolean, ms: number): Promise<boolean> {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    if (check()) return true;
    await new Promise((r) => setTimeout(r, 50));
  }
  return check();
}

export async function runSelfTest(store: AppStore, backend: Backend, violations: readonly string[]): Promise<SelfTestReport> {
  const steps: string[] = [];
  try {
    if (!(await waitFor(() => store.state.ready.value, 10000))) throw 'the store did not become ready';
    steps.push('store ready');
    const version = await backend.getAppVersion();
    steps.push(`version ${version}`);
    let evalRefused = false;
    try {
      // The policy must refuse evaluating strings as code.
      new Function('return 1')();
    } catch {
      evalRefused = true;
    }
    if (!evalRefused) throw 'evaluating a string as code was not refused';
    steps.push('eval refused');
    if (violations.length > 0) throw `policy violations: ${violations.join('; ')}`;
    steps.push('no policy violations');
    if (!document.querySelector('[data-testid="page-home"]')) throw 'the Home page is not shown';
    steps.push('home page shown');
    return { ok: true, steps, error: null };
  } catch (e) {
    return { ok: false, steps, error: errorText(e) };
  }
}
