// A two-state button for one boolean value.
import type { ButtonHTMLAttributes } from 'preact';
import { useId } from 'preact/hooks';

type Props = Omit<ButtonHTMLAttributes<HTMLButtonElement>, 'onChange' | 'value'> & {
  checked: boolean;
  label: string;
  hint?: string;
  disabled?: boolean;
  onChange: (value: boolean) => void;
};

export function ToggleSwitch({ checked, label, hint, disabled, onChange, ...rest }: Props) {
  const hintId = useId();
  return (
    <div class="toggle-field">
      <button
        type="button"
        class="toggle"
        aria-pressed={checked}
        aria-describedby={hint ? hintId : undefined}
        disabled={disabled}
        onClick={() => onChange(!checked)}
        {...rest}
      >
        <span class="toggle-track" aria-hidden="true">
          <span class="toggle-thumb" />
        </span>
        <span class="toggle-label">{label}</span>
      </button>
      {hint && (
        <p class="hint" id={hintId}>
          {hint}
        </p>
      )}
    </div>
  );
}
