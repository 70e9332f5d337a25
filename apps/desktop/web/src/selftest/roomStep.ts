// The self-test's room pass: hosts a room, checks its code, invite and
// members, discovers the simulated rooms, switches the mode live and closes
// it, and has the native side confirm that the code was written to no file.
// Without rooms in this build it only says so.
import type * as T from '../api/types';
import type { Backend } from '../bridge/backend';
import type { AppStore } from '../store/AppStore';
import { check, freshErrors, waitFor } from './checks';

export type RoomCodeCheck = (code: string) => Promise<unknown>;

const ROOM_NAME = 'Selftest room';
// Two groups of four from the digits and the capitals without I, L, O and U.
const CODE = /^[0-9A-HJKMNP-TV-Z]{4}-[0-9A-HJKMNP-TV-Z]{4}$/;
const INVITE_PREFIX = 'vlmxroom://join?';
const SIMULATED_ROOMS = 2;

export const ROOM_SKIPPED = 'room: hidden in this build (ROOM_AVAILABLE is false), skipped';

export async function roomStep(
  store: AppStore,
  backend: Backend,
  roomAvailable: boolean,
  codeCheck: RoomCodeCheck,
): Promise<string> {
  if (!roomAvailable) return ROOM_SKIPPED;
  const role = () => store.settings.value?.room.role;
  const mode = () => store.settings.value?.room.mode;

  check(((await backend.getRoomStatus())?.role ?? 'none') === 'none', 'a room exists before the room step');
  await store.refreshAppState();
  check(role() === 'none', `the room role is ${role()} before the room step`);

  const hostErrors = freshErrors(store);
  check(await store.hostStart(ROOM_NAME, 'singleAudio'), `room_host_start failed: ${hostErrors()}`);
  let room: T.RoomStatus | null = null;
  await waitFor('the room to become active', async () => {
    room = await backend.getRoomStatus();
    return room?.state === 'active';
  });
  const hosted = room as unknown as T.RoomStatus;
  check(hosted.role === 'host' && hosted.roomName === ROOM_NAME, 'the room is not hosted under its name');
  const code = hosted.code ?? '';
  check(CODE.test(code) && code.replace('-', '').length === 8, `the room code ${JSON.stringify(hosted.code)} is malformed`);
  const invite = hosted.invite ?? '';
  check(
    invite.startsWith(INVITE_PREFIX) && (invite.includes(code) || invite.includes(code.replace('-', ''))),
    'the invite link does not carry the code',
  );
  const [self] = hosted.members;
  check(hosted.members.length === 1 && self?.isSelf && self.isHost, 'the room should hold only this computer, as host');
  check(Boolean(hosted.hostAddress) && Boolean(hosted.fingerprint), 'the room has no host address or fingerprint');
  await store.refreshAppState();
  check(role() === 'host', `the room role is ${role()} while hosting`);

  const files = await codeCheck(code);
  check(typeof files === 'number', 'selftest_room_code_check gave no answer');

  const found = await backend.roomDiscover();
  check(Array.isArray(found), 'room_discover gave no list');
  check(found.every((r) => !('code' in r)), 'a discovered room carries its code');
  check(found.length === SIMULATED_ROOMS, `expected ${SIMULATED_ROOMS} discovered rooms, got ${found.length}`);

  for (const next of ['speakerTiles', 'singleAudio'] as const) {
    const modeErrors = freshErrors(store);
    check(await store.setRoomMode(next), `room_set_mode ${next} failed: ${modeErrors()}`);
    await store.refreshAppState();
    check(mode() === next, `the settings did not follow the room mode ${next}`);
  }

  await store.leave();
  check(((await backend.getRoomStatus())?.role ?? 'none') === 'none', 'the room is still there after leaving');
  check(store.room.value === null && role() === 'none', 'leaving the room did not clear the store and settings');
  if (store.isActive.value) await store.stop();

  return (
    `room: hosted a room with a code and invite, ${found.length} rooms discovered, mode switched live, closed, ` +
    `the code is in none of ${files} files in the config folder`
  );
}
