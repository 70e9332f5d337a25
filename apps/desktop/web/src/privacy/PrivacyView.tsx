// The Privacy page: where audio goes, where recordings are kept, the
// permissions, deleting data and uninstalling, and the footer that opens the
// open-source acknowledgements in place of the policy.
import { Fragment, type ComponentType } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { useStore } from '../store/context';
import { ECHO_AVAILABLE } from '../vocab/limits';
import { ConfirmDialog } from '../widgets/ConfirmDialog';
import { AppIcon } from '../widgets/icons';

const RECORDINGS_FALLBACK = '~/Music/Vellumix/Recordings';
const CONFIG_FALLBACK = '~/.config/Vellumix';
const WEB_STORAGE_FALLBACK = ['~/.cache/vellumix', '~/.local/share/vellumix'];
let acknowledgements: Promise<ComponentType> | null = null;
// Fetched once, on the first switch to the acknowledgements, and kept.
const loadAcknowledgements = () => (acknowledgements ??= import('../about/AcknowledgementsView').then((m) => m.default));

const Mono = ({ children }: { children: string }) => <code>{children}</code>;
const Placeholder = ({ children }: { children: string }) => <mark class="placeholder">{children}</mark>;
const Folders = ({ paths }: { paths: string[] }) => (
  <>
    {paths.map((path, i) => (
      <Fragment key={path}>
        {i === 0 ? '' : i === paths.length - 1 ? ' and ' : ', '}
        <Mono>{path}</Mono>
      </Fragment>
    ))}
  </>
);

