// A horizontal meter from -60 to 0 dB with a held peak and a clip mark.
import { useEffect, useRef, useState } from 'preact/hooks';
import { clamp, formatDb, formatNumber, levelFraction } from '../vocab/format';

const HOLD_MS = 1500;
const CLIP_SHOW_MS = 2000;
const REFRESH_MS = 250;
const TICKS = [-60, -48, -36, -24, -12, 0];

interface Hold {
  peak: number;
  at: number;
  clipAt: number | null;
}

function nextHold(hold: Hold, level: number, now: number, fresh: boolean): Hold {
  const next = { ...hold };
  if (level >= hold.peak || now - hold.at > HOLD_MS) {
    next.peak = level;
    next.at = now;
  }
  if (fresh && level > -1) next.clipAt = now;
  return next;
}

export function LevelMeter({ label, levelDb }: { label: string; levelDb: number }) {
  const [hold, setHold] = useState<Hold>({ peak: -60, at: 0, clipAt: null });
  const [now, setNow] = useState(() => Date.now());
  const level = useRef(levelDb);
  level.current = levelDb;

  useEffect(() => {
    setHold((h) => nextHold(h, levelDb, Date.now(), true));
  }, [levelDb]);

  useEffect(() => {
    const timer = setInterval(() => {
      if (document.visibilityState === 'hidden') return;
      const t = Date.now();
      setNow(t);
      setHold((h) => nextHold(h, level.current, t, false));
    }, REFRESH_MS);
    return () => clearInterval(timer);
  }, []);

  const text = levelDb <= -60 ? 'below -60 dB' : formatDb(levelDb);
  const clipping = hold.clipAt !== null && now - hold.clipAt <= CLIP_SHOW_MS;
  return (
    <div class="level-meter">
      <div class="level-meter-head">
        <span>{label}</span>
        <span class="level-meter-value">{text}</span>
        {clipping && (
          <button
            type="button"
            class="clip"
            data-testid="clip"
            aria-label={`${label} is clipping. Click to clear.`}
            title="Clipping detected. Click to clear."
            onClick={() => setHold((h) => ({ ...h, clipAt: null }))}
          >
            CLIP
          </button>
        )}
      </div>
      <div
        class="level-meter-track"
        role="meter"
        aria-label={`${label} level`}
        aria-valuemin={-60}
        aria-valuemax={0}
        aria-valuenow={Math.round(clamp(levelDb, -60, 0))}
        aria-valuetext={text}
      >
        <div class="level-meter-bar" style={{ width: `${levelFraction(levelDb) * 100}%` }} />
        <div class="level-meter-hold" style={{ left: `${levelFraction(hold.peak) * 100}%` }} />
        <div class="level-meter-clipmark" title="Clip above -1 dBFS" />
      </div>
      <div class="level-meter-ticks" aria-hidden="true">
        {TICKS.map((t) => (
          <span key={t} style={{ left: `${levelFraction(t) * 100}%` }}>
            {formatNumber(t)}
          </span>
        ))}
      </div>
    </div>
  );
}
