// The quick panel under the tray icon: whether the voice is being cleaned,
// the one notice that matters most, the voice level and the controls a call
// needs. Everything comes from the store; the window's height follows the
// panel, and Escape hides it.
import type { ReadonlySignal } from '@preact/signals';
import { useEffect, useRef, useState } from 'preact/hooks';
import type * as T from '../api/types';
import { listenShellEvent } from '../bridge/native';
import { shellBridge } from '../bridge/shellBridge';
import { engineControl } from '../app/engineControl';
import { MicLevelNotice } from '../home/HomeCards';
import { heroState, type HeroKind } from '../home/hero';
import { useVoiceLevelReading } from '../home/useVoiceLevelReading';
import { LEVEL_NAMES } from '../home/voiceLevel';
import { echoNote } from '../help/echoDiagnostics';
import { useStore } from '../store/context';
import type { AppStore } from '../store/AppStore';
import { friendlyDeviceName } from '../vocab/devices';
import { ECHO_AVAILABLE, ROOM_AVAILABLE } from '../vocab/limits';
import { PROCESSING_MODES, QUALITIES } from '../vocab/processing';
import { modeInfo } from '../vocab/settings';
import { displayShortcut } from '../vocab/shortcuts';
import { AppIcon, IconSprite } from '../widgets/icons';
import { HeightFit } from './heightFit';
import { popoverNotice, type PopoverNotice } from './popoverNotice';
import './popover.css';

const SUB_LINES: Record<Exclude<HeroKind, 'error'>, string> = {
  clear: 'Removing background noise.',
  wait: 'Starts when your call does.',
  off: 'Your voice is not cleaned.',
  muted: 'Others cannot hear you.',
  starting: 'Noise removal is starting.',
  reconnecting: 'Back when it reconnects.',
};

const SHORT_QUALITY: Record<string, string> = { eco: 'Light', max: 'Strong' };

// The device being reconnected while the engine runs.
function recoveryOf(store: AppStore): T.Recovery | null {
  return store.isRunning.value ? store.live('recovery').value ?? null : null;
}

function noticeOf(store: AppStore): PopoverNotice {
  const recovery = recoveryOf(store);
  return popoverNotice({
    errors: store.state.errors.value,
    failure: store.state.app.value?.failure ?? null,
    reconnecting: recovery ? friendlyDeviceName(recovery.device) : null,
    feedbackBlocked: engineControl(store).feedbackBlocked,
    engineActive: store.isActive.value,
    outputIssue: store.outputIssue.value,
    callAppProblem: store.state.callAppProblem.value,
    startNote: store.state.prefs.value?.note ?? null,
  });
}

function Notice({ notice }: { notice: PopoverNotice }) {
  const store = useStore();
  if (notice.kind === 'micLevel') return <MicLevelNotice compact />;
  const ids: Record<Exclude<PopoverNotice['kind'], 'micLevel'>, string> = {
    error: 'pop-error',
    failure: 'pop-failure',
    reconnecting: 'pop-reconnecting',
    feedback: 'pop-feedback',
    output: 'pop-output-issue',
    callApp: 'pop-call-app',
    note: 'pop-note',
  };
  const alert = notice.kind === 'error' || notice.kind === 'failure' || notice.kind === 'output' || notice.kind === 'callApp';
  return (
    <section class={`notice compact tone-${notice.tone}`} data-testid={ids[notice.kind]} role={alert ? 'alert' : undefined}>
      <AppIcon name="warn" size={15} />
      <p>{notice.text}</p>
      {notice.kind === 'error' && (
        <button type="button" class="small" aria-label={`Dismiss error: ${notice.text}`} onClick={() => store.dismissError(notice.errorId)}>
          Dismiss
        </button>
      )}
      {(notice.kind === 'output' || notice.kind === 'callApp') && (
        <button
          type="button"
          class="small"
          data-testid={notice.kind === 'output' ? 'pop-output-fix' : 'pop-call-app-fix'}
          onClick={() => void store.fixCallApp()}
        >
          {notice.button}
        </button>
      )}
    </section>
  );
}

