// The simulated side of rooms: hosting a room that two laptops join, joining
// one of the two rooms on the simulated network, the members' levels and link
// figures, and hooks that force a member's link, the raw microphone and the
// room state. Used only when the page is built with rooms switched on.
import type * as T from '../../api/types';
import { isInviteLink, normalizeRoomCode, parseInviteLink } from '../../room/roomCodes';
import { validRoomName } from '../../vocab/room';
import type { Random } from './random';

export const SIMULATED_ROOMS: readonly T.FoundRoom[] = [
  { name: 'Simulated boardroom', address: '127.0.0.1:47601', mode: 'singleAudio', members: 2, roomId: '5a1e0001' },
  { name: 'Simulated team room', address: '127.0.0.1:47602', mode: 'speakerTiles', members: 4, roomId: '5a1e0002' },
];
// The code each simulated room answers to.
export const SIMULATED_ROOM_CODES: Record<string, string> = { '5a1e0001': 'H4RT9BNW', '5a1e0002': 'K7QX2MZD' };

const HOST_CODE = 'M3KP7TWA';
const HOST_ADDRESS = '192.168.1.20:47600';
const COMPUTER_NAME = 'Demo laptop';
const ARRIVALS = ['Ben’s laptop', 'Cleo’s laptop'];

function member(id: number, name: string, patch: Partial<T.RoomMember> = {}): T.RoomMember {
  return {
    id,
    name,
    isSelf: false,
    isHost: false,
    connected: true,
    levelDb: -40,
    noiseFloorDb: -68,
    voice: false,
    floor: false,
    mixGainDb: null,
    erleDb: null,
    lossPercent: 0.2,
    jitterMs: 3,
    rawMicBusy: false,
    ...patch,
  };
}

export class SimulatedRoom {
  private status: T.RoomStatus | null = null;
  private timers: ReturnType<typeof setTimeout>[] = [];
  private links = new Map<number, { lossPercent: number; jitterMs: number }>();
  private forcedState: T.RoomStatus['state'] | null = null;
  private rawMic = false;

  constructor(
    private readonly random: Random,
    private readonly changed: () => void,
    private readonly stepMs = { start: 400, arrive: 900 },
  ) {}

  current(): T.RoomStatus | null {
    return this.status ? structuredClone(this.status) : null;
  }

  host(name: string | null, mode: T.RoomMode, displayName: string): T.RoomStatus {
    const trimmed = (name ?? '').trim();
    if ([...trimmed].length > 40) throw 'The room name can have at most 40 characters.';
    if (!validRoomName(trimmed)) throw 'The room name cannot contain control characters.';
    this.reset();
    const self = displayName.trim() || COMPUTER_NAME;
    const code = `${HOST_CODE.slice(0, 4)}-${HOST_CODE.slice(4)}`;
    this.status = this.base('host', mode, trimmed || self, self);
    this.status.members = [member(0, self, { isSelf: true, isHost: true, levelDb: -120, noiseFloorDb: -120 })];
    this.later(this.stepMs.start, () => {
      const s = this.status!;
      s.state = 'active';
      s.code = code;
      s.hostAddress = HOST_ADDRESS;
      s.invite = `vlmxroom://join?code=${HOST_CODE}&host=${encodeURIComponent(HOST_ADDRESS)}&rid=5a1e00ff&fp=3f9a-77c1-0b2e`;
      s.fingerprint = '3f9a-77c1-0b2e';
      s.discovery = 'announcing';
      s.playback = mode === 'speakerTiles' ? { removalDb: null, delayMs: null, ducking: false, routing: false } : null;
    });
    ARRIVALS.forEach((who, i) =>
      this.later(this.stepMs.start + this.stepMs.arrive * (i + 1), () => this.status?.members.push(member(i + 1, who))),
    );
    return this.current()!;
  }

  join(codeText: string, hostAddress: string | null, displayName: string): T.RoomStatus {
    const link = isInviteLink(codeText) ? parseInviteLink(codeText) : null;
    const code = link ? link.code : normalizeRoomCode(codeText);
    if (code === null) throw link ? 'The invite link has no valid room code.' : 'That is not a room code.';
    const address = link?.host ?? hostAddress;
    const room = address === null ? (SIMULATED_ROOMS.length === 1 ? SIMULATED_ROOMS[0] : undefined) : SIMULATED_ROOMS.find((r) => r.address === address);
    if (address === null && !room) throw 'More than one room was found. Choose the room from the list, or enter the host\u2019s address.';
    this.reset();
    const self = displayName.trim() || COMPUTER_NAME;
    this.status = this.base('member', room?.mode ?? 'singleAudio', '', self);
    this.status.state = 'connecting';
    this.status.hostAddress = address;
    const right = room !== undefined && SIMULATED_ROOM_CODES[room.roomId] === code;
    this.later(this.stepMs.start, () => {
      const s = this.status!;
      if (!right) {
        s.state = room ? 'wrongCode' : 'failed';
        if (!room) s.warnings = ['The host did not answer. Check the address and that the room is still open.'];
        return;
      }
      s.state = 'active';
      s.roomName = room.name;
      s.nodeId = 3;
      s.members = [
        member(0, room.name.replace('Simulated ', 'Host of the '), { isHost: true }),
        member(3, self, { isSelf: true, erleDb: 14 }),
        ...Array.from({ length: room.members - 2 }, (_, i) => member(4 + i, `Laptop ${i + 4}`)),
      ];
    });
    return this.current()!;
  }

