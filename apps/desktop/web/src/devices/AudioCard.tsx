// The "Audio" card of the Devices page: automatic mic level, the output the
// cleaned voice goes to with its warnings, and the buffer size.
import { useStore } from '../store/context';
import { feedbackRisk } from '../vocab/devices';
import { BUFFER_SIZES } from '../vocab/limits';
import { InfoTip } from '../widgets/InfoTip';
import { ToggleSwitch } from '../widgets/ToggleSwitch';
import { outputChoices, outputWarning } from './outputChoices';

export function AudioCard() {
  const store = useStore();
  const settings = store.settings.value;
  if (!settings) return null;
  const devices = store.state.devices.value;
  const platform = store.state.virtualMic.value?.platform ?? 'macos';
  const choices = outputChoices(devices.outputs, settings.outputDevice, platform);
  const own = choices.find((c) => c.own);
  const issue = store.outputIssue.value;
  const risk = feedbackRisk(devices, settings);
  const warning = outputWarning(issue, risk && !settings.allowFeedback);
  const showAllow = risk && settings.outputDevice !== null && (!issue || issue.chosen || settings.allowFeedback);

  const chooseOutput = (id: string) =>
    store.patchSettings((s) => {
      s.outputDevice = id === '' ? null : id;
      const listed = choices.find((c) => c.id === id);
      s.keepOutput = listed !== undefined && !listed.own;
    });

  return (
    <section class="card" data-testid="devices-card" aria-labelledby="audio-card-title">
      <h3 id="audio-card-title">Audio</h3>
      <div class="with-tip">
        <ToggleSwitch label="Automatic mic level" hint="Keeps your voice at a steady level." data-testid="auto-mic-level" checked={settings.autoMicLevel ?? true} onChange={(on) => store.patchSettings((s) => void (s.autoMicLevel = on))} />
        <InfoTip label="Automatic mic level">
          Slowly turns a hot microphone down (up to 12 dB) and a quiet one up (up to 6 dB), only while you speak. It does not act in the Original mode. For a very quiet microphone, raising the input volume in Sound settings is still best.
        </InfoTip>
      </div>
      <div class="setting-row stacked">
        <div class="setting-text">
          <span class="title-with-tip">
            <label class="setting-title" for="output-select">
              Send cleaned audio to
            </label>
            <InfoTip label="Send cleaned audio to">
              Zoom, Teams and Meet listen to Vellumix Microphone. Only change this to record into another program or to listen yourself with headphones.
            </InfoTip>
          </span>
          <span class="hint" data-testid="output-hint">
            Leave on Vellumix unless you know why.
          </span>
        </div>
        <select id="output-select" data-testid="output-select" value={settings.outputDevice ?? ''} onChange={(e) => chooseOutput((e.currentTarget as HTMLSelectElement).value)}>
          <option value="" disabled>
            Select an output…
          </option>
          {choices.map((c) => (
            <option key={c.id} value={c.id}>
              {c.label}
            </option>
          ))}
        </select>
      </div>
      {warning && (
        <div class="notice tone-warning" role="alert" data-testid="output-warning">
          <span data-testid="output-warning-text">{warning.text}</span>
          {warning.fix && own && (
            <button
              type="button"
              data-testid="output-use-auto"
              onClick={() =>
                store.patchSettings((s) => {
                  s.outputDevice = own.id;
                  s.keepOutput = false;
                })
              }
            >
              Use Vellumix
            </button>
          )}
        </div>
      )}
      {showAllow && (
        <label class="check-line" data-testid="feedback-check">
          <input type="checkbox" data-testid="allow-feedback" checked={settings.allowFeedback} onChange={(e) => store.patchSettings((s) => void (s.allowFeedback = (e.currentTarget as HTMLInputElement).checked))} />
          I’m using headphones / allow this anyway
        </label>
      )}
      <div class="setting-row">
        <div class="setting-text">
          <label class="setting-title" for="buffer-select">
            Buffer size
          </label>
          <span class="hint">Smaller is faster but may crackle.</span>
        </div>
        <select
          id="buffer-select"
          data-testid="buffer-select"
          value={settings.bufferFrames === null ? '' : String(settings.bufferFrames)}
          onChange={(e) => {
            const v = (e.currentTarget as HTMLSelectElement).value;
            store.patchSettings((s) => void (s.bufferFrames = v === '' ? null : Number(v)));
          }}
        >
          <option value="">Automatic</option>
          {BUFFER_SIZES.map((n) => (
            <option key={n} value={String(n)}>
              {n} frames
            </option>
          ))}
        </select>
      </div>
    </section>
  );
}
