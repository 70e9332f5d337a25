// The room's warnings as a list, or a line saying there are none.
export function RoomWarnings({ warnings }: { warnings: readonly string[] }) {
  return (
    <div data-testid="room-warnings" aria-live="polite">
      <h3>Warnings</h3>
      {warnings.length === 0 ? (
        <p class="hint">No warnings.</p>
      ) : (
        <ul class="room-warning-list">
          {warnings.map((w) => (
            <li key={w}>{w}</li>
          ))}
        </ul>
      )}
    </div>
  );
}
