// The Room page: the start view, or the panel of the room this laptop hosts
// or has joined.
import { useEffect, useRef } from 'preact/hooks';
import { useStore } from '../store/context';
import { RoomHostCard } from './RoomHostCard';
import { RoomHostPanel } from './RoomHostPanel';
import { RoomJoinCard } from './RoomJoinCard';
import { RoomMemberPanel } from './RoomMemberPanel';
import { cleanRoomName } from './roomTexts';
import './room.css';

function RoomStartView() {
  const store = useStore();
  const displayName = store.settings.value?.room.displayName ?? '';
  return (
    <>
      <section class="card" aria-labelledby="rv-title">
        <h2 id="rv-title" data-testid="rv-title" class="room-first-heading" tabIndex={-1}>
          Room
        </h2>
        <p>
          Use several laptops in one meeting room. One laptop hosts, the others join over your local network. The audio is encrypted, stays in
          the room and is never recorded.
        </p>
        {!store.isActive.value && (
          <p class="hint" data-testid="room-engine-note">
            Starting or joining a room starts the audio engine. Choose the devices in Devices first if you have not.
          </p>
        )}
        <div class="field">
          <label for="room-display-name">Your name in rooms</label>
          <input
            id="room-display-name"
            data-testid="room-display-name"
            maxLength={40}
            aria-describedby="room-display-name-hint"
            value={displayName}
            onInput={(e) => {
              const clean = cleanRoomName(e.currentTarget.value);
              e.currentTarget.value = clean;
              store.patchSettings((s) => void (s.room.displayName = clean));
            }}
          />
          <p class="hint" id="room-display-name-hint">
            Shown to the others. Empty: this computer's name.
          </p>
        </div>
      </section>
      <div class="room-cards">
        <RoomHostCard />
        <RoomJoinCard />
      </div>
    </>
  );
}

export function RoomView() {
  const store = useStore();
  const room = store.room.value;
  const role = room?.role ?? 'none';
  const page = useRef<HTMLDivElement>(null);
  const lastRole = useRef(role);

  useEffect(() => {
    if (lastRole.current === role) return;
    lastRole.current = role;
    const active = document.activeElement;
    const inside = !active || active === document.body || (page.current?.contains(active) ?? false);
    if (inside) page.current?.querySelector<HTMLElement>('.room-first-heading')?.focus();
  }, [role]);

  return (
    <div class="room-view" data-testid="room-view" ref={page}>
      {room && role === 'host' ? <RoomHostPanel room={room} /> : room && role === 'member' ? <RoomMemberPanel room={room} /> : <RoomStartView />}
    </div>
  );
}
