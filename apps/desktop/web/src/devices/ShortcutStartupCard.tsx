// The "Shortcut and startup" card: capturing a new global shortcut, and the
// switches for the automatic start and starting hidden.
import { useLayoutEffect, useState } from 'preact/hooks';
import { useStore } from '../store/context';
import { DEFAULT_SHORTCUT, displayShortcut, hasModifier, shortcutFromKey } from '../vocab/shortcuts';
import { trayPlace } from '../vocab/trayPlace';
import { InfoTip } from '../widgets/InfoTip';
import { ToggleSwitch } from '../widgets/ToggleSwitch';

export const MODIFIER_RULE = 'Include Control, Alt or Super, so the shortcut does not get in the way of typing.';

function ShortcutRow() {
  const store = useStore();
  const processing = store.state.processing.value;
  const [capturing, setCapturing] = useState(false);
  const [error, setError] = useState('');
  const current = processing?.shortcut || DEFAULT_SHORTCUT;

  const send = async (text: string) => {
    const refused = await store.setShortcut(text);
    setError(refused ?? '');
  };

  // Attached before the next paint, so that a quick key press is not missed.
  useLayoutEffect(() => {
    if (!capturing) return;
    const key = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      if (e.key === 'Escape') return setCapturing(false);
      const text = shortcutFromKey(e);
      if (!text) return;
      if (!hasModifier(text)) return setError(MODIFIER_RULE);
      setCapturing(false);
      void send(text);
    };
    const blur = () => setCapturing(false);
    window.addEventListener('keydown', key, true);
    window.addEventListener('blur', blur);
    return () => {
      window.removeEventListener('keydown', key, true);
      window.removeEventListener('blur', blur);
    };
  }, [capturing]);

  const problem = error || processing?.shortcutError || '';
  return (
    <div data-testid="processing-card">
      <div class="setting-row">
        <div class="setting-text">
          <span class="setting-title">Keyboard shortcut</span>
          <span class="hint">Switches noise removal on and off from any app.</span>
        </div>
        <div class="button-row">
          <kbd class="shortcut" data-testid="proc-shortcut">
            {capturing ? 'Press the new shortcut…' : displayShortcut(current)}
          </kbd>
          <button
            type="button"
            aria-pressed={capturing}
            data-testid="proc-shortcut-change"
            onClick={() => {
              if (!capturing) setError('');
              setCapturing(!capturing);
            }}
          >
            {capturing ? 'Cancel' : 'Change'}
          </button>
          <button
            type="button"
            data-testid="proc-shortcut-reset"
            disabled={current === DEFAULT_SHORTCUT}
            onClick={() => {
              setCapturing(false);
              void send(DEFAULT_SHORTCUT);
            }}
          >
            Reset
          </button>
        </div>
      </div>
      {problem ? (
        <p class="warn-line" data-testid="proc-shortcut-problem">
          {problem}
        </p>
      ) : processing?.problem ? (
        <p class="warn-line" data-testid="proc-problem">
          {processing.problem}
        </p>
      ) : (
        processing?.detection === 'unavailable' &&
        processing.mode === 'automatic' && (
          <p class="warn-line" data-testid="proc-no-detection">
            This system can’t tell when a call starts, so it keeps running.
          </p>
        )
      )}
    </div>
  );
}

function StartupRows() {
  const store = useStore();
  const prefs = store.state.prefs.value;
  if (!prefs) return null;
  return (
    <>
      <div class="with-tip" data-testid="startup-card">
        <ToggleSwitch label="Start automatically" hint="Starts noise removal when the app opens." data-testid="startup-auto-start" checked={prefs.autoStartEngine} onChange={() => void store.setPrefs({ autoStartEngine: !prefs.autoStartEngine })} />
        <InfoTip label="Start automatically">
          Starts when the output is a virtual microphone or headphones. It never starts by itself with a speaker as the output, or while a feedback check is pending.
        </InfoTip>
      </div>
      <ToggleSwitch label="Start hidden" hint={`At login, only the ${trayPlace()} icon appears.`} data-testid="startup-hidden" checked={prefs.startHidden} onChange={() => void store.setPrefs({ startHidden: !prefs.startHidden })} />
      {prefs.note && (
        <p class="warn-line" data-testid="startup-note">
          {prefs.note}
        </p>
      )}
    </>
  );
}

export function ShortcutStartupCard() {
  return (
    <section class="card" aria-labelledby="shortcut-card-title">
      <h3 id="shortcut-card-title">Shortcut and startup</h3>
      <ShortcutRow />
      <StartupRows />
    </section>
  );
}
