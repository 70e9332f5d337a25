import { useStore } from '../store/context';
import { trayPlace } from '../vocab/trayPlace';
import { ToggleSwitch } from '../widgets/ToggleSwitch';

export function StepStartup() {
  const store = useStore();
  const prefs = store.state.prefs.value;
  return (
    <div class="setup-step" data-testid="step-startup">
      {prefs && (
        <>
          <p class="setup-lead">Choose how Vellumix starts. You can change this later.</p>
          <ToggleSwitch
            data-testid="setup-open-at-login"
            label="Open at login"
            checked={prefs.openAtLogin}
            disabled={!prefs.openAtLoginSupported}
            hint={prefs.openAtLoginSupported ? `Opens Vellumix in the ${trayPlace()} when you log in.` : 'Not available on this system.'}
            onChange={(v) => void store.setPrefs({ openAtLogin: v })}
          />
          <ToggleSwitch
            data-testid="setup-auto-start"
            label="Start processing automatically"
            checked={prefs.autoStartEngine}
            hint="Starts cleaning your microphone when the app opens."
            onChange={(v) => void store.setPrefs({ autoStartEngine: v })}
          />
        </>
      )}
    </div>
  );
}
