// Stands in for a page of the main window that this build does not carry yet.
export function PendingPage(_props: { onGoHelp?: () => void }) {
  return <p class="hint">This page is not part of this build yet.</p>;
}
