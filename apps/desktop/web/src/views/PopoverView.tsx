// The popover panel's root. Its full content comes with the tray work; here it
// shows the engine state and the one switch.
import { useStore } from '../store/context';
import { heroState } from '../home/hero';

export function PopoverView() {
  const store = useStore();
  const hero = heroState(
    store.state.processing.value,
    store.engine.value,
    store.state.app.value?.masterMuted ?? false,
    store.state.status.value?.recovery != null,
    store.state.app.value?.failure ?? null,
  );
  return (
    <main class="popover-view" data-testid="popover-view" aria-label="Vellumix">
      <p data-testid="popover-title">{store.state.ready.value ? hero.title : 'Starting…'}</p>
    </main>
  );
}
