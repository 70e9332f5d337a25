// One laptop of the room: link state, level, floor and its figures.
import type { RoomMember, RoomMode } from '../api/types';
import { formatNumber } from '../vocab/format';
import { linkQuality } from './roomCodes';
import { RoomMeter } from './RoomMeter';
import { levelText } from './roomTexts';

interface Props {
  member: RoomMember;
  mode: RoomMode;
  onRemove?: () => void;
}

export function memberNumbers(m: RoomMember): string {
  const echo = m.erleDb === null ? 'echo adapting' : `echo ${formatNumber(m.erleDb)} dB`;
  const link = `loss ${formatNumber(m.lossPercent, 1)} %, jitter ${formatNumber(m.jitterMs)} ms`;
  const mix = m.mixGainDb === null ? '' : `, mix ${formatNumber(m.mixGainDb, 1)} dB`;
  return `${echo} · ${link}${mix}`;
}

export function RoomMemberRow({ member: m, mode, onRemove }: Props) {
  const good = linkQuality(m.lossPercent, m.jitterMs).label === 'Good';
  const dot = !m.connected ? 'lost' : good ? 'ok' : 'warn';
  const status = !m.connected ? 'Lost' : good ? 'Connected' : 'Degraded';
  const tiles = mode === 'speakerTiles';
  return (
    <li class="room-member" data-testid={`member-${m.id}`} data-connected={m.connected ? 'true' : 'false'}>
      <div class="room-member-head">
        <span class={`room-dot ${dot}`} aria-hidden="true" />
        <strong>{m.name}</strong>
        {m.isSelf && ' (you)'}
        <span class="room-member-status" data-testid="member-status">
          {status}
        </span>
        {m.connected && m.voice && (
          <span class="chip" data-testid="member-voice">
            voice
          </span>
        )}
        {m.connected && m.floor && (
          <span
            class="chip tone-ok"
            data-testid="member-floor"
            title={tiles ? 'Holds the floor: its microphone is open in the meeting' : 'The loudest microphone now'}
          >
            {tiles ? 'OPEN' : 'Heard'}
          </span>
        )}
        {!m.isHost && onRemove && (
          <button type="button" class="small" data-testid={`kick-${m.id}`} aria-label={`Remove ${m.name} from the room`} onClick={onRemove}>
            Remove
          </button>
        )}
      </div>
      {m.connected ? (
        <>
          <div class="room-member-level">
            <RoomMeter name={m.name} levelDb={m.levelDb} noiseFloorDb={m.noiseFloorDb} />
            <span data-testid="member-level">{levelText(m.levelDb)}</span>
          </div>
          <p class="hint" data-testid="member-numbers">
            {memberNumbers(m)}
          </p>
        </>
      ) : (
        <p class="hint">Lost. It will come back by itself if the app is still open.</p>
      )}
      {m.rawMicBusy && (
        <p class="room-warning" data-testid="member-rawmic">
          Zoom is using the raw microphone. It may be in the meeting with its own microphone, which echoes. Ask{' '}
          {m.isSelf ? 'yourself' : m.name} to pick Vellumix Microphone there.
        </p>
      )}
    </li>
  );
}
