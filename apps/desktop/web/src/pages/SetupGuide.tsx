// The frame of the setup guide over the main window. Its steps come with the
// guide itself; until then the frame only lets the user leave it.
import { useEffect, useRef } from 'preact/hooks';
import { useStore } from '../store/context';
import { trapTab } from '../widgets/focusable';

export function SetupGuide() {
  const store = useStore();
  const sheet = useRef<HTMLDivElement>(null);
  useEffect(() => {
    sheet.current?.querySelector<HTMLElement>('button')?.focus();
  }, []);
  return (
    <div
      class="setup-backdrop"
      onKeyDown={(e) => {
        if (e.key === 'Escape') {
          e.preventDefault();
          e.stopPropagation();
          void store.finishSetup();
        } else if (sheet.current) trapTab(e, sheet.current);
      }}
    >
      <div class="setup-sheet" role="dialog" aria-modal="true" aria-labelledby="setup-kicker" ref={sheet}>
        <p id="setup-kicker" data-testid="setup-kicker">
          Vellumix setup guide
        </p>
        <div class="setup-footer">
          <button type="button" data-testid="setup-skip-all" onClick={() => void store.finishSetup()}>
            Skip setup
          </button>
        </div>
      </div>
    </div>
  );
}
