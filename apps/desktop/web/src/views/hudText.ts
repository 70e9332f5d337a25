// What the on-screen confirmation shows: a warning first, else on or off.
export type HudWarning = 'quiet' | 'loud' | 'call';
export type HudDot = 'orange' | 'red' | 'green' | 'grey';

export interface HudMessage {
  on: boolean;
  warning: HudWarning | null;
}

export function hudWarning(value: unknown): HudWarning | null {
  return value === 'quiet' || value === 'loud' || value === 'call' ? value : null;
}

export function hudFromQuery(query: URLSearchParams): HudMessage {
  return { on: query.get('on') !== '0', warning: hudWarning(query.get('warn')) };
}

export function hudText({ on, warning }: HudMessage): { text: string; dot: HudDot } {
  if (warning === 'quiet') return { text: 'Mic too quiet', dot: 'orange' };
  if (warning === 'loud') return { text: 'Mic too loud', dot: 'red' };
  if (warning === 'call') return { text: 'Your call app can’t hear you', dot: 'red' };
  return on ? { text: 'Noise removal on', dot: 'green' } : { text: 'Noise removal off', dot: 'grey' };
}
