// Markers on the root element that tell the style sheet how the window is
// drawn: overlaid title bar, full screen, popover and HUD looks.
import { inShell, isMac } from '../bridge/shellBridge';

export type View = 'main' | 'popover' | 'hud';

export function viewFromQuery(query: URLSearchParams): View {
  const v = query.get('view');
  return v === 'popover' || v === 'hud' ? v : 'main';
}

function updateFullscreen(): void {
  const full = window.innerWidth >= screen.width && window.innerHeight >= screen.height;
  document.documentElement.classList.toggle('is-fullscreen', full);
}

export function markMainWindow(query: URLSearchParams): void {
  const root = document.documentElement;
  if ((inShell() && isMac()) || query.get('overlay') === '1') root.classList.add('chrome-overlay');
  updateFullscreen();
  window.addEventListener('resize', updateFullscreen);
}

export function markPopover(query: URLSearchParams): void {
  const root = document.documentElement;
  root.classList.add('popover');
  if ((inShell() && isMac()) || query.get('native') === '1') root.classList.add('popover-native');
}

export function markHud(): void {
  document.documentElement.classList.add('hud');
}
