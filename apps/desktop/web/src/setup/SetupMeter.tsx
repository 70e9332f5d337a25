// The setup guide's level bar for -60 to 0 dB, with an optional target band
// and the silence mark at -55 dB.
import { clamp, formatDb, levelFraction } from '../vocab/format';

const TICKS = [-60, -48, -36, -24, -12, 0];
const SILENCE_DB = -55;

export function meterReadout(valueDb: number | null): string {
  if (valueDb === null) return 'no reading yet';
  if (valueDb <= -60) return 'below -60 dB';
  return formatDb(valueDb);
}

export function SetupMeter({ valueDb, label, target }: { valueDb: number | null; label: string; target?: [number, number] }) {
  const fraction = levelFraction(valueDb ?? -60);
  const readout = meterReadout(valueDb);
  const pos = (db: number) => `${levelFraction(db) * 100}%`;
  return (
    <div class="setup-meter-wrap">
      <div
        class="setup-meter"
        role="meter"
        data-testid="setup-meter"
        aria-label={label}
        aria-valuemin={-60}
        aria-valuemax={0}
        aria-valuenow={Math.round(clamp(valueDb ?? -60, -60, 0))}
        aria-valuetext={readout}
      >
        <div class="setup-meter-bar" />
        <div class="setup-meter-cover" style={{ transform: `scaleX(${1 - fraction})` }} />
        {target && (
          <div
            class="setup-meter-target"
            data-testid="setup-meter-target"
            title={`Aim for ${target[0]} to ${target[1]} dB while you talk`}
            style={{ left: pos(target[0]), width: `${(levelFraction(target[1]) - levelFraction(target[0])) * 100}%` }}
          />
        )}
        <div class="setup-meter-silence" style={{ left: pos(SILENCE_DB) }} />
      </div>
      <div class="setup-meter-ticks" aria-hidden="true">
        {TICKS.map((t) => (
          <span key={t} style={{ left: pos(t) }}>
            {formatDb(t).replace(' dB', '')}
          </span>
        ))}
      </div>
      <p class="setup-meter-readout" data-testid="setup-meter-readout">
        {readout}
      </p>
    </div>
  );
}
