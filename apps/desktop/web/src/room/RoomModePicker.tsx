// The two room modes as radio cards, with the meeting steps of the chosen one.
import type { RoomMode } from '../api/types';
import { MODES } from './roomTexts';

interface Props {
  value: RoomMode;
  onChange: (mode: RoomMode) => void;
  legend?: string;
  withSetup?: boolean;
  disabled?: boolean;
}

export function RoomSetupSteps({ steps, testId }: { steps: string[]; testId: string }) {
  return (
    <ol class="room-steps" data-testid={testId}>
      {steps.map((s) => (
        <li key={s}>{s}</li>
      ))}
    </ol>
  );
}

export function RoomModePicker({ value, onChange, legend = 'Room mode', withSetup, disabled }: Props) {
  const mode = MODES[value];
  return (
    <fieldset class="room-mode-picker" disabled={disabled}>
      <legend class="visually-hidden">{legend}</legend>
      <div class="room-mode-cards">
        {(Object.keys(MODES) as RoomMode[]).map((m) => (
          <label key={m} class={`room-mode-card${m === value ? ' chosen' : ''}`} data-testid={`room-mode-${m}`}>
            <input type="radio" name={`room-mode-${legend}`} checked={m === value} onChange={() => onChange(m)} />
            <span>
              <strong>
                {MODES[m].number}: {MODES[m].label}
              </strong>
              <span class="hint">{MODES[m].description}</span>
            </span>
          </label>
        ))}
      </div>
      {withSetup && (
        <div class="room-setup" data-testid="room-setup">
          <h4>In the meeting, for {mode.label}</h4>
          <h5>You, the host</h5>
          <RoomSetupSteps steps={mode.hostSteps} testId="room-setup-host" />
          <h5>Every other laptop</h5>
          <RoomSetupSteps steps={mode.otherSteps} testId="room-setup-members" />
        </div>
      )}
    </fieldset>
  );
}
