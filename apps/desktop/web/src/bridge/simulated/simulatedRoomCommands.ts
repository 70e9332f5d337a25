// The room commands of the simulated native side. A room runs inside the
// engine and its role is a setting, so every change of role goes through the
// backend's settings; while a room is open its figures move and reach the page
// with the status.
import type * as T from '../../api/types';
import { clone, type CommandBus } from './commandBus';
import { SIMULATED_ROOMS, type SimulatedRoom } from './simulatedRoom';

export interface RoomEngine {
  // The settings in force, changed in place.
  settings(): T.Settings;
  // Called after a change of role: the engine starts again with the room.
  tookRoom(): void;
  emitStatus(): void;
  // Whether the running engine already sends the status on its own clock.
  sendsStatus(): boolean;
}

const NOT_AVAILABLE = 'Rooms are not available in this version.';

export class SimulatedRoomCommands {
  private timer: ReturnType<typeof setInterval> | null = null;

  constructor(
    private readonly bus: CommandBus,
    private readonly room: SimulatedRoom | null,
    private readonly engine: RoomEngine,
    private readonly discoveryDelayMs: () => number,
  ) {}

  roomHostStart = (name: string | null, mode: T.RoomMode) =>
    this.bus.reply<T.RoomStatus>('room_host_start', { name, mode }, () => {
      if (!this.room) throw NOT_AVAILABLE;
      const settings = this.engine.settings();
      const status = this.room.host(name, mode, settings.room.displayName);
      settings.room.mode = mode;
      settings.room.role = 'host';
      this.engine.tookRoom();
      this.follow();
      return status;
    });
  roomJoin = (code: string, hostAddress: string | null) =>
    this.bus.reply<T.RoomStatus>('room_join', { code, hostAddress }, () => {
      if (!this.room) throw NOT_AVAILABLE;
      const settings = this.engine.settings();
      const status = this.room.join(code, hostAddress, settings.room.displayName);
      settings.room.role = 'member';
      this.engine.tookRoom();
      if (status.hostAddress) settings.room.lastHostAddress = status.hostAddress;
      this.follow();
      return status;
    });
  roomLeave = () =>
    this.bus.reply('room_leave', {}, () => {
      this.room?.leave();
      const settings = this.engine.settings();
      const wasInRoom = settings.room.role !== 'none';
      settings.room.role = 'none';
      if (wasInRoom) this.engine.tookRoom();
      this.follow();
    });
  roomSetMode = (mode: T.RoomMode) =>
    this.bus.reply<T.RoomStatus>('room_set_mode', { mode }, () => {
      if (!this.room) throw 'Only the host of a room can change its mode.';
      this.engine.settings().room.mode = mode;
      return this.room.setMode(mode);
    });
  roomKick = (id: number) =>
    this.bus.reply<T.RoomStatus>('room_kick', { id }, () => {
      if (!this.room) throw 'Only the host of a room can remove a member.';
      return this.room.kick(id);
    });
  roomDiscover = () =>
    new Promise<T.FoundRoom[]>((resolve, reject) =>
      setTimeout(
        () =>
          this.bus
            .reply('room_discover', {}, () => {
              if (!this.room) throw NOT_AVAILABLE;
              return clone([...SIMULATED_ROOMS]);
            })
            .then(resolve, reject),
        this.discoveryDelayMs(),
      ),
    );
  getRoomStatus = () => this.bus.reply('get_room_status', {}, () => this.room?.current() ?? null);

  private follow(): void {
    const open = this.room?.current() !== null && this.room !== null;
    if (open && this.timer === null) {
      this.timer = setInterval(() => {
        this.room?.tick();
        if (!this.engine.sendsStatus()) this.engine.emitStatus();
      }, 500);
    } else if (!open && this.timer !== null) {
      clearInterval(this.timer);
      this.timer = null;
    }
    this.engine.emitStatus();
  }
}