function Policy({ onDelete, onLicences, licencesButton }: { onDelete: () => void; onLicences: () => void; licencesButton: preact.RefObject<HTMLButtonElement | null> }) {
  const store = useStore();
  const recordings = store.state.app.value?.recordingsDir || RECORDINGS_FALLBACK;
  // The folder really in use: VLMX_CONFIG_DIR or XDG_CONFIG_HOME may move it.
  const config = store.state.app.value?.configDir || CONFIG_FALLBACK;
  const given = store.state.app.value?.webStorageDirs ?? [];
  const webStorage = given.length > 0 ? given : WEB_STORAGE_FALLBACK;
  const version = store.state.appVersion.value || '…';
  return (
    <>
      <section class="card headline" data-testid="privacy-headline">
        <AppIcon name="shield" size={28} />
        <p>Your audio never leaves your device. We don't record, store or upload your voice or any audio to our servers.</p>
      </section>
      <section class="card">
        <h2>Audio processing</h2>
        <p>All audio processing happens on your device. Noise removal, voice enhancement and mixing run inside the app, on your computer.</p>
        <p>The AI noise-removal models (DeepFilterNet3) are built into the app itself. The app does not download a model and does not need the internet to process audio.</p>
        <p>
          Processed audio goes only to the output device you choose, for example the virtual microphone that your meeting app listens to. The noise-removal and voice code has no network access. No audio leaves your computer by any other route.
        </p>
      </section>
      <section class="card">
        <h2>Recordings</h2>
        <p>Recording starts only when you press Record. It never starts by itself.</p>
        <p>
          Recordings are saved on your computer, always in the folder <Mono>{recordings}</Mono> (the Vellumix/Recordings folder inside your music folder). The Recording page shows the exact folder and has a button to open it in the file manager. This version has no setting to choose a different folder.
        </p>
        <p>The files are readable only by your user account (permission 0600).</p>
        <p>Recordings are never uploaded. The app has no code that sends a recording anywhere.</p>
        <p>
          You can delete recordings in the app: on the Recording page, under Saved recordings, each take has a Delete button that removes both its original and processed files. The "Delete all app data" option below can delete all of them at once. You can also move the files to the Trash in the file manager.
        </p>
      </section>
      {ECHO_AVAILABLE && (
        <section class="card" data-testid="privacy-echo">
          <h2>Echo cancellation and system audio</h2>
          <p>Echo cancellation is off by default. It removes the sound of your speakers from your microphone, so the people in your call do not hear themselves.</p>
          <p>
            To know what your speakers play, the app captures the system audio from the sound server's monitor of your output device, and only while echo cancellation is switched on. Linux does not ask for a permission for this.
          </p>
          <p>The captured system audio is used only in memory, to cancel the echo. It is never written to disk or sent anywhere, and it is not part of your recordings.</p>
        </section>
      )}
      <section class="card">
        <h2>
          Voice profile (planned){' '}
          <span class="pill" data-testid="planned-voice">
            planned
          </span>
        </h2>
        <p>Not available in this version. The plan: a voice profile is stored only on your device, encrypted, and you can delete it at any time.</p>
      </section>
      <section class="card">
        <h2>No analytics, ads or tracking</h2>
        <p>The app has no analytics, advertising, telemetry, crash-reporting or tracking code, and no automatic update check. We do not collect usage statistics.</p>
      </section>
      <section class="card">
        <h2>Permissions the app asks for</h2>
        <ul class="plain-list">
          <li>
            <strong>Microphone.</strong> To process your voice. Linux does not ask for this permission: the app listens only to the microphone chosen under Devices, and only while processing runs.
          </li>
          {ECHO_AVAILABLE && (
            <li data-testid="privacy-system-audio">
              <strong>System audio.</strong> Only while echo cancellation is on, to cancel the sound of your speakers. Linux does not ask for this permission: the app reads the sound server's monitor of your output device and keeps what it hears in memory only.
            </li>
          )}
          <li>
            <strong>Login item.</strong> On a normal install the app adds itself as a login item the first time it runs (it is on by default), so it opens in the system tray when you log in. By default it then also starts processing your microphone when it opens, if the output is a virtual microphone or headphones. You can switch both off under Devices, Startup.
          </li>
        </ul>
      </section>
      <section class="card">
        <h2>Your choices and deletion</h2>
        <ul class="plain-list">
          <li>
            <strong>Delete recordings.</strong> In the app, on the Recording page, under Saved recordings (each take has a Delete button).
          </li>
          <li>
            <strong>Presets.</strong> You can delete a preset on the Home page.
          </li>
          <li>
            <strong>Open at login.</strong> Switch it off under Devices, Startup.
          </li>
          <li>
            <strong>Delete all app data.</strong> See Uninstall Vellumix below.
          </li>
        </ul>
      </section>
      <section class="card">
        <h2>Uninstall Vellumix</h2>
        <ol class="plain-list">
          <li>
            <strong>Delete your data first (optional).</strong> Use the button below. It cannot be undone, and the app quits afterwards.
          </li>
          <li>
            <strong>Remove the app.</strong> Quit it from the system tray icon, then remove it the way you installed it.
          </li>
          <li>
            <strong>Remove the virtual microphone</strong> if you created it. In a terminal, inside the downloaded project folder, run <Mono>bash platform/linux/setup-virtual-mic.sh --remove</Mono>. It needs no administrator rights.
          </li>
          <li>
            <strong>Remove leftover folders</strong> that the app cannot delete itself:
            <ul>
              <li>
                <Mono>{config}</Mono> (settings, presets, preferences)
              </li>
              <li>
                <Folders paths={webStorage} /> (web view storage)
              </li>
              <li>
                <Mono>{recordings.replace(/\/Recordings$/, '')}</Mono> (your recordings)
              </li>
              <li>
                If you used it under its old name, Loomtone: <Mono>~/.config/dev.local.loomtone</Mono> and <Mono>~/Music/Loomtone</Mono>. They were copied, never moved or deleted.
              </li>
            </ul>
          </li>
        </ol>
        <div>
          <button type="button" class="danger" data-testid="delete-all-data" disabled={store.state.busy.value.wiping} onClick={onDelete}>
            Delete all app data…
          </button>
        </div>
      </section>
      <section class="card" data-testid="not-in-place">
        <h2>What is not in place yet</h2>
        <ul class="plain-list">
          <li>The company name and privacy contact email above are still placeholders.</li>
          {ECHO_AVAILABLE && <li data-testid="not-in-place-echo">Echo cancellation has been tried only with simulated devices.</li>}
          <li>The app is not sandboxed. It reads and writes only its own folders, the recordings folder and the files you pick for background sounds.</li>
          <li>
            The web view may keep caches in <Folders paths={webStorage} />. "Delete all app data" does not remove them; delete them by hand.
          </li>
        </ul>
      </section>
      <section class="card">
        <h2>Contact and changes</h2>
        <p>
          Vellumix is provided by <Placeholder>[Company name]</Placeholder>. Questions about privacy, or a request to delete your data: <Placeholder>[privacy contact email]</Placeholder>.
        </p>
        <p>When this page changes, the date below changes. The latest version is always the one in the app.</p>
        <p data-testid="privacy-updated">Last updated: 2026-12-10</p>
      </section>
      <footer class="privacy-footer">
        <span data-testid="privacy-version">Vellumix version {version}</span>
        <button type="button" class="link" ref={licencesButton} data-testid="open-licences" onClick={onLicences}>
          Open-source acknowledgements
        </button>
      </footer>
    </>
  );
}

