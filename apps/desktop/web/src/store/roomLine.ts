// The one-line summary of the room this computer is in.
import type { RoomStatus } from '../api/types';

const members = (n: number) => `${n} ${n === 1 ? 'member' : 'members'}`;

export function roomLine(room: RoomStatus | null, memberCount: number): string {
  if (!room || room.role === 'none') return '';
  const name = room.roomName;
  if (room.role === 'host') {
    if (room.state === 'starting') return `Room: ${name}, starting`;
    if (room.state === 'closed' || room.state === 'failed') return `Room: ${name}, ${room.state}`;
    return `Room: ${name}, hosting, ${members(memberCount)}`;
  }
  switch (room.state) {
    case 'hostGone':
      return 'Room host gone';
    case 'wrongCode':
      return 'Room: wrong code';
    case 'failed':
      return 'Room: could not connect';
    case 'closed':
      return 'Room closed';
    case 'starting':
    case 'connecting':
      return `Joining a room: ${name || 'looking for the host'}`;
    case 'reconnecting':
      return `In a room: ${name}, reconnecting`;
    default:
      return `In a room: ${name}, ${room.floorHeld ? 'you are heard' : 'you are not heard now'}`;
  }
}
