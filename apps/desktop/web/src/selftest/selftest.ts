// The page's end-to-end check of the running application, loaded only in the
// self-test mode: it drives the commands, events, store, setup services,
// preferences and policy against simulated devices and answers one report.
// It never throws: the first failed check ends the run and becomes the error.
import type * as T from '../api/types';
import type { Backend } from '../bridge/backend';
import { errorText } from '../bridge/errorText';
import type { AppStore } from '../store/AppStore';
import { ROOM_AVAILABLE } from '../vocab/limits';
import { check, CheckFailed, fail, freshErrors, Listeners, sleep, waitFor } from './checks';
import { roomStep, type RoomCodeCheck } from './roomStep';
import { setupStep } from './setupStep';

export interface SelfTestOptions {
  // The page's policy-violation lines since it loaded.
  violations?: readonly string[];
  // Where the Home page's Start button is looked for.
  root?: Pick<Document, 'querySelector'>;
  // Evaluates a string as code; the policy must refuse it.
  evaluate?: () => unknown;
  roomAvailable?: boolean;
  roomCodeCheck?: RoomCodeCheck;
}

const SIMULATED_INPUT = 'simulated-input';
const SIMULATED_OUTPUT = 'simulated-output';
const PRESET = 'selftest';
const RECORD_MS = 1000;
const AFTER_STOP_MS = 300;

const evaluateString = () => new Function('return 1')();

export async function runSelfTest(
  store: AppStore,
  backend: Backend,
  options: SelfTestOptions = {},
): Promise<T.SelfTestReport> {
  const steps: string[] = [];
  const listeners = new Listeners();
  try {
    await runSteps(store, backend, options, listeners, steps);
    return { ok: true, steps, error: null };
  } catch (e) {
    return { ok: false, steps, error: e instanceof CheckFailed ? e.message : errorText(e) };
  } finally {
    listeners.endAll();
  }
}