  leave(): void {
    this.reset();
    this.status = null;
  }

  setMode(mode: T.RoomMode): T.RoomStatus {
    if (this.status?.role !== 'host') throw 'Only the host of a room can change its mode.';
    this.status.mode = mode;
    return this.current()!;
  }

  kick(id: number): T.RoomStatus {
    if (this.status?.role !== 'host') throw 'Only the host of a room can remove a member.';
    if (id === 0) throw 'The host cannot be removed from its own room.';
    if (!this.status.members.some((m) => m.id === id && !m.isHost)) throw 'That member is not in the room (they may have left already).';
    this.status.members = this.status.members.filter((m) => m.id !== id);
    return this.current()!;
  }

  // One step of the members' levels, voice, floor and link figures.
  tick(): void {
    const s = this.status;
    if (!s || s.state === 'starting' || s.state === 'connecting') return;
    if (this.forcedState) s.state = this.forcedState;
    let loudest: T.RoomMember | null = null;
    for (const m of s.members) {
      if (!m.connected) continue;
      const talking = this.random() < 0.4;
      m.levelDb = talking ? -22 - this.random() * 12 : -52 - this.random() * 8;
      m.voice = talking;
      const link = this.links.get(m.id);
      m.lossPercent = link?.lossPercent ?? this.random() * 0.6;
      m.jitterMs = link?.jitterMs ?? 2 + this.random() * 4;
      if (m.isSelf) m.rawMicBusy = this.rawMic;
      if (!m.isHost || m.isSelf) m.erleDb ??= 10;
      if (!loudest || m.levelDb > loudest.levelDb) loudest = m;
    }
    for (const m of s.members) m.floor = m === loudest && m.voice;
    s.floorHeld = s.members.some((m) => m.isSelf && m.floor);
    s.rawMicBusy = this.rawMic;
    const others = s.members.filter((m) => !m.isSelf && m.connected);
    const worst = others.reduce((a, m) => (m.lossPercent > a.lossPercent ? m : a), { lossPercent: 0, jitterMs: 0 });
    s.net = {
      ...s.net,
      txKbps: 64 + this.random() * 10,
      rxKbps: others.length * 64 + this.random() * 10,
      lossPercent: worst.lossPercent,
      jitterMs: Math.max(0, ...others.map((m) => m.jitterMs)),
      rttMs: s.role === 'member' ? 3 + this.random() * 4 : null,
    };
    if (s.playback) s.playback = { ...s.playback, removalDb: 18 + this.random() * 4, delayMs: 42, ducking: s.members.some((m) => m.voice) };
  }

  readonly force = {
    link: (id: number, lossPercent: number | null, jitterMs = 0) => {
      if (lossPercent === null) this.links.delete(id);
      else this.links.set(id, { lossPercent, jitterMs });
    },
    rawMic: (busy: boolean) => void (this.rawMic = busy),
    state: (state: T.RoomStatus['state'] | null) => void (this.forcedState = state),
    lost: (id: number) => {
      const m = this.status?.members.find((x) => x.id === id);
      if (m) m.connected = false;
    },
  };

  private base(role: T.RoomRole, mode: T.RoomMode, roomName: string, displayName: string): T.RoomStatus {
    return {
      role,
      mode,
      state: 'starting',
      roomName,
      displayName,
      nodeId: role === 'host' ? 0 : null,
      hostAddress: null,
      code: null,
      invite: null,
      fingerprint: null,
      members: [],
      floorHeld: false,
      rawMicBusy: false,
      warnings: [],
      net: { txKbps: 0, rxKbps: 0, lossPercent: 0, jitterMs: 0, rttMs: null, wrongCodeAttempts: 0, droppedPackets: 0 },
      playback: null,
      discovery: 'off',
    };
  }

  private later(ms: number, step: () => void): void {
    this.timers.push(
      setTimeout(() => {
        if (!this.status) return;
        step();
        this.tick();
        this.changed();
      }, ms),
    );
  }

  private reset(): void {
    for (const t of this.timers) clearTimeout(t);
    this.timers = [];
    this.forcedState = null;
  }
}
