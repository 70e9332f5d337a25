// The form that joins a room by code or invite link, with the rooms found on
// this network.
import { useEffect, useRef, useState } from 'preact/hooks';
import { useStore } from '../store/context';
import { isInviteLink, isLanAddress, normalizeRoomCode, parseInviteLink } from './roomCodes';
import { MODES, membersText } from './roomTexts';

export function RoomJoinCard() {
  const store = useStore();
  const busy = store.state.busy.value.room;
  const [code, setCode] = useState('');
  const [address, setAddress] = useState('');
  const [chosen, setChosen] = useState<string | null>(null);
  const [error, setError] = useState('');
  const filled = useRef(false);
  const codeField = useRef<HTMLInputElement>(null);
  const addressField = useRef<HTMLInputElement>(null);
  const lastHost = store.settings.value?.room.lastHostAddress ?? null;

  useEffect(() => {
    if (!filled.current && lastHost) {
      filled.current = true;
      setAddress(lastHost);
    }
  }, [lastHost]);
  useEffect(() => void store.discover(false), []);

  const link = isInviteLink(code) ? parseInviteLink(code) : null;
  const linkHost = link?.host ?? null;
  const searching = store.state.discovering.value;
  const found = store.state.discovered.value;

  const submit = async () => {
    setError('');
    store.clearRoomProblem();
    const text = code.trim();
    const fail = (message: string, field: HTMLInputElement | null) => {
      setError(message);
      field?.focus();
    };
    if (link && link.code === null) return fail('That invite link has no valid room code.', codeField.current);
    if (!link && normalizeRoomCode(text) === null)
      return fail(
        'That does not look like a room code. A code has 8 letters and digits, like H4RT-9BNW. You can also paste the vlmxroom:// link.',
        codeField.current,
      );
    if (!link && address.trim() !== '' && !isLanAddress(address))
      return fail('The host address must look like 192.168.1.20:47600 and be on your local network.', addressField.current);
    const ok = await store.join(text, link ? '' : address);
    if (ok) setCode('');
    else codeField.current?.focus();
  };

  return (
    <form
      class="card"
      data-testid="room-join-card"
      aria-labelledby="room-join-card-title"
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <h3 id="room-join-card-title">Join a room</h3>
      <div class="field">
        <label for="join-code">Room code or invite link</label>
        <input
          id="join-code"
          ref={codeField}
          data-testid="join-code"
          autocapitalize="characters"
          spellcheck={false}
          placeholder="H4RT-9BNW"
          aria-describedby="join-code-hint"
          value={code}
          onInput={(e) => setCode(e.currentTarget.value)}
        />
        <p class="hint" id="join-code-hint">
          The host shows the code, or a link, on its Room page. You can paste the link instead of the code.
        </p>
        {linkHost && (
          <p class="hint" data-testid="join-link-host">
            The link names the host {linkHost}.
          </p>
        )}
      </div>

      <div class="room-found-head">
        <h4>Rooms on this network</h4>
        <button type="button" class="small" data-testid="join-refresh" disabled={searching} onClick={() => void store.discover(true)}>
          {searching ? 'Searching…' : 'Refresh'}
        </button>
      </div>
      <ul class="room-found" data-testid="join-found">
        {found.map((r) => (
          <li key={r.roomId}>
            <button
              type="button"
              data-testid={`found-${r.roomId}`}
              aria-pressed={r.address === chosen}
              onClick={() => {
                setAddress(r.address);
                setChosen(r.address);
                setError('');
              }}
            >
              <strong>{r.name}</strong>
              <span class="hint">
                {MODES[r.mode].label} · {membersText(r.members)} · {r.address}
              </span>
            </button>
          </li>
        ))}
      </ul>
      {searching && <p class="hint">Looking for rooms…</p>}
      {!searching && store.state.discoveredOnce.value && found.length === 0 && (
        <p class="hint" data-testid="join-none">
          No rooms found. Ask the host for the code and the address, or press Refresh.
        </p>
      )}
      {chosen && (
        <p class="hint" data-testid="join-picked">
          Chosen: the room at {chosen}. Now type its code.
        </p>
      )}

      <div class="field">
        <label for="join-address">Host address (optional)</label>
        <input
          id="join-address"
          ref={addressField}
          data-testid="join-address"
          inputMode="decimal"
          placeholder="192.168.1.20:47600"
          aria-describedby="join-address-hint"
          disabled={linkHost !== null}
          value={address}
          onInput={(e) => {
            const v = e.currentTarget.value;
            setAddress(v);
            if (v !== chosen) setChosen(null);
          }}
        />
        <p class="hint" id="join-address-hint">
          Leave it empty to find the host by itself. Type it when the room is not in the list. The last host you joined is remembered.
        </p>
      </div>
      <p class="field-error" data-testid="join-problem" role="alert">
        {error || store.state.roomProblem.value}
      </p>
      <div>
        <button type="submit" class="primary" data-testid="join-submit" disabled={busy || code === ''}>
          {busy ? 'Joining…' : 'Join room'}
        </button>
      </div>
    </form>
  );
}
