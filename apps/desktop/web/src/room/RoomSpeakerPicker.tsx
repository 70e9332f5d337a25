// Where the host plays the cleaned meeting audio in speaker tiles.
import type { DeviceInfo } from '../api/types';
import { useStore } from '../store/context';
import { isOwnOutput } from '../vocab/devices';

export function speakerChoices(outputs: readonly DeviceInfo[]): DeviceInfo[] {
  return outputs.filter(
    (d) => !isOwnOutput(d) && !/blackhole|vellumix/i.test(d.name) && !d.id.toLowerCase().includes('com.vellumix'),
  );
}

// The chosen speaker's name as the playback line says it.
export function speakerName(outputs: readonly DeviceInfo[], chosen: string | null): string {
  if (chosen === null) return 'the chosen speaker';
  return outputs.find((d) => d.id === chosen)?.name ?? 'the saved speaker';
}

export function RoomSpeakerPicker() {
  const store = useStore();
  const chosen = store.settings.value?.room.speakerDevice ?? null;
  const outputs = speakerChoices(store.state.devices.value.outputs);
  const missing = chosen !== null && !outputs.some((d) => d.id === chosen);
  return (
    <div class="field room-speaker" data-testid="room-speaker">
      <label for="room-speaker-select">Speaker for the meeting audio</label>
      <p class="hint" id="room-speaker-hint">
        The app plays the cleaned meeting audio there, without the room voices. In Zoom, pick Vellumix Speaker as the speaker. Changing it
        restarts the room audio.
      </p>
      <select
        id="room-speaker-select"
        aria-describedby="room-speaker-hint"
        value={chosen ?? ''}
        onChange={(e) => {
          const id = e.currentTarget.value;
          store.patchSettings((s) => void (s.room.speakerDevice = id === '' ? null : id));
        }}
      >
        <option value="">No speaker chosen</option>
        {missing && <option value={chosen}>The saved speaker is not connected</option>}
        {outputs.map((d) => (
          <option key={d.id} value={d.id}>
            {d.isDefault ? `${d.name} (system default)` : d.name}
          </option>
        ))}
      </select>
    </div>
  );
}
