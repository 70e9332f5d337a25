// A labelled range input whose value is shown beside it and spoken the same way.
import { useId } from 'preact/hooks';
import { formatNumber } from '../vocab/format';

interface Props {
  label: string;
  value: number;
  min: number;
  max: number;
  step?: number;
  digits?: number;
  unit?: string;
  format?: (value: number) => string;
  disabled?: boolean;
  testid?: string;
  onInput: (value: number) => void;
}

export function SliderField({ label, value, min, max, step = 1, digits = 0, unit, format, disabled, testid, onInput }: Props) {
  const id = useId();
  const text = format ? format(value) : `${formatNumber(value, digits)}${unit ? ` ${unit}` : ''}`;
  return (
    <div class={`slider-field${disabled ? ' is-disabled' : ''}`}>
      <div class="slider-head">
        <label for={id}>{label}</label>
        <output for={id}>{text}</output>
      </div>
      <input
        id={id}
        type="range"
        min={min}
        max={max}
        step={step}
        value={value}
        disabled={disabled}
        aria-valuetext={text}
        data-testid={testid}
        onInput={(e) => onInput(Number((e.currentTarget as HTMLInputElement).value))}
      />
    </div>
  );
}
