// Shown instead of the pages until the first application state has arrived.
import { useStore } from '../store/context';

export function StartupNotice() {
  const store = useStore();
  const startup = store.state.startup.value;
  const error = store.state.startupError.value || 'no answer from the app.';
  const [text, tone] =
    startup === 'failed'
      ? [`Vellumix could not start: ${error}`, 'tone-danger']
      : startup === 'slow'
        ? ['Vellumix is taking a while to start. It keeps trying in the background.', 'tone-accent']
        : ['Starting…', 'tone-accent'];
  return (
    <div class={`notice ${tone}`} data-testid="startup-notice">
      <span>{text}</span>
      {(startup === 'slow' || startup === 'failed') && (
        <span class="notice-buttons">
          <button type="button" data-testid="startup-retry" onClick={() => void store.retryStartup()}>
            Try again
          </button>
          <button type="button" data-testid="startup-restart" onClick={() => void store.restartApp()}>
            Restart Vellumix
          </button>
        </span>
      )}
    </div>
  );
}
