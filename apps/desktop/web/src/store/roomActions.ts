// Rooms: host, join, switch the mode, remove a member, leave and look for
// rooms on the network. A status that says the join went wrong leaves the room
// at once and shows why; arrivals, departures and a busy built-in microphone
// are announced.
import type { ReadonlySignal } from '@preact/signals';
import type * as T from '../api/types';
import { errorText } from '../bridge/errorText';
import type { StoreCore } from './storeCore';
import { json } from './values';

export class RoomActions {
  private roomProblemLeave = false;
  private discoverRun = false;

  constructor(
    private readonly core: StoreCore,
    private readonly isHost: ReadonlySignal<boolean>,
  ) {}

  private roomProblemOf(status: T.RoomStatus): string | null {
    if (status.role === 'member' && status.state === 'wrongCode') return 'Wrong code, or this is not the room you meant.';
    if (status.state === 'failed' && status.nodeId === null) return status.warnings[0] ?? 'Could not join the room.';
    return null;
  }

  takeRoomStatus(status: T.RoomStatus | null): boolean {
    const { backend, state, messages, sync } = this.core;
    const problem = status ? this.roomProblemOf(status) : null;
    if (problem !== null) {
      state.roomProblem.value = problem;
      state.room.value = null;
      if (!this.roomProblemLeave) {
        this.roomProblemLeave = true;
        messages.announce(problem);
        void messages
          .report(backend.roomLeave)
          .then(() => sync.refreshAppState())
          .finally(() => (this.roomProblemLeave = false));
      }
      return false;
    }
    if (this.roomProblemLeave) return false;
    const next = status && status.role !== 'none' ? status : null;
    this.announceRoomChanges(state.room.value, next);
    if (json(next) !== json(state.room.value)) state.room.value = next;
    return true;
  }

  private announceRoomChanges(before: T.RoomStatus | null, after: T.RoomStatus | null): void {
    const announce = this.core.messages.announce;
    const others = (r: T.RoomStatus | null) => new Map((r?.members ?? []).filter((m) => m.connected && !m.isSelf).map((m) => [m.id, m]));
    const a = others(before);
    const b = others(after);
    for (const [id, m] of b) if (!a.has(id)) announce(`${m.name} joined the room`);
    for (const [id, m] of a) if (!b.has(id)) announce(`${m.name} left the room`);
    if (after?.rawMicBusy && !before?.rawMicBusy)
      announce('Warning: another app is using your built-in microphone. Pick Vellumix Microphone there.');
    for (const [id, m] of b)
      if (m.rawMicBusy && !a.get(id)?.rawMicBusy) announce(`Warning: ${m.name} has another app using its built-in microphone`);
  }

  private roomCommand(call: () => Promise<T.RoomStatus>, onDone?: (s: T.RoomStatus) => void): Promise<boolean> {
    const { state, messages, sync } = this.core;
    return messages.withBusy('room', async () => {
      await sync.flushSettings();
      const problems = state.roomProblem.value;
      const status = await messages.report(call);
      let ok = false;
      if (status && state.roomProblem.value === problems) {
        ok = this.takeRoomStatus(status);
        if (ok) onDone?.(status);
      }
      await sync.refreshAppState();
      return ok && state.room.value !== null && state.roomProblem.value === '';
    });
  }

  refreshRoom = async (): Promise<void> => {
    try {
      this.takeRoomStatus(await this.core.backend.getRoomStatus());
    } catch (e) {
      this.core.messages.pushError(errorText(e));
    }
  };

  clearRoomProblem = (): void => void (this.core.state.roomProblem.value = '');

  hostStart = (name: string, mode: T.RoomMode): Promise<boolean> => {
    this.clearRoomProblem();
    const trimmed = name.trim();
    return this.roomCommand(
      () => this.core.backend.roomHostStart(trimmed === '' ? null : trimmed, mode),
      (s) => this.core.messages.announce(`Hosting room ${s.roomName}`),
    );
  };

  join = (code: string, hostAddress: string): Promise<boolean> => {
    this.clearRoomProblem();
    const host = hostAddress.trim();
    return this.roomCommand(
      () => this.core.backend.roomJoin(code.trim(), host === '' ? null : host),
      (s) => this.core.messages.announce(`Joining ${s.roomName || 'the room'}`),
    );
  };

  setRoomMode = (mode: T.RoomMode): Promise<boolean> =>
    this.roomCommand(
      () => this.core.backend.roomSetMode(mode),
      () => this.core.messages.announce(mode === 'singleAudio' ? 'Mode: Single audio' : 'Mode: Speaker tiles'),
    );

  kick = (id: number): Promise<boolean> => {
    const name = this.core.state.room.value?.members.find((m) => m.id === id)?.name ?? 'The member';
    return this.roomCommand(
      () => this.core.backend.roomKick(id),
      () => this.core.messages.announce(`${name} was removed from the room`),
    );
  };

  leave = async (): Promise<void> => {
    const { backend, state, messages, sync } = this.core;
    const wasHost = this.isHost.value;
    try {
      await backend.roomLeave();
      state.room.value = null;
      messages.announce(wasHost ? 'Room closed' : 'You left the room');
    } catch (e) {
      messages.pushError(errorText(e));
    }
    await sync.refreshAppState();
  };

  discover = async (announceResult = true): Promise<void> => {
    const { backend, state, messages } = this.core;
    if (this.discoverRun) return;
    this.discoverRun = true;
    state.discovering.value = true;
    try {
      const found = await messages.report(backend.roomDiscover);
      if (found) {
        state.discovered.value = found;
        state.discoveredOnce.value = true;
        if (announceResult) {
          const n = found.length;
          messages.announce(n === 0 ? 'No rooms found' : `${n} ${n === 1 ? 'room' : 'rooms'} found`);
        }
      }
    } finally {
      this.discoverRun = false;
      state.discovering.value = false;
    }
  };
}