export function PrivacyView({ reset }: { reset: number }) {
  const store = useStore();
  const [view, setView] = useState<'policy' | 'licences'>('policy');
  const [confirming, setConfirming] = useState(false);
  const [withRecordings, setWithRecordings] = useState(false);
  const [Acknowledgements, setAcknowledgements] = useState<ComponentType | null>(null);
  const licencesButton = useRef<HTMLButtonElement>(null);
  const back = useRef<HTMLButtonElement>(null);
  const focusAfter = useRef<'back' | 'open' | null>(null);

  useEffect(() => setView('policy'), [reset]);
  useEffect(() => {
    const target = focusAfter.current === 'back' ? back.current : focusAfter.current === 'open' ? licencesButton.current : null;
    if (!target) return;
    focusAfter.current = null;
    target.focus();
  }, [view, Acknowledgements]);

  const openLicences = async () => {
    const view = await loadAcknowledgements();
    setAcknowledgements(() => view);
    focusAfter.current = 'back';
    setView('licences');
  };
  const close = () => {
    setConfirming(false);
    setWithRecordings(false);
  };
  const confirm = async () => {
    const recordings = withRecordings;
    close();
    if (await store.deleteAllData(recordings)) await store.quitApp();
  };

  return (
    <div class="page-body" data-testid="privacy-view">
      <div class="page-body" data-testid="privacy-policy" hidden={view !== 'policy'}>
        <Policy onDelete={() => setConfirming(true)} onLicences={() => void openLicences()} licencesButton={licencesButton} />
      </div>
      {view === 'licences' && Acknowledgements && (
        <div class="page-body" data-testid="privacy-licences">
          <div>
            <button
              type="button"
              class="link"
              ref={back}
              data-testid="licences-back"
              onClick={() => {
                focusAfter.current = 'open';
                setView('policy');
              }}
            >
              Back
            </button>
          </div>
          <Acknowledgements />
        </div>
      )}
      {confirming && (
        <ConfirmDialog
          title="Delete all app data and quit?"
          confirmLabel="Delete everything and quit"
          danger
          testId="delete-all-confirm"
          busy={store.state.busy.value.wiping}
          onConfirm={() => void confirm()}
          onCancel={close}
          extra={
            <label class="check-line">
              <input type="checkbox" data-testid="delete-all-recordings" checked={withRecordings} onChange={(e) => setWithRecordings((e.currentTarget as HTMLInputElement).checked)} />
              Also delete my recordings
            </label>
          }
        >
          <div>
            <p>This deletes, on this computer:</p>
            <ul class="plain-list">
              <li>your settings and presets</li>
              <li>the app preferences</li>
              <li>the open-at-login setting (it is switched off)</li>
            </ul>
            <p>The app quits when this is done. This cannot be undone.</p>
          </div>
        </ConfirmDialog>
      )}
    </div>
  );
}
