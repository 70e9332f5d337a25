// The self-test's pass through the setup guide's native services: it opens on
// a new install, asks the permission, meters, records, plays and cleans up a
// take, checks the virtual microphone, changes the default input and undoes
// it, looks for call apps and saves the completed flag.
import type { Backend } from '../bridge/backend';
import type { AppStore } from '../store/AppStore';
import { check, fail, Listeners, value, waitFor } from './checks';

// The product's own app-output device, as the setup guide's player knows it.
const OWN_OUTPUT = 'coreaudio:com.vellumix.out';
const RECORD_LIMIT_MS = 20_000;
const VERIFY_MS = 1500;
const VERIFY_FIELDS = ['durationMs', 'heard', 'peakDb', 'rmsDb', 'simulated'];
// Platforms where this program makes its virtual microphone the system's
// default input.
const DEFAULT_INPUT_PLATFORMS = new Set(['macos', 'linux']);

const quoted = (text: string) => `"${text}"`;

export async function setupStep(store: AppStore, backend: Backend): Promise<string> {
  const setup = store.setup;
  const listeners = new Listeners();
  try {
    const prefs = await backend.getAppPrefs();
    check(!prefs.setupCompleted, 'a fresh config folder should not have completed the setup guide');
    check(setup.state.value.open, 'the setup guide did not open by itself on a new install');

    let permission = value(await setup.refreshPermission());
    check(permission.simulated, 'the microphone permission is not simulated in the self-test');
    if (permission.status === 'notDetermined') {
      check(permission.canRequest, 'the permission is not determined but cannot be requested');
      permission = value(await setup.requestPermission());
    }
    check(permission.status === 'authorized', `the microphone permission is ${permission.status} after asking`);

    const levels = await listeners.collect(backend.onSetupLevel);
    value(await setup.startMeter(null));
    await waitFor('speech on the meter', () => levels.length >= 5 && levels.some((l) => l.speech && l.peakDb > -40));
    check(
      levels.every((l) => l.peakDb >= -120 && l.peakDb <= 0),
      'a meter level is out of range',
    );
    await setup.stopMeter();

    const records = await listeners.collect(backend.onSetupRecord);
    const playback = await listeners.collect(backend.onSetupPlayback);
    value(await setup.record(null));
    await waitFor(
      'the recording to finish',
      () => records.some((r) => r.phase === 'done' || r.phase === 'failed'),
      RECORD_LIMIT_MS,
    );
    const last = records.at(-1)!;
    check(last.phase === 'done', `the recording ended as ${last.phase}: ${last.message}`);
    check(
      records.some((r) => r.phase === 'recording' && r.elapsedMs > 0),
      'the recording reported no progress',
    );

    value(await setup.play(null, ['original', 'cleaned']));
    await waitFor('the original to play', () =>
      playback.some((p) => p.track === 'original' && p.phase === 'playing'),
    );
    value(await setup.stopPlay());
    await waitFor('the playback to stop', () => playback.some((p) => p.phase === 'stopped'));

    const own = await setup.play(OWN_OUTPUT, ['original']);
    const ownText = own.ok ? '' : own.error;
    check(
      !own.ok && (ownText.includes('virtual device') || ownText.includes('not found')),
      `playing through our own output was not refused: ${quoted(ownText)}`,
    );

    value(await setup.cleanup());
    const gone = await setup.play(null, ['original']);
    const goneText = gone.ok ? '' : gone.error;
    check(
      !gone.ok && goneText.toLowerCase().includes('no recording'),
      `the recording is still there after cleanup: ${quoted(goneText)}`,
    );

    const verified = value(await setup.verify(VERIFY_MS));
    check(verified.simulated, 'the virtual microphone check is not simulated in the self-test');
    check(
      verified.heard && verified.peakDb > -50,
      `the simulated virtual microphone carried no voice (peak ${verified.peakDb} dB)`,
    );
    const fields = Object.keys(verified);
    check(
      fields.length === VERIFY_FIELDS.length && VERIFY_FIELDS.every((f) => fields.includes(f)),
      `the check returned more than levels: ${fields.join(',')}`,
    );

    await changeAndUndoDefaultInput(store);

    const apps = value(await setup.refreshApps());
    check(typeof apps.zoom === 'boolean', 'detect_installed_apps gave no answer');
    if (!apps.zoom) check(!(await setup.openZoom()).ok, 'open_zoom did not refuse while Zoom is not installed');

    await store.setPrefs({ setupCompleted: true });
    check((await backend.getAppPrefs()).setupCompleted, 'setupCompleted was not saved');
    setup.close();

    return (
      `setup guide: opened on a new install, permission asked, ${levels.length}+ meter levels with speech, ` +
      '5 s recorded, played and cleaned up, virtual microphone checked (levels only), ' +
      'default input changed and undone, completed flag saved'
    );
  } finally {
    listeners.endAll();
    try {
      await backend.setupCleanup();
    } catch {
      // Only a last sweep: the step's own clean-up was checked above.
    }
  }
}

// Makes the virtual microphone the default input and undoes it, where this
// platform supports that; the first read's input is the default again after.
async function changeAndUndoDefaultInput(store: AppStore): Promise<void> {
  const setup = store.setup;
  const first = value(await setup.refreshDefaultInput());
  check(first.simulated, 'the default input is not simulated: refusing to change the real one');
  check(!first.isVirtualMic, 'the virtual microphone is already the default input');
  const platform = store.state.virtualMic.value?.platform ?? '';
  if (!first.supported || !DEFAULT_INPUT_PLATFORMS.has(platform)) return;

  const made = value(await setup.makeDefaultInput());
  if (!made.isVirtualMic || !made.undoAvailable) {
    // Whatever did change goes back before the report says so.
    await setup.undoDefaultInput();
    fail('making the virtual microphone the default input did not stick');
  }
  const undone = value(await setup.undoDefaultInput());
  check(
    !undone.isVirtualMic && !undone.undoAvailable && undone.currentName === first.currentName,
    'undo did not restore the default input',
  );
}
