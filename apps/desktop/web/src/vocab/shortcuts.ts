// The global shortcut's text form: modifiers in a fixed order, then one key,
// joined by "+".
import { isMac } from '../bridge/shellBridge';

export const DEFAULT_SHORTCUT = 'Alt+Cmd+M';
const MODIFIER_ORDER = ['Ctrl', 'Alt', 'Shift', 'Cmd'] as const;
const MAC_SYMBOLS: Record<string, string> = { Ctrl: '⌃', Alt: '⌥', Shift: '⇧', Cmd: '⌘' };

export interface KeyLike {
  code?: string;
  ctrlKey?: boolean;
  altKey?: boolean;
  shiftKey?: boolean;
  metaKey?: boolean;
}

export function shortcutFromKey(event: KeyLike): string | null {
  const code = event.code;
  if (!code || /^(Alt|Control|Shift|Meta|OS)(Left|Right)?$/.test(code)) return null;
  let key = code;
  const letter = /^Key([A-Z])$/.exec(code);
  const digit = /^Digit([0-9])$/.exec(code);
  if (letter) key = letter[1]!;
  else if (digit) key = digit[1]!;
  const pressed = {
    Ctrl: !!event.ctrlKey,
    Alt: !!event.altKey,
    Shift: !!event.shiftKey,
    Cmd: !!event.metaKey,
  };
  return [...MODIFIER_ORDER.filter((m) => pressed[m]), key].join('+');
}

export function hasModifier(text: string): boolean {
  return text.split('+').some((p) => p === 'Ctrl' || p === 'Alt' || p === 'Cmd');
}

// Stored with the Mac's modifier name; a Linux keyboard calls that key Super.
const OTHER_NAMES: Record<string, string> = { Cmd: 'Super' };

export function displayShortcut(text: string, mac: boolean = isMac()): string {
  if (!mac)
    return text
      .split('+')
      .map((p) => OTHER_NAMES[p] ?? p)
      .join('+');
  return text
    .split('+')
    .map((p) => MAC_SYMBOLS[p] ?? p)
    .join('');
}
