// The page-side bridge object that the desktop shell injects into every page
// it serves. It is absent in a plain browser.
//
// Contract with the shell:
// - invoke(command, args) sends one command with an argument object and
//   resolves with its JSON result or rejects with its failure text;
// - transformCallback(fn) stores fn in the bridge's callback table and answers
//   its handle; the shell delivers an event by calling the stored function with
//   {event, id, payload};
// - unregisterCallback(handle) drops a stored function.
// Events are listened to with the command "plugin:event|listen"
// ({event, target: {kind: "Any"}, handler}) which answers an event id, and
// ended with "plugin:event|unlisten" ({event, eventId}).
// Elements carrying DRAG_REGION_ATTRIBUTE move the window when dragged.

export interface ShellEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export interface ShellBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  transformCallback(callback: (event: ShellEvent<unknown>) => void): number;
  unregisterCallback(handle: number): void;
}

export const DRAG_REGION_ATTRIBUTE = 'data-vlmx-drag-region';

declare global {
  interface Window {
    __VLMX_BRIDGE__?: ShellBridge;
  }
}

export function shellBridge(): ShellBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__VLMX_BRIDGE__;
}

export function inShell(): boolean {
  return shellBridge() !== undefined;
}

export function isMac(): boolean {
  return typeof navigator !== 'undefined' && /mac/i.test(navigator.userAgent);
}
