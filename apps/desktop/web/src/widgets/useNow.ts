// The wall clock, re-read on a fixed period while the component is mounted.
import { useEffect, useState } from 'preact/hooks';

export function useNow(periodMs: number, active = true): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!active) return;
    setNow(Date.now());
    const t = setInterval(() => setNow(Date.now()), periodMs);
    return () => clearInterval(t);
  }, [periodMs, active]);
  return now;
}
