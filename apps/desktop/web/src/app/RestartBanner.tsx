// Device changes that need a restart and were not applied by themselves.
import { useStore } from '../store/context';

export function RestartBanner() {
  const store = useStore();
  if (!store.state.app.value?.restartRequired || !store.state.applyFailed.value) return null;
  return (
    <div class="notice tone-warning" data-testid="restart-banner">
      <span>Your device changes are not applied yet.</span>
      <button
        type="button"
        class="primary"
        data-testid="restart-apply"
        disabled={store.state.busy.value.engine}
        onClick={() => void store.applyNow()}
      >
        Apply
      </button>
    </div>
  );
}
