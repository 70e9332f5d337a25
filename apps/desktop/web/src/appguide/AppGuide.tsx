// The call-app guide: one tab per call app with the way to its microphone
// choice, a button that opens Zoom when it is installed and, on macOS, the
// offer to make the virtual microphone the system's default input.
import { useEffect, useRef, useState } from 'preact/hooks';
import { useAnnounce } from '../setup/context';
import { useStore } from '../store/context';
import { hasOwnOutput } from '../vocab/devices';
import { ConfirmDialog } from '../widgets/ConfirmDialog';
import { AppIcon } from '../widgets/icons';
import { GUIDE_HINT, GUIDE_RECOMMENDATION, guideRows } from './guideTable';

export function AppGuide() {
  const store = useStore();
  const setup = store.setup;
  const announce = useAnnounce(store.announce);
  const platform = store.state.virtualMic.value?.platform ?? 'macos';
  const mac = platform === 'macos';
  const rows = guideRows(platform);
  const [chosen, setChosen] = useState('zoom');
  const [busy, setBusy] = useState(false);
  const [defaultError, setDefaultError] = useState<string | null>(null);
  const [zoomError, setZoomError] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const tabs = useRef<Record<string, HTMLButtonElement | null>>({});
  const { apps, defaultInput } = setup.state.value;
  const row = rows.find((r) => r.id === chosen) ?? rows[0]!;
  const driver = store.state.devices.value ? hasOwnOutput(store.state.devices.value) : false;

  useEffect(() => {
    void setup.refreshApps();
    void setup.refreshDefaultInput();
  }, []);

  const onTabKey = (e: KeyboardEvent, index: number) => {
    let next: number;
    if (e.key === 'ArrowRight') next = (index + 1) % rows.length;
    else if (e.key === 'ArrowLeft') next = (index - 1 + rows.length) % rows.length;
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = rows.length - 1;
    else return;
    e.preventDefault();
    const id = rows[next]!.id;
    setChosen(id);
    tabs.current[id]?.focus();
  };

  const openZoom = async () => {
    setZoomError(null);
    const r = await setup.openZoom();
    if (!r.ok) setZoomError(r.error);
  };
  const makeDefault = async () => {
    setConfirming(false);
    setDefaultError(null);
    setBusy(true);
    const r = await setup.makeDefaultInput();
    if (r.ok) announce('Vellumix Microphone is now the default input.');
    else setDefaultError(r.error);
    setBusy(false);
  };
  const undo = async () => {
    setDefaultError(null);
    setBusy(true);
    const r = await setup.undoDefaultInput();
    if (r.ok) announce(`The default input is back to ${r.value.currentName ?? 'the previous one'}.`);
    else setDefaultError(r.error);
    setBusy(false);
  };

  return (
    <div class="app-guide" data-testid="app-guide">
      <div class="guide-tabs" role="tablist" aria-label="Apps">
        {rows.map((r, i) => (
          <button
            key={r.id}
            type="button"
            role="tab"
            id={`guide-tab-${r.id}`}
            data-testid={`guide-tab-${r.id}`}
            aria-selected={r.id === row.id}
            aria-controls={`guide-panel-${r.id}`}
            tabIndex={r.id === row.id ? 0 : -1}
            ref={(el) => void (tabs.current[r.id] = el)}
            onClick={() => setChosen(r.id)}
            onKeyDown={(e) => onTabKey(e, i)}
          >
            {r.label}
          </button>
        ))}
      </div>
      <div
        class="guide-panel"
        role="tabpanel"
        id={`guide-panel-${row.id}`}
        data-testid={`guide-panel-${row.id}`}
        aria-labelledby={`guide-tab-${row.id}`}
        tabIndex={0}
      >
        <h3>{row.label}</h3>
        <p class="guide-path" data-testid="guide-path">
          <span class="visually-hidden">{`Menu path: ${row.path.join(', then ')}`}</span>
          {row.path.map((name, i) => (
            <span key={name}>
              {i > 0 && <span aria-hidden="true"> › </span>}
              <span aria-hidden="true">{name}</span>
            </span>
          ))}
        </p>
        <ol data-testid="guide-steps">
          {row.steps.map((s) => (
            <li key={s}>{s}</li>
          ))}
        </ol>
        <p class="hint">{GUIDE_HINT}</p>
        <div class="button-row">
          {row.id === 'zoom' && apps.zoom && (
            <button type="button" data-testid="guide-open-zoom" onClick={() => void openZoom()}>
              <AppIcon name="open" />
              Open Zoom
            </button>
          )}
          {mac && (
            <button type="button" data-testid="guide-open-sound" onClick={() => void store.openHelpLink('sound-settings')}>
              Open Sound settings
            </button>
          )}
        </div>
        {zoomError && (
          <p class="notice tone-danger" role="alert" data-testid="guide-error">
            {zoomError}
          </p>
        )}
        {row.id === 'system' && mac && (
          <section data-testid="guide-default-input" class="guide-default">
            <h4>Optional: make it the Mac’s default input</h4>
            {defaultInput?.isVirtualMic ? (
              <p data-testid="guide-default-done">
                “Vellumix Microphone” is the default input now{defaultInput.previousName ? `. Before: ${defaultInput.previousName}` : ''}.
              </p>
            ) : (
              <p>Apps that simply follow the Mac’s default input will then hear your cleaned voice, without you choosing it in each app.</p>
            )}
            <div class="button-row">
              {!defaultInput?.isVirtualMic && (
                <button
                  type="button"
                  data-testid="guide-make-default"
                  disabled={busy || !driver || defaultInput?.supported === false}
                  onClick={() => setConfirming(true)}
                >
                  Make Vellumix Microphone the Mac’s default input…
                </button>
              )}
              {defaultInput?.undoAvailable && (
                <button type="button" data-testid="guide-undo-default" disabled={busy} onClick={() => void undo()}>
                  Undo{defaultInput.previousName ? ` (back to ${defaultInput.previousName})` : ''}
                </button>
              )}
            </div>
            {!driver && <p class="hint">Available once Vellumix Microphone is installed.</p>}
            {defaultError && (
              <p class="notice tone-danger" role="alert" data-testid="guide-default-error">
                {defaultError}
              </p>
            )}
          </section>
        )}
      </div>
      <p class="notice tone-accent setup-callout" data-testid="guide-headphones">
        <AppIcon name="mic" />
        <span>
          <strong>Recommended:</strong> {GUIDE_RECOMMENDATION}
        </span>
      </p>
      {confirming && (
        <ConfirmDialog
          title="Make Vellumix Microphone the Mac’s default input?"
          confirmLabel="Make default"
          testId="guide-default-confirm"
          onCancel={() => setConfirming(false)}
          onConfirm={() => void makeDefault()}
        >
          <p>
            Apps that follow the Mac’s default input (for example FaceTime or Voice Memos) will then use “Vellumix Microphone”.
            It carries sound only while processing is running.
          </p>
          <p>
            Your current default input{defaultInput?.currentName ? `, ${defaultInput.currentName},` : ''} is remembered. “Undo” puts it back
            at any time.
          </p>
        </ConfirmDialog>
      )}
    </div>
  );
}
