// One display string for whatever a failed command rejected with. Native
// commands reject with plain strings, which reach the user unchanged.
export function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason !== null && typeof reason === 'object') {
    const message = (reason as { message?: unknown }).message;
    if (typeof message === 'string') return message;
  }
  return 'Unknown error';
}
