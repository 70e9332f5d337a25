// A room panel's heading with its state pill and the panel's own button.
import type { ComponentChildren } from 'preact';
import type { RoomStatus } from '../api/types';
import { STATE_PILL, TONE_CLASS } from './roomTexts';

interface Props {
  titleId: string;
  title: string;
  state: RoomStatus['state'];
  children: ComponentChildren;
}

export function RoomStateHeader({ titleId, title, state, children }: Props) {
  const pill = STATE_PILL[state];
  return (
    <div class="room-panel-head">
      <h2 id={titleId} class="room-first-heading" tabIndex={-1}>
        {title}
      </h2>
      <span class={`pill ${TONE_CLASS[pill.tone]}`} data-testid="room-state" aria-live="polite">
        {pill.label}
      </span>
      {children}
    </div>
  );
}
