// The form that starts hosting a room.
import { useState } from 'preact/hooks';
import type { RoomMode } from '../api/types';
import { useStore } from '../store/context';
import { RoomModePicker } from './RoomModePicker';
import { RoomSpeakerPicker } from './RoomSpeakerPicker';
import { cleanRoomName } from './roomTexts';

export function RoomHostCard() {
  const store = useStore();
  const busy = store.state.busy.value.room;
  const [name, setName] = useState('');
  const [mode, setMode] = useState<RoomMode>(() => store.settings.value?.room.mode ?? 'singleAudio');
  return (
    <form
      class="card"
      data-testid="room-host-card"
      aria-labelledby="room-host-card-title"
      onSubmit={(e) => {
        e.preventDefault();
        void store.hostStart(name, mode);
      }}
    >
      <h3 id="room-host-card-title">Host a room</h3>
      <div class="field">
        <label for="host-name">Room name</label>
        <input
          id="host-name"
          data-testid="host-name"
          maxLength={40}
          placeholder="This computer's name"
          aria-describedby="host-name-hint"
          value={name}
          onInput={(e) => {
            const clean = cleanRoomName(e.currentTarget.value);
            e.currentTarget.value = clean;
            setName(clean);
          }}
        />
        <p class="hint" id="host-name-hint">
          Others see it in the list of rooms. Empty: this computer's name.
        </p>
      </div>
      <RoomModePicker value={mode} onChange={setMode} legend="Mode of the room" withSetup />
      {mode === 'speakerTiles' && <RoomSpeakerPicker />}
      <div>
        <button type="submit" class="primary" data-testid="host-start" disabled={busy}>
          {busy ? 'Starting…' : 'Start hosting'}
        </button>
      </div>
    </form>
  );
}
