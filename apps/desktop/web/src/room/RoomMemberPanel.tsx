// A joined laptop's view: the host, the link, its own microphone and lamp.
import type { RoomStatus } from '../api/types';
import { useStore } from '../store/context';
import { formatNumber } from '../vocab/format';
import { LevelMeter } from '../widgets/LevelMeter';
import { linkQuality } from './roomCodes';
import { RoomSetupSteps } from './RoomModePicker';
import { RoomStateHeader } from './RoomStateHeader';
import { levelText, MODES, RAW_MIC_WARNING } from './roomTexts';
import { RoomWarnings } from './RoomWarnings';

export function linkLine(net: RoomStatus['net']): string {
  const quality = linkQuality(net.lossPercent, net.jitterMs).label;
  const rtt = net.rttMs === null ? '' : `, round trip ${formatNumber(net.rttMs)} ms`;
  return `${quality}: loss ${formatNumber(net.lossPercent, 1)} %, jitter ${formatNumber(net.jitterMs)} ms${rtt}`;
}

function lamp(room: RoomStatus): { on: boolean; text: string } {
  if (room.state !== 'active') return { on: false, text: 'Not connected yet' };
  if (room.mode === 'speakerTiles')
    return room.floorHeld
      ? { on: true, text: 'Heard: your microphone is open in the meeting' }
      : { on: false, text: 'Not heard now: another laptop holds the floor' };
  return room.floorHeld ? { on: true, text: 'Heard: you are the loudest microphone now' } : { on: false, text: 'Not heard now' };
}

export function RoomMemberPanel({ room }: { room: RoomStatus }) {
  const store = useStore();
  const busy = store.state.busy.value.room;
  const host = room.members.find((m) => m.isHost);
  const self = room.members.find((m) => m.isSelf);
  const mode = MODES[room.mode];
  const light = lamp(room);
  const echo = self?.erleDb == null ? ' · echo canceller adapting' : ` · echo ${formatNumber(self.erleDb)} dB`;
  return (
    <section class="card room-panel" data-testid="room-member" aria-labelledby="room-member-title">
      <RoomStateHeader titleId="room-member-title" title={room.roomName === '' ? 'Joining…' : `Room: ${room.roomName}`} state={room.state}>
        <button type="button" data-testid="room-leave" disabled={busy} onClick={() => void store.leave()}>
          Leave
        </button>
      </RoomStateHeader>
      {room.state === 'hostGone' && (
        <p class="notice tone-warning" data-testid="room-host-gone">
          The host went away. This laptop keeps trying to reach it. You can leave the room now.
        </p>
      )}
      <dl class="room-facts">
        <dt>Host</dt>
        <dd data-testid="room-host-name">
          {host?.name ?? 'unknown'}
          {room.hostAddress && ` (${room.hostAddress})`}
        </dd>
        <dt>Mode</dt>
        <dd data-testid="room-mode-name">{mode.label}</dd>
        <dt>Link</dt>
        <dd data-testid="room-link">{linkLine(room.net)}</dd>
      </dl>
      <p data-testid="room-mode-text">{mode.memberText}</p>

      <h3>Your microphone</h3>
      <LevelMeter label="Your microphone" levelDb={self?.levelDb ?? -120} />
      <p class="hint" data-testid="room-own-level">
        {levelText(self?.levelDb ?? -120)}
        {echo}
      </p>
      <p class={`room-lamp${light.on ? ' on' : ''}`} data-testid="room-lamp" data-on={light.on ? 'true' : 'false'} aria-live="polite">
        {light.text}
      </p>

      <h3>In the meeting</h3>
      {room.rawMicBusy && (
        <p class="room-warning" data-testid="room-rawmic">
          {RAW_MIC_WARNING}
        </p>
      )}
      <RoomSetupSteps steps={mode.otherSteps} testId="room-setup-member" />
      <RoomWarnings warnings={room.warnings.filter((w) => w !== RAW_MIC_WARNING)} />
    </section>
  );
}
