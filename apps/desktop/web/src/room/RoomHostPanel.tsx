// The host's view of its room: invite, mode, members, warnings and figures.
import { useState } from 'preact/hooks';
import type { RoomStatus } from '../api/types';
import { useStore } from '../store/context';
import { formatNumber } from '../vocab/format';
import { ConfirmDialog } from '../widgets/ConfirmDialog';
import { copyText } from '../widgets/copyText';
import { RoomMemberRow } from './RoomMemberRow';
import { RoomModePicker } from './RoomModePicker';
import { RoomQr } from './RoomQr';
import { RoomSpeakerPicker, speakerName } from './RoomSpeakerPicker';
import { RoomStateHeader } from './RoomStateHeader';
import { RoomWarnings } from './RoomWarnings';

export function netLine(net: RoomStatus['net']): string {
  const wrong = net.wrongCodeAttempts > 0 ? `, ${net.wrongCodeAttempts} wrong code attempts` : '';
  return (
    `Network: sending ${formatNumber(net.txKbps)} kbit/s, receiving ${formatNumber(net.rxKbps)} kbit/s, ` +
    `loss ${formatNumber(net.lossPercent, 1)} %, jitter ${formatNumber(net.jitterMs)} ms, ${net.droppedPackets} packets dropped${wrong}.`
  );
}

export function playbackLine(p: NonNullable<RoomStatus['playback']>, speaker: string): string {
  const removal = p.removalDb === null ? 'room voice removal adapting' : `room voices removed ${formatNumber(p.removalDb)} dB`;
  const delay = p.delayMs === null ? '' : ` · delay ${formatNumber(p.delayMs)} ms`;
  const ducking = p.ducking ? ' · ducking on' : ' · ducking off';
  const route = p.routing ? ` · playing to ${speaker}` : ' · no speaker chosen, so the audio is not played';
  return `Playback: ${removal}${delay}${ducking}${route}`;
}

type Dialog = { kind: 'close' } | { kind: 'kick'; id: number; name: string } | null;

export function RoomHostPanel({ room }: { room: RoomStatus }) {
  const store = useStore();
  const busy = store.state.busy.value.room;
  const [copied, setCopied] = useState('');
  const [dialog, setDialog] = useState<Dialog>(null);
  const others = room.members.filter((m) => !m.isHost);
  const anyoneConnected = others.some((m) => m.connected);
  const tiles = room.mode === 'speakerTiles';

  const copy = async (text: string, done: string) => {
    const line = (await copyText(text)) ? done : 'Could not copy. Select the text and copy it by hand.';
    setCopied(line);
    store.announce(line);
  };

  return (
    <section class="card room-panel" data-testid="room-host" aria-labelledby="room-host-title">
      <RoomStateHeader titleId="room-host-title" title={`Room: ${room.roomName}`} state={room.state}>
        <button type="button" class="danger" data-testid="room-close" disabled={busy} onClick={() => (anyoneConnected ? setDialog({ kind: 'close' }) : void store.leave())}>
          Close room
        </button>
      </RoomStateHeader>

      <div class="room-invite">
        <div class="room-invite-text">
          <h3>Room code</h3>
          {room.code && (
            <p class="room-code" data-testid="room-code" aria-label={`Room code: ${[...room.code.replace('-', '')].join(' ')}`}>
              {room.code}
            </p>
          )}
          <div class="room-buttons">
            <button type="button" data-testid="room-copy-code" disabled={!room.code} onClick={() => void copy(room.code ?? '', 'Room code copied')}>
              Copy code
            </button>
            <button type="button" data-testid="room-copy-link" disabled={!room.invite} onClick={() => void copy(room.invite ?? '', 'Invite link copied')}>
              Copy link
            </button>
          </div>
          <p class="hint" data-testid="room-copied" aria-live="polite">
            {copied}
          </p>
          {room.hostAddress && <p data-testid="room-address">Host address {room.hostAddress}</p>}
          {room.fingerprint && <p data-testid="room-fingerprint">Host key {room.fingerprint}</p>}
        </div>
        {room.invite && (
          <figure class="room-qr-box">
            <RoomQr text={room.invite} />
            <figcaption class="hint" data-testid="room-qr-caption">
              Scan this with the other laptop, or paste the link under Join a room. It holds the room code, so show it only to people in the room.
            </figcaption>
          </figure>
        )}
      </div>
      {room.discovery === 'unavailable' && (
        <p class="hint" data-testid="room-discovery-off">
          This laptop cannot announce the room on the network, so it will not appear in the list on other laptops. They can join with the code
          and the address above.
        </p>
      )}
      {room.discovery === 'announcing' && (
        <p class="hint">The room is announced on this network with its name, mode and member count only. The code is never part of it.</p>
      )}

      <h3>Mode</h3>
      <RoomModePicker value={room.mode} onChange={(m) => void store.setRoomMode(m)} withSetup disabled={busy} />
      <p class="hint">You can switch at any time. It takes effect on every laptop within moments.</p>
      {tiles && <RoomSpeakerPicker />}

      <h3>Members ({others.length})</h3>
      <ul class="room-members" data-testid="room-members">
        {room.members.map((m) => (
          <RoomMemberRow key={m.id} member={m} mode={room.mode} onRemove={() => setDialog({ kind: 'kick', id: m.id, name: m.name })} />
        ))}
      </ul>
      {others.length === 0 && (
        <p class="hint" data-testid="room-empty">
          Nobody has joined yet. Share the code or the QR code.
        </p>
      )}
      <p class="hint">
        The tick on a meter is the noise floor.{' '}
        {tiles ? 'OPEN marks the laptops whose microphone is open in the meeting.' : 'Heard marks the loudest microphone.'}
      </p>

      <RoomWarnings warnings={room.warnings} />
      <p class="hint" data-testid="room-net">
        {netLine(room.net)}
      </p>
      {room.playback && (
        <p class="hint" data-testid="room-playback">
          {playbackLine(room.playback, speakerName(store.state.devices.value.outputs, store.settings.value?.room.speakerDevice ?? null))}
        </p>
      )}

      {dialog?.kind === 'close' && (
        <ConfirmDialog
          title="Close the room?"
          confirmLabel="Close room"
          danger
          testId="close-confirm"
          busy={busy}
          onCancel={() => setDialog(null)}
          onConfirm={() => {
            setDialog(null);
            void store.leave();
          }}
        >
          <p>Everybody is disconnected and the room code stops working. Nothing was recorded or stored.</p>
        </ConfirmDialog>
      )}
      {dialog?.kind === 'kick' && (
        <ConfirmDialog
          title={`Remove ${dialog.name}?`}
          confirmLabel="Remove"
          danger
          testId="kick-confirm"
          busy={busy}
          onCancel={() => setDialog(null)}
          onConfirm={() => {
            const id = dialog.id;
            setDialog(null);
            void store.kick(id);
          }}
        >
          <p>{dialog.name} is disconnected from the room. It can join again with the code. Its owner sees that the host removed it.</p>
        </ConfirmDialog>
      )}
    </section>
  );
}
