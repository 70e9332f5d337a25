// Formatting of levels, durations, sizes and names for display. Displayed
// negative numbers use the true minus sign (U+2212).
import type { LayerSettings } from '../api/types';

export const MINUS = '−';

export function clamp(value: number, min: number, max: number): number {
  return Math.min(max, Math.max(min, value));
}

export function levelFraction(db: number): number {
  return (clamp(db, -60, 0) + 60) / 60;
}

export function withMinus(text: string): string {
  return text.replace(/^-/, MINUS);
}

export function formatNumber(value: number, digits = 0): string {
  const text = value.toFixed(digits);
  // "-0" is no negative number.
  return Number(text) === 0 ? text.replace(/^-/, '') : withMinus(text);
}

export function formatDb(db: number, digits = 0): string {
  if (db <= -119) return '-∞ dB';
  return `${formatNumber(db, digits)} dB`;
}

const pad2 = (n: number) => String(n).padStart(2, '0');

export function formatDuration(seconds: number): string {
  const total = Math.max(0, Math.floor(seconds));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${pad2(m)}:${pad2(s)}` : `${pad2(m)}:${pad2(s)}`;
}

export function fileName(path: string): string {
  const parts = path.split(/[/\\]/).filter((p) => p !== '');
  return parts.length > 0 ? parts[parts.length - 1]! : path;
}

export function layerName(layer: LayerSettings): string {
  if (layer.source.kind === 'noise') {
    const c = layer.source.color;
    return `${c.charAt(0).toUpperCase()}${c.slice(1)} noise`;
  }
  return fileName(layer.source.path);
}

export function formatBytes(count: number): string {
  if (count < 1024) return `${count} B`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let value = count / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value < 10 ? value.toFixed(1) : Math.round(value).toString()} ${units[unit]}`;
}

export function formatTakeId(id: string): string {
  const m = /^(\d{4})(\d{2})(\d{2})-(\d{2})(\d{2})(\d{2})$/.exec(id);
  return m ? `${m[1]}-${m[2]}-${m[3]} ${m[4]}:${m[5]}:${m[6]}` : id;
}
