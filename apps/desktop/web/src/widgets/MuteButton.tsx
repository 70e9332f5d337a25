// The master mute: the engine keeps running with its output silenced.
import { useStore } from '../store/context';
import { AppIcon } from './icons';

export function MuteButton() {
  const store = useStore();
  const muted = store.state.app.value?.masterMuted ?? false;
  return (
    <>
      <button
        type="button"
        class={`mute-button${muted ? ' is-muted' : ''}`}
        aria-pressed={muted}
        data-testid="master-mute"
        onClick={() => void store.setMasterMuted(!muted)}
      >
        <AppIcon name={muted ? 'micoff' : 'mic'} />
        Mute
      </button>
      <span class="visually-hidden" aria-live="polite" data-testid="mute-announce">
        {muted ? 'Output muted' : 'Output live'}
      </span>
    </>
  );
}