function Head() {
  const store = useStore();
  const processing = store.state.processing.value;
  const app = store.state.app.value;
  const hero = heroState(processing, store.engine.value, app?.masterMuted ?? false, recoveryOf(store) !== null, app?.failure ?? null);
  const tone = hero.kind === 'clear' ? 'ok' : hero.kind === 'error' || hero.kind === 'muted' ? 'danger' : 'neutral';
  const sub = hero.kind === 'error' ? hero.subtitle : SUB_LINES[hero.kind];
  const active = store.isActive.value;
  return (
    <div class="pop-head">
      <span class={`pop-icon tone-${tone}`} aria-hidden="true">
        <AppIcon name={hero.icon} size={18} />
      </span>
      <div class="pop-head-text">
        <p class="pop-title">
          <strong data-testid="pop-title">{hero.title}</strong>
          {app?.recording && <span class="pop-recording" data-testid="pop-recording" role="img" aria-label="Recording" />}
        </p>
        <p class="pop-sub" data-testid="pop-status">
          {sub}
        </p>
        {ROOM_AVAILABLE && store.roomLine.value && (
          <p class="pop-sub" data-testid="pop-room">
            {store.roomLine.value}
          </p>
        )}
      </div>
      {processing ? (
        <button
          type="button"
          role="switch"
          class="pop-switch"
          data-testid="pop-switch"
          aria-checked={processing.on}
          aria-label={`Noise removal, ${processing.on ? 'on' : 'off'}`}
          title={processing.shortcut ? `Shortcut ${displayShortcut(processing.shortcut)}` : undefined}
          onClick={() => void store.setProcessingEnabled(!processing.on)}
        >
          <span class="pop-switch-thumb" />
        </button>
      ) : (
        <button
          type="button"
          class="pop-power"
          data-testid="pop-power"
          aria-label={active ? 'Stop audio engine' : 'Start audio engine'}
          onClick={() => void (active ? store.stop() : store.start())}
        >
          <AppIcon name="power" size={18} />
        </button>
      )}
    </div>
  );
}

// The scale alone follows the marker's moves; the row around it renders only
// when the level's word changes.
function PopLevelScale({ position, word }: { position: ReadonlySignal<number | null>; word: string }) {
  const at = position.value;
  return (
    <div
      class="pop-level"
      data-testid="pop-level"
      role="meter"
      aria-label="Your voice level"
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={Math.round(at ?? 0)}
      aria-valuetext={word}
      title="Too quiet, Good, Too loud"
    >
      <span class="pop-zone quiet" />
      <span class="pop-zone good" />
      <span class="pop-zone loud" />
      {at !== null && <span class="pop-marker" data-testid="pop-marker" style={{ left: `${at}%` }} />}
    </div>
  );
}

function LevelRow() {
  const reading = useVoiceLevelReading();
  const level = reading.level.value;
  const word = reading.measuring.value ? (level ? LEVEL_NAMES[level] : 'Listening') : 'Waiting';
  return (
    <div class="pop-level-row">
      <PopLevelScale position={reading.position} word={word} />
      <span class="pop-level-text" data-testid="pop-level-text">
        {word}
      </span>
    </div>
  );
}

function ProcessingRows() {
  const store = useStore();
  const processing = store.state.processing.value;
  if (!processing) return null;
  return (
    <>
      <div class="pop-row">
        <span class="pop-row-label">When</span>
        <div class="segmented" role="group" aria-label="When" data-testid="pop-when">
          {PROCESSING_MODES.filter((m) => m.id !== 'off').map((m) => (
            <button
              type="button"
              key={m.id}
              title={m.hint}
              aria-pressed={processing.mode === m.id}
              data-testid={`pop-when-${m.id}`}
              onClick={() => void store.setProcessingMode(m.id)}
            >
              {m.label}
            </button>
          ))}
        </div>
      </div>
      <div class="pop-row">
        <span class="pop-row-label">Strength</span>
        <div class="segmented" role="group" aria-label="Strength" data-testid="pop-quality">
          {QUALITIES.map((q) => (
            <button
              type="button"
              key={q.id}
              title={`${q.label}: ${q.hint}`}
              aria-pressed={processing.quality === q.id}
              data-testid={`pop-quality-${q.id}`}
              onClick={() => void store.setQuality(q.id)}
            >
              {SHORT_QUALITY[q.id]}
            </button>
          ))}
        </div>
      </div>
    </>
  );
}

// The note under the echo switch while the system audio capture is not working.
function echoNoteOf(store: AppStore): string | null {
  return ECHO_AVAILABLE ? echoNote(store.echoOn.value, store.echo.value?.reference) : null;
}

function EchoRow() {
  const store = useStore();
  if (!store.settings.value) return null;
  const on = store.echoOn.value;
  const note = echoNoteOf(store);
  return (
    <div class="pop-echo" data-testid="pop-echo">
      <div class="pop-row">
        <span class="pop-row-label">Echo cancellation</span>
        <button
          type="button"
          role="switch"
          class="pop-switch"
          data-testid="pop-echo-switch"
          aria-checked={on}
          aria-label="Echo cancellation"
          onClick={() => store.patchSettings((s) => void (s.echoCancellation.enabled = !on))}
        >
          <span class="pop-switch-thumb" />
        </button>
      </div>
      {note && (
        <p class="pop-echo-note hint" data-testid="pop-echo-note">
          {note}
        </p>
      )}
    </div>
  );
}

function Footer({ menuOpen, onMenu }: { menuOpen: boolean; onMenu: () => void }) {
  const store = useStore();
  const muted = store.state.app.value?.masterMuted ?? false;
  return (
    <div class="pop-footer">
      <button
        type="button"
        class={muted ? 'pop-mute is-muted' : 'pop-mute'}
        aria-pressed={muted}
        data-testid="pop-mute"
        onClick={() => void store.setMasterMuted(!muted)}
      >
        <AppIcon name={muted ? 'micoff' : 'mic'} size={16} />
        Mute
      </button>
      <button type="button" class="primary pop-open" aria-label="Open app: Vellumix" data-testid="pop-open" onClick={() => void store.showMainWindow()}>
        <AppIcon name="open" size={16} />
        Open app{' '}
      </button>
      <button
        type="button"
        class="pop-more"
        aria-label="More: Setup guide and Quit"
        aria-haspopup="menu"
        aria-expanded={menuOpen}
        data-testid="pop-more"
        onClick={onMenu}
      >
        {' ⋯ '}
      </button>
    </div>
  );
}

