// Checks of room names and host addresses, shared by the simulated backend and
// the room page.

export function validRoomName(name: string): boolean {
  // eslint-disable-next-line no-control-regex
  return [...name].length <= 40 && !/[\u0000-\u001f\u007f]/.test(name);
}

export function validHostAddress(text: string): boolean {
  const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3}):(\d{1,5})$/.exec(text);
  if (!m) return false;
  const parts = m.slice(1, 5);
  if (parts.some((p) => (p.length > 1 && p.startsWith('0')) || Number(p) > 255)) return false;
  const port = m[5]!;
  if (port.startsWith('0') || Number(port) < 1 || Number(port) > 65535) return false;
  const [a, b] = parts.map(Number) as [number, number];
  return (
    a === 10 || a === 127 || (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168) || (a === 169 && b === 254)
  );
}
