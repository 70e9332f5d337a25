// The engine-control rules shared by the Home page, the top notices and the
// popover.
import type { AppStore } from '../store/AppStore';
import { useStore } from '../store/context';
import { feedbackRisk } from '../vocab/devices';

export type Tone = 'accent' | 'warning' | 'ok' | 'danger' | 'neutral';

export interface EngineControl {
  feedbackBlocked: boolean;
  stateText: string;
  tone: Tone;
  buttonLabel: string;
  startDisabled: boolean;
  describedBy: string | undefined;
  toggle: () => Promise<void>;
}

export function engineControl(store: AppStore): EngineControl {
  const settings = store.settings.value;
  const engine = store.engine.value;
  const active = store.isActive.value;
  const recovering = store.recovering.value;
  const feedbackBlocked =
    settings !== null && feedbackRisk(store.state.devices.value, settings) && !settings.allowFeedback;
  const [stateText, tone]: [string, Tone] =
    engine === 'starting'
      ? ['Starting…', 'accent']
      : engine === 'running'
        ? recovering
          ? ['Reconnecting…', 'warning']
          : ['Running', 'ok']
        : engine === 'failed'
          ? ['Failed', 'danger']
          : ['Stopped', 'neutral'];
  const buttonLabel = engine === 'running' ? 'Stop' : engine === 'starting' ? 'Starting…' : engine === 'failed' ? 'Retry' : 'Start';
  const startDisabled =
    store.state.app.value === null || store.state.busy.value.engine || engine === 'starting' || (!active && feedbackBlocked);
  return {
    feedbackBlocked,
    stateText,
    tone,
    buttonLabel,
    startDisabled,
    describedBy: feedbackBlocked && !active ? 'start-blocked' : undefined,
    toggle: () => (active ? store.stop() : store.start()),
  };
}

export function useEngineControl(): EngineControl {
  return engineControl(useStore());
}