export function PopoverView() {
  const store = useStore();
  const [menuOpen, setMenuOpen] = useState(false);
  const [anchor, setAnchor] = useState<number | null>(null);
  const outer = useRef<HTMLDivElement>(null);
  const fitter = useRef<HeightFit | null>(null);
  const ready = store.state.ready.value;
  const notice = ready ? noticeOf(store) : null;
  const settingsMode = store.settings.value?.mode ?? 'cleanVoice';
  const recovery = recoveryOf(store);
  const engineAttr = recovery ? 'reconnecting' : store.engine.value;

  const fit = async () => {
    const bridge = shellBridge();
    if (!bridge || !outer.current) return;
    fitter.current ??= new HeightFit(async (height) => {
      await bridge.invoke('plugin:window|set_size', { value: { width: Math.round(window.innerWidth), height } });
    });
    await fitter.current.fit(outer.current.getBoundingClientRect().height);
  };
  const fitAfterRender = () => requestAnimationFrame(() => void fit());
  // The shell shows only a pixel of a freshly opened panel until the page,
  // fitted, has been drawn: a frame callback runs before its frame, so the
  // second one after the fit runs once that frame is on screen.
  const fitAndSayDrawn = () =>
    requestAnimationFrame(async () => {
      await fit();
      requestAnimationFrame(() =>
        requestAnimationFrame(() => {
          shellBridge()
            ?.invoke('page_painted')
            .catch((e) => console.error('could not say the panel is drawn', e));
        }),
      );
    });

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') void store.hidePopover();
    };
    const onVisible = () => {
      if (document.visibilityState === 'visible') fitAndSayDrawn();
    };
    window.addEventListener('keydown', onKey);
    window.addEventListener('focus', fitAfterRender);
    document.addEventListener('visibilitychange', onVisible);
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(() => void fit());
    if (observer && outer.current) observer.observe(outer.current);
    void fit();
    let unlisten: (() => void) | null = null;
    let ended = false;
    const bridge = shellBridge();
    if (bridge) {
      listenShellEvent<number>(bridge, 'popover-anchor', (x) => {
        if (typeof x === 'number' && Number.isFinite(x)) setAnchor(x);
      }).then(
        (stop) => (ended ? stop() : (unlisten = stop)),
        (e) => console.error('could not listen for the popover anchor', e),
      );
    }
    return () => {
      ended = true;
      unlisten?.();
      observer?.disconnect();
      window.removeEventListener('keydown', onKey);
      window.removeEventListener('focus', fitAfterRender);
      document.removeEventListener('visibilitychange', onVisible);
    };
  }, []);

  useEffect(() => {
    fitAfterRender();
  }, [
    ready,
    store.state.errors.value.length,
    recovery,
    store.state.app.value?.failure,
    store.state.prefs.value?.note,
    store.state.processing.value !== null,
    store.micLevel.value,
    notice?.kind,
    store.outputIssue.value?.chosen,
    menuOpen,
    settingsMode,
    echoNoteOf(store),
  ]);

  return (
    <div class="popover-shell" ref={outer}>
      <IconSprite />
      <p class="visually-hidden" role="status" aria-live="polite" data-testid="status-announce">
        {store.state.announcement.value}
      </p>
      <span class="pop-arrow" aria-hidden="true" style={anchor === null ? undefined : { left: `${Math.round(anchor)}px` }} />
      <main class="popover-panel" data-testid="popover" aria-label="Vellumix quick panel" data-engine={engineAttr}>
        {!ready ? (
          <p role="status">Loading…</p>
        ) : (
          <>
            <Head />
            {notice && <Notice notice={notice} />}
            <LevelRow />
            <ProcessingRows />
            {ECHO_AVAILABLE && <EchoRow />}
            {settingsMode !== 'cleanVoice' && (
              <p class="pop-mode-line hint" data-testid="pop-mode-line">
                {` Mode: ${modeInfo(settingsMode).label} · `}
                <button type="button" class="link" data-testid="pop-mode-change" onClick={() => void store.showMainWindow()}>
                  Change
                </button>
              </p>
            )}
            {menuOpen && (
              <div class="pop-menu" role="menu" aria-label="More" data-testid="pop-menu">
                <button type="button" role="menuitem" data-testid="pop-setup" onClick={() => void store.openSetupGuide()}>
                  Setup guide
                </button>
                <button type="button" role="menuitem" data-testid="pop-quit" onClick={() => void store.quitApp()}>
                  Quit
                </button>
              </div>
            )}
            <Footer menuOpen={menuOpen} onMenu={() => setMenuOpen((open) => !open)} />
          </>
        )}
      </main>
    </div>
  );
}
