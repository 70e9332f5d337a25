// Room codes, invite links, host addresses and link grades as the room page
// reads them. The native side checks codes and links again.
import { validHostAddress } from '../vocab/room';

const CODE_ALPHABET = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';
const INVITE_SCHEME = 'vlmxroom://';

// The 8 symbols of a room code, however it was typed, or null.
export function normalizeRoomCode(text: string): string | null {
  const code = text
    .replace(/[\s-]/gu, '')
    .toUpperCase()
    .replace(/[IL]/g, '1')
    .replace(/O/g, '0');
  return [...code].length === 8 && [...code].every((c) => CODE_ALPHABET.includes(c)) ? code : null;
}

export function isInviteLink(text: string): boolean {
  return text.trim().toLowerCase().startsWith(INVITE_SCHEME);
}

export interface InviteParts {
  code: string | null;
  host: string | null;
  roomId: string | null;
  fingerprint: string | null;
}

export function parseInviteLink(text: string): InviteParts | null {
  if (!isInviteLink(text)) return null;
  const parts: InviteParts = { code: null, host: null, roomId: null, fingerprint: null };
  const trimmed = text.trim();
  const q = trimmed.indexOf('?');
  if (q < 0) return parts;
  for (const piece of trimmed.slice(q + 1).split('&')) {
    const eq = piece.indexOf('=');
    if (eq < 0) continue;
    let value: string;
    try {
      value = decodeURIComponent(piece.slice(eq + 1));
    } catch {
      continue;
    }
    switch (piece.slice(0, eq)) {
      case 'code':
        parts.code = normalizeRoomCode(value);
        break;
      case 'host':
        parts.host = value;
        break;
      case 'rid':
        parts.roomId = value;
        break;
      case 'fp':
        parts.fingerprint = value;
        break;
    }
  }
  return parts;
}

export function isLanAddress(text: string): boolean {
  return validHostAddress(text.trim());
}

export type Quality = 'Good' | 'Fair' | 'Poor';
export type Tone = 'ok' | 'warn' | 'danger' | 'accent';

export function linkQuality(lossPercent: number, jitterMs: number): { label: Quality; tone: Tone } {
  if (lossPercent >= 5 || jitterMs >= 30) return { label: 'Poor', tone: 'danger' };
  if (lossPercent >= 1.5 || jitterMs >= 12) return { label: 'Fair', tone: 'warn' };
  return { label: 'Good', tone: 'ok' };
}
