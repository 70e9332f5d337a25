import { useStore } from '../store/context';
import { trayPlace } from '../vocab/trayPlace';
import { AppIcon } from '../widgets/icons';
import { TrayStateIcon, type TrayIconState } from './TrayStateIcon';

const STATES: { id: TrayIconState; label: string; text: string }[] = [
  { id: 'idle', label: 'Plain headset', text: 'Stopped. Nothing is processing.' },
  { id: 'running', label: 'Headset with a dot', text: 'Running. Your microphone is on and being cleaned.' },
  { id: 'muted', label: 'Slashed headset', text: 'Muted. The engine runs, but nothing is sent on.' },
  { id: 'recording', label: 'Red headset with a red dot', text: 'Recording. A recording is being saved.' },
  { id: 'reconnecting', label: 'Amber headset with a dot', text: 'Reconnecting. A device was lost and the app is trying to get it back.' },
];

export function StepDone() {
  const store = useStore();
  const platform = store.state.virtualMic.value?.platform ?? 'macos';
  const where =
    platform === 'macos'
      ? 'in the menu bar at the top right of your screen'
      : platform === 'windows'
        ? 'in the notification area at the right end of the taskbar'
        : 'in your system tray';
  const tray = trayPlace();
  return (
    <div class="setup-step" data-testid="step-done">
      <p class="setup-lead">Vellumix is ready. It keeps running from the {tray}.</p>
      <section data-testid="done-tray">
        <h3>The {tray} icon</h3>
        <p>Look for the headset icon {where}. Its look tells you the state:</p>
        <ul class="tray-states" aria-label={`What the ${tray} icon shows`}>
          {STATES.map((s) => (
            <li key={s.id} data-testid={`done-state-${s.id}`}>
              <TrayStateIcon state={s.id} />
              <span>
                <strong>{s.label}</strong> {s.text}
              </span>
            </li>
          ))}
        </ul>
      </section>
      {platform === 'macos' && (
        <p class="hint" data-testid="done-notch">
          Can't see the menu-bar icon? A notch can hide it. Use ⌥⌘M or the switch in the app.
        </p>
      )}
      <p class="notice tone-accent setup-callout" data-testid="done-reopen">
        <AppIcon name="info" />
        <span>
          <strong>To run this again:</strong> Devices &gt; Advanced &gt; Run setup again.
        </span>
      </p>
    </div>
  );
}
