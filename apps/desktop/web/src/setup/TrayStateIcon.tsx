// A small drawing of the tray icon in one of its states.
export type TrayIconState = 'idle' | 'running' | 'muted' | 'recording' | 'reconnecting';

const COLOUR: Partial<Record<TrayIconState, string>> = { recording: '#d9362b', reconnecting: '#e8892b' };

export function TrayStateIcon({ state }: { state: TrayIconState }) {
  const colour = COLOUR[state] ?? 'currentColor';
  const dotted = state === 'running' || state === 'recording' || state === 'reconnecting';
  const mask = `tray-mask-${state}`;
  return (
    <span class="tray-state-icon" aria-hidden="true">
      <svg viewBox="-8 -3.2 80 64" width="42" height="33">
        <defs>
          <mask id={mask} maskUnits="userSpaceOnUse" x="-8" y="-3.2" width="80" height="64">
            <rect x="-8" y="-3.2" width="80" height="64" fill="#fff" />
            {dotted && <circle cx="7.6" cy="4.2" r="8.6" fill="#000" />}
            {state === 'muted' && <line x1="7" y1="2" x2="57" y2="55" stroke="#000" stroke-width="11" stroke-linecap="round" />}
          </mask>
        </defs>
        <g mask={`url(#${mask})`} fill={colour} stroke={colour}>
          <path d="M16 36v-6a16 16 0 0 1 32 0v6" fill="none" stroke-width="5" stroke-linecap="round" />
          <rect x="12" y="34" width="9" height="14" rx="4" stroke="none" />
          <rect x="43" y="34" width="9" height="14" rx="4" stroke="none" />
        </g>
        {dotted && <circle cx="7.6" cy="4.2" r="6" fill={colour} />}
        {state === 'muted' && <line x1="7" y1="2" x2="57" y2="55" stroke={colour} stroke-width="4.6" stroke-linecap="round" />}
      </svg>
    </span>
  );
}