async function runSteps(
  store: AppStore,
  backend: Backend,
  options: SelfTestOptions,
  listeners: Listeners,
  steps: string[],
): Promise<void> {
  const running = await listeners.collect(backend.onStatus, (s) => s.state === 'running');
  const stopped = await listeners.collect(backend.onStopped);
  await Promise.all([store.refreshAppState(), store.refreshDevices()]);

  const app = store.state.app.value;
  check(app, 'get_app_state returned nothing');
  check(app.simulated === true, 'the backend is not simulated; refusing to run the self-test on real devices');
  const { inputs, outputs } = store.state.devices.value;
  const inputIds = inputs.map((d) => d.id);
  const outputIds = outputs.map((d) => d.id);
  check(inputIds.includes(SIMULATED_INPUT), `simulated input missing from ${JSON.stringify(inputIds)}`);
  check(outputIds.includes(SIMULATED_OUTPUT), `simulated output missing from ${JSON.stringify(outputIds)}`);
  steps.push(`get_app_state and list_devices: ${inputs.length} inputs, ${outputs.length} outputs`);

  await store.refreshVirtualMic();
  const mic = store.state.virtualMic.value;
  check(mic, 'get_virtual_mic_status returned nothing');
  check(mic.simulated === true && !mic.canRunSetup, 'virtual mic setup must be off while the devices are simulated');
  check(mic.steps.length > 0, 'the virtual mic status has no setup steps');
  steps.push(`get_virtual_mic_status: ${mic.platform}, ${mic.installed ? 'found' : 'not found'}`);

  store.patchSettings((s) => void (s.outputDevice = SIMULATED_OUTPUT));
  await store.flushSettings();
  check(store.settings.value?.outputDevice === SIMULATED_OUTPUT, 'the output device was not stored');
  steps.push('select the simulated output');

  store.patchSettings((s) => {
    s.mode = 'voiceStudio';
    s.layers = [{ source: { kind: 'noise', color: 'pink' }, volumeDb: -30, muted: false }];
  });
  await store.flushSettings();
  const stored = store.settings.value;
  check(stored?.mode === 'voiceStudio', `mode is ${stored?.mode}`);
  const [layer] = stored.layers;
  check(
    stored.layers.length === 1 && layer?.source.kind === 'noise' && layer.source.color === 'pink',
    'the pink layer was not stored',
  );
  steps.push('update_settings: voiceStudio with one pink layer');

  const startErrors = freshErrors(store);
  await store.start();
  if (startErrors()) fail(`start_engine failed: ${startErrors()}`);
  steps.push('start_engine');
  await waitFor('a running engine-status event', () => running.length > 0);
  await waitFor(
    'changing meter values',
    () =>
      new Set(running.map((s) => `${s.inputPeakDb}/${s.outputPeakDb}`)).size >= 2 &&
      running.some((s) => s.inputPeakDb > -100),
  );
  const first = running[0]!;
  check(
    'recoveries' in first && 'recovery' in first && 'realtimePriority' in first,
    'engine-status lacks recovery or real-time priority fields',
  );
  check(first.recovery === null && first.recoveries === 0, 'a fresh simulated engine should not be recovering');
  steps.push(`engine-status running, ${running.length} events with changing meters`);

  for (const muted of [true, false]) {
    const from = running.length;
    await store.setMasterMuted(muted);
    check(store.state.app.value?.masterMuted === muted, muted ? 'mute did not stick' : 'unmute did not stick');
    await waitFor(muted ? 'a muted status event' : 'an unmuted status event', () =>
      running.slice(from).some((s) => s.masterMuted === muted),
    );
  }
  steps.push('master mute on and off');

  await store.startRecording('both');
  check(store.state.app.value?.recording, 'start_recording gave no recording state');
  await sleep(RECORD_MS);
  await store.stopRecording();
  const take = store.state.lastRecording.value;
  const paths = take?.paths ?? null;
  check(take && paths?.length === 2, `expected 2 recording paths, got ${JSON.stringify(paths)}`);
  check(take.error === null, `recording error: ${take.error}`);
  steps.push(`start_recording and stop_recording: ${paths.length} files, ${take.durationSec.toFixed(2)} s`);

  const presets = () => store.state.app.value?.presets ?? [];
  check(await store.savePreset(PRESET), 'save_preset failed');
  check(presets().includes(PRESET), 'the preset is not listed');
  check(await store.deletePreset(PRESET), 'delete_preset failed');
  check(!presets().includes(PRESET), 'the preset is still listed');
  steps.push('save_preset, list, delete_preset');

  steps.push(await loginItemStep(backend));

  await restoring(
    async () => {
      const off = await backend.setAppPrefs({ autoStartEngine: false, startHidden: false });
      check(!off.autoStartEngine && !off.startHidden, 'set_app_prefs did not save the launch preferences');
    },
    async () => void (await backend.setAppPrefs({ autoStartEngine: true, startHidden: true })),
  );
  steps.push('app prefs: automatic start and start hidden save and restore');

  await backend.hidePopover();
  steps.push('the popover window answers hide_popover');

  const stopErrors = freshErrors(store);
  await store.stop();
  check(!stopErrors(), 'stop_engine failed');
  await waitFor('engine-stopped', () => stopped.length > 0);
  await sleep(AFTER_STOP_MS);
  check(stopped.length === 1, `expected one engine-stopped event, got ${stopped.length}`);
  check(store.engine.value === 'stopped', `engine is ${store.engine.value}`);
  steps.push('stop_engine and a single engine-stopped event');

  const codeCheck = options.roomCodeCheck ?? (() => Promise.reject('selftest_room_code_check is not reachable'));
  steps.push(await roomStep(store, backend, options.roomAvailable ?? ROOM_AVAILABLE, codeCheck));

  steps.push(await setupStep(store, backend));

  let refused = false;
  try {
    (options.evaluate ?? evaluateString)();
  } catch {
    refused = true;
  }
  // Read in the same turn: the violation that the refusal itself raises is
  // delivered later and is not counted.
  const violations = [...(options.violations ?? [])];
  check(refused, 'eval is allowed: no Content-Security-Policy is being enforced');
  check(violations.length === 0, `CSP violations since startup: ${violations.join('; ')}`);
  steps.push('csp enforced (eval blocked) with no violations since startup');

  const button = (options.root ?? document).querySelector('[data-testid="start-stop"]');
  check(button, 'the Start button is not in the DOM');
  const label = button.textContent ?? '';
  check(label.toLowerCase().includes('start'), `the button says "${label}"`);
  steps.push('the main UI is rendered (Start button present)');
}

// Toggles the login item and puts it back, where this desktop has one.
async function loginItemStep(backend: Backend): Promise<string> {
  const prefs = await backend.getAppPrefs();
  check(typeof prefs.openAtLogin === 'boolean', 'get_app_prefs gave no open-at-login state');
  check(prefs.autoStartEngine && prefs.startHidden, 'the launch preferences do not default to on');
  check(prefs.note === null || prefs.note === undefined, `the engine start note is set in the self-test: ${prefs.note}`);
  if (!prefs.openAtLoginSupported) return 'app prefs: the login item is not supported here (skipped)';
  const was = prefs.openAtLogin;
  await restoring(
    async () => {
      const toggled = await backend.setAppPrefs({ openAtLogin: !was });
      check(toggled.openAtLogin === !was, 'set_app_prefs did not toggle the login item');
      check((await backend.getAppPrefs()).openAtLogin === !was, 'the login item state did not stick');
    },
    async () => {
      const back = await backend.setAppPrefs({ openAtLogin: was });
      check(back.openAtLogin === was, 'the login item was not restored');
    },
  );
  return `app prefs: open at login toggled the plugin and was restored (was ${was ? 'on' : 'off'})`;
}

// Runs `work`, then `restore` whatever happened; the first failure counts.
async function restoring(work: () => Promise<void>, restore: () => Promise<void>): Promise<void> {
  let failure: { reason: unknown } | null = null;
  try {
    await work();
  } catch (reason) {
    failure = { reason };
  }
  try {
    await restore();
  } catch (reason) {
    failure ??= { reason };
  }
  if (failure) throw failure.reason;
}
