// A member's level from -60 to 0 dB with the noise-floor tick.
import { clamp, levelFraction } from '../vocab/format';
import { levelText } from './roomTexts';

export function RoomMeter({ name, levelDb, noiseFloorDb }: { name: string; levelDb: number; noiseFloorDb: number | null }) {
  const showFloor = noiseFloorDb !== null && noiseFloorDb > -119;
  return (
    <div
      class="room-meter"
      role="meter"
      aria-label={`${name} level`}
      aria-valuemin={-60}
      aria-valuemax={0}
      aria-valuenow={Math.round(clamp(levelDb, -60, 0))}
      aria-valuetext={levelDb <= -60 ? 'below -60 dB' : levelText(levelDb)}
    >
      <div class="room-meter-cover" style={{ transform: `scaleX(${1 - levelFraction(levelDb)})` }} />
      {showFloor && <div class="room-meter-floor" title="Noise floor" style={{ left: `${levelFraction(noiseFloorDb) * 100}%` }} />}
    </div>
  );
}
