// The invite link as a QR code, or a note when the link is too long for one.
import { useMemo } from 'preact/hooks';
import { encodeQr, qrPathData } from './qr';

const LABEL = 'QR code of the room invite. Scan it on the other laptop to join.';
const QUIET = 3;

export function RoomQr({ text, sizePx = 176 }: { text: string; sizePx?: number }) {
  const qr = useMemo(() => {
    try {
      return encodeQr(text);
    } catch {
      return null;
    }
  }, [text]);
  if (!qr) {
    return (
      <p class="hint" data-testid="room-qr-error">
        The invite is too long for a QR code. Copy the link instead.
      </p>
    );
  }
  const extent = qr.size + QUIET * 2;
  const px = Math.max(21, sizePx);
  return (
    <svg
      class="room-qr"
      data-testid="room-qr"
      role="img"
      aria-label={LABEL}
      width={px}
      height={px}
      viewBox={`0 0 ${extent} ${extent}`}
      shape-rendering="crispEdges"
    >
      <title>{LABEL}</title>
      <rect width={extent} height={extent} fill="#fff" />
      <path d={qrPathData(qr, QUIET)} fill="#000" />
    </svg>
  );
}
