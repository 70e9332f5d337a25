import { useStore } from '../store/context';
import { BrandMark } from '../widgets/BrandMark';
import { AppIcon } from '../widgets/icons';
import { STEPS } from './steps';

export function StepWelcome() {
  const store = useStore();
  const mac = store.state.virtualMic.value?.platform === 'macos';
  return (
    <div class="setup-step" data-testid="step-welcome">
      <div data-testid="welcome-logo" class="welcome-logo">
        <BrandMark size={72} />
      </div>
      <p class="setup-lead">Vellumix removes background noise from your microphone while you talk.</p>
      <p class="notice tone-accent setup-callout" data-testid="welcome-privacy">
        <AppIcon name="lock" />
        {mac ? 'Your audio never leaves this Mac.' : 'Your audio never leaves this computer.'}
      </p>
      <p data-testid="welcome-time">
        About <strong>2 minutes</strong>. You can skip any step.
      </p>
      <h3>What we will do</h3>
      <ol data-testid="welcome-list">
        {STEPS.slice(1, 7).map((s) => (
          <li key={s.id}>{s.title}</li>
        ))}
      </ol>
    </div>
  );
}
