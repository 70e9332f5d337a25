// The setup guide: a modal sheet over the main window that walks through the
// eight steps. Every way out saves the setup as completed.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { useStore } from '../store/context';
import { SetupContext } from './context';
import { STEPS, type StepId } from './steps';
import { StepApps } from './StepApps';
import { StepCompare } from './StepCompare';
import { StepDone } from './StepDone';
import { StepMic } from './StepMic';
import { StepPermission } from './StepPermission';
import { StepStartup } from './StepStartup';
import { StepVirtualMic } from './StepVirtualMic';
import { StepWelcome } from './StepWelcome';
import '../styles/setup.css';

const ZERO_WIDTH_SPACE = '\u200b';
const FOCUSABLE = 'a[href], button, input, select, textarea, [tabindex]';

const BODIES: Record<StepId, () => preact.JSX.Element> = {
  welcome: StepWelcome,
  permission: StepPermission,
  mic: StepMic,
  compare: StepCompare,
  virtual: StepVirtualMic,
  apps: StepApps,
  startup: StepStartup,
  done: StepDone,
};

function focusables(sheet: HTMLElement): HTMLElement[] {
  return [...sheet.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) => el.getAttribute('tabindex') !== '-1' && !(el as HTMLButtonElement).disabled,
  );
}

export function SetupGuide() {
  const store = useStore();
  const [index, setIndex] = useState(0);
  const [message, setMessage] = useState('');
  const spoken = useRef(0);
  const sheet = useRef<HTMLDivElement>(null);
  const heading = useRef<HTMLHeadingElement>(null);
  const body = useRef<HTMLDivElement>(null);
  const moved = useRef(false);
  const open = store.setup.state.value.open;

  const announce = (text: string) => {
    spoken.current += 1;
    setMessage(spoken.current % 2 === 0 ? text + ZERO_WIDTH_SPACE : text);
  };
  const context = useMemo(() => ({ announce }), []);

  const go = (to: number) => {
    const next = Math.min(7, Math.max(0, to));
    if (next === index) return;
    announce(`Step ${next + 1} of 8: ${STEPS[next]!.title}`);
    moved.current = true;
    setIndex(next);
  };

  useLayoutEffect(() => {
    const opener = document.activeElement as HTMLElement | null;
    announce('Setup guide. Step 1 of 8: Welcome');
    heading.current?.focus({ preventScroll: true });
    return () => {
      if (opener && opener.isConnected) opener.focus();
    };
  }, []);

  // Opening again while shown starts over.
  const wasOpen = useRef(open);
  useEffect(() => {
    if (open && !wasOpen.current) {
      setIndex(0);
      announce('Setup guide. Step 1 of 8: Welcome');
      moved.current = true;
    }
    wasOpen.current = open;
  }, [open]);

  useEffect(() => {
    if (!moved.current) return;
    moved.current = false;
    heading.current?.focus({ preventScroll: true });
    body.current?.scrollTo({ top: 0 });
  }, [index]);

  const finish = () => void store.finishSetup();
  const step = STEPS[index]!;
  const last = index === 7;
  const Body = BODIES[step.id];

  const onKeyDown = (e: KeyboardEvent) => {
    const target = e.target as HTMLElement | null;
    if (target?.closest('[role="alertdialog"]')) return;
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      finish();
      return;
    }
    if (e.key !== 'Tab' || !sheet.current) return;
    const items = focusables(sheet.current);
    if (items.length === 0) return;
    const first = items[0]!;
    const end = items[items.length - 1]!;
    const active = document.activeElement as HTMLElement | null;
    const inside = active !== null && sheet.current.contains(active);
    if (e.shiftKey && (!inside || active === first || active === heading.current)) {
      e.preventDefault();
      end.focus();
    } else if (!e.shiftKey && (!inside || active === end)) {
      e.preventDefault();
      first.focus();
    }
  };

  return (
    <div class="setup-backdrop" onKeyDown={onKeyDown} data-testid="setup-guide">
      <div class="setup-sheet" role="dialog" aria-modal="true" aria-labelledby="setup-kicker" ref={sheet}>
        <header class="setup-header">
          <div class="setup-header-line">
            <p id="setup-kicker" class="setup-kicker" data-testid="setup-kicker">
              Vellumix setup guide
            </p>
            <p class="setup-count" data-testid="setup-count">
              Step {index + 1} of 8
            </p>
          </div>
          <ol class="setup-steps" aria-label="Setup steps" data-testid="setup-steps">
            {STEPS.map((s, i) => {
              const state = i < index ? 'done' : i === index ? 'current' : 'todo';
              const status = state === 'done' ? 'done' : state === 'current' ? 'current step' : 'not done yet';
              return (
                <li key={s.id} data-testid={`setup-step-${s.id}`} data-state={state} aria-current={state === 'current' ? 'step' : undefined}>
                  <span class="setup-step-mark" aria-hidden="true">
                    {state === 'done' ? '✓' : i + 1}
                  </span>
                  <span class="setup-step-label" aria-hidden="true">
                    {s.short}
                  </span>
                  <span class="visually-hidden">{`Step ${i + 1}: ${s.title}, ${status}`}</span>
                </li>
              );
            })}
          </ol>
        </header>
        <div class="setup-body" ref={body}>
          <h2 class="setup-title" data-testid="setup-title" tabIndex={-1} ref={heading}>
            {step.title}
          </h2>
          <SetupContext.Provider value={context}>
            <Body key={step.id} />
          </SetupContext.Provider>
        </div>
        <footer class="setup-footer">
          <button type="button" data-testid="setup-skip-all" onClick={finish}>
            Skip setup
          </button>
          <span class="setup-spacer" />
          <button type="button" data-testid="setup-back" disabled={index === 0} onClick={() => go(index - 1)}>
            Back
          </button>
          {!last && (
            <button
              type="button"
              data-testid="setup-skip-step"
              onClick={() => {
                announce(`Skipped: ${step.title}`);
                go(index + 1);
              }}
            >
              Skip this step
            </button>
          )}
          <button type="button" class="primary" data-testid="setup-next" onClick={() => (last ? finish() : go(index + 1))}>
            {last ? 'Finish' : 'Next'}
          </button>
        </footer>
        <div class="visually-hidden" aria-live="polite" data-testid="setup-announce">
          {message}
        </div>
      </div>
    </div>
  );
}
