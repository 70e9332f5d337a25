// The store's errors, oldest first, each with its own Dismiss button.
import { useStore } from '../store/context';

export function ErrorAlerts() {
  const store = useStore();
  const errors = store.state.errors.value;
  if (errors.length === 0) return null;
  return (
    <div class="error-alerts">
      {errors.map((e) => (
        <div class="notice tone-danger" role="alert" key={e.id} data-testid="error-alert">
          <span>{e.message}</span>
          <button type="button" class="small" aria-label={`Dismiss error: ${e.message}`} onClick={() => store.dismissError(e.id)}>
            Dismiss
          </button>
        </div>
      ))}
    </div>
  );
}
