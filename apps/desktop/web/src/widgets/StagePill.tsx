// Says whether a section's processing stage runs in the current mode.
export function StagePill({ enabled }: { enabled: boolean }) {
  return (
    <span class={`pill ${enabled ? 'tone-ok' : 'tone-neutral'}`} data-testid="stage-pill">
      {enabled ? 'On in this mode' : 'Off in this mode'}
    </span>
  );
}
