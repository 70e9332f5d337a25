// Saved presets: choose, load, save under a name (asking before replacing one
// of the same name in any case) and delete.
import { useRef, useState } from 'preact/hooks';
import { useStore } from '../store/context';
import { ConfirmDialog } from '../widgets/ConfirmDialog';

const MAX_NAME = 64;

export function PresetsCard() {
  const store = useStore();
  const presets = store.state.app.value?.presets ?? [];
  const busy = store.state.busy.value.presets;
  const [selected, setSelected] = useState('');
  const [form, setForm] = useState(false);
  const [name, setName] = useState('');
  const [fieldError, setFieldError] = useState('');
  const [overwrite, setOverwrite] = useState<string | null>(null);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [message, setMessage] = useState('');
  const select = useRef<HTMLSelectElement>(null);
  const saveAs = useRef<HTMLButtonElement>(null);
  const deleteButton = useRef<HTMLButtonElement>(null);
  const field = useRef<HTMLInputElement>(null);

  const openForm = () => {
    setConfirmDelete(false);
    setForm(true);
    setName(selected);
    setFieldError('');
    setOverwrite(null);
    // Selected, so that typing a new name replaces the pre-filled one.
    requestAnimationFrame(() => {
      field.current?.focus();
      field.current?.select();
    });
  };

  const closeForm = () => {
    setForm(false);
    setOverwrite(null);
    requestAnimationFrame(() => saveAs.current?.focus());
  };

  const save = async (trimmed: string) => {
    setOverwrite(null);
    if (await store.savePreset(trimmed)) {
      setSelected(trimmed);
      setForm(false);
      setMessage(`Saved preset "${trimmed}".`);
      requestAnimationFrame(() => saveAs.current?.focus());
    }
  };

  const submit = (e: Event) => {
    e.preventDefault();
    const trimmed = name.trim();
    if (trimmed === '') {
      setFieldError('Enter a name for the preset.');
      field.current?.focus();
      return;
    }
    if (trimmed.length > MAX_NAME) {
      setFieldError('Use 64 characters or fewer.');
      return;
    }
    const existing = presets.find((p) => p.toLowerCase() === trimmed.toLowerCase());
    if (existing !== undefined) setOverwrite(existing);
    else void save(trimmed);
  };

  const load = async () => {
    if (await store.loadPreset(selected)) setMessage(`Loaded preset "${selected}".`);
  };

  const remove = async () => {
    const target = selected;
    setConfirmDelete(false);
    if (await store.deletePreset(target)) {
      setMessage(`Deleted preset "${target}".`);
      setSelected((s) => (s === target ? '' : s));
      requestAnimationFrame(() => select.current?.focus());
    }
  };

  return (
    <div class="adv-block presets">
      <h3>Presets</h3>
      <label for="preset-select">Preset</label>
      <p class="hint" id="preset-hint">
        Settings including devices and the automatic mic level.
      </p>
      <select
        id="preset-select"
        ref={select}
        aria-describedby="preset-hint"
        data-testid="preset-select"
        value={selected}
        onChange={(e) => setSelected((e.currentTarget as HTMLSelectElement).value)}
      >
        <option value="">{presets.length === 0 ? 'No saved presets' : 'Choose a preset…'}</option>
        {presets.map((p) => (
          <option key={p} value={p}>
            {p}
          </option>
        ))}
      </select>
      <div class="button-row">
        <button type="button" data-testid="preset-load" disabled={selected === '' || busy} onClick={() => void load()}>
          Load
        </button>
        <button type="button" ref={saveAs} data-testid="preset-saveas" disabled={busy} onClick={openForm}>
          Save as…
        </button>
        <button
          type="button"
          ref={deleteButton}
          data-testid="preset-delete"
          disabled={selected === ''}
          onClick={() => {
            setForm(false);
            setConfirmDelete(true);
          }}
        >
          Delete…
        </button>
      </div>
      {form && (
        <form class="preset-form" onSubmit={submit}>
          <label for="preset-name">Preset name</label>
          <input
            id="preset-name"
            ref={field}
            data-testid="preset-name"
            maxLength={84}
            value={name}
            aria-invalid={fieldError !== ''}
            aria-describedby={fieldError ? 'preset-name-error' : undefined}
            onInput={(e) => {
              setName((e.currentTarget as HTMLInputElement).value);
              setFieldError('');
              setOverwrite(null);
            }}
          />
          {fieldError && (
            <p class="field-error" id="preset-name-error" data-testid="preset-name-error">
              {fieldError}
            </p>
          )}
          {overwrite !== null && (
            <div class="notice tone-warning" role="alertdialog" aria-label="Replace preset" data-testid="preset-confirm">
              <span>{`A preset named "${overwrite}" already exists. Replace it with the current settings?`}</span>
              <span class="notice-buttons">
                <button type="button" class="primary" data-testid="confirm-yes" onClick={() => void save(name.trim())}>
                  Overwrite
                </button>
                <button
                  type="button"
                  data-testid="confirm-no"
                  onClick={() => {
                    setOverwrite(null);
                    field.current?.focus();
                  }}
                >
                  Cancel
                </button>
              </span>
            </div>
          )}
          <div class="button-row">
            <button type="submit" class="primary" data-testid="preset-save" disabled={busy}>
              Save
            </button>
            <button type="button" onClick={closeForm}>
              Cancel
            </button>
          </div>
        </form>
      )}
      {confirmDelete && (
        <ConfirmDialog title="Delete preset" confirmLabel="Delete" danger busy={busy} onConfirm={() => void remove()} onCancel={() => setConfirmDelete(false)}>
          <p>{`Delete the preset "${selected}"? This cannot be undone.`}</p>
        </ConfirmDialog>
      )}
      <p class="preset-message" aria-live="polite" data-testid="preset-message">
        {message}
      </p>
    </div>
  );
}
