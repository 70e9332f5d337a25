// One sprite of line icons, mounted once per window, and the component that
// draws one of them.
const PATHS: Record<string, string> = {
  auto: 'M12 3a9 9 0 1 0 0 18V3z M12 3a9 9 0 0 1 0 18',
  bang: 'M12 7v6 M12 17h.01 M12 3a9 9 0 1 1 0 18a9 9 0 0 1 0-18z',
  bg: 'M3 17c3-4 5-4 9 0s6 4 9 0 M3 11c3-4 5-4 9 0s6 4 9 0',
  check: 'M5 12.5l4.5 4.5L19 7.5',
  chev: 'M9 6l6 6-6 6',
  clock: 'M12 3a9 9 0 1 1 0 18a9 9 0 0 1 0-18z M12 7v5l3 2',
  copy: 'M9 9h10v11H9z M5 15V4h10',
  dev: 'M9 3h6v10a3 3 0 0 1-6 0z M5 11a7 7 0 0 0 14 0 M12 18v3',
  diag: 'M3 12h4l3-7 4 14 3-7h4',
  folder: 'M3 6h6l2 2h10v11H3z',
  help: 'M9.5 9a2.5 2.5 0 1 1 3.5 2.3c-.7.3-1 .9-1 1.7v.5 M12 17h.01 M12 3a9 9 0 1 1 0 18a9 9 0 0 1 0-18z',
  home: 'M4 11l8-7 8 7 M6 9.5V20h12V9.5',
  info: 'M12 11v6 M12 7.5h.01 M12 3a9 9 0 1 1 0 18a9 9 0 0 1 0-18z',
  lock: 'M6 11h12v9H6z M8.5 11V8a3.5 3.5 0 0 1 7 0v3',
  mic: 'M9 3h6v9a3 3 0 0 1-6 0z M5 11a7 7 0 0 0 14 0 M12 18v3',
  micoff: 'M9 5a3 3 0 0 1 6 0v7 M9 9v3a3 3 0 0 0 4.5 2.6 M5 11a7 7 0 0 0 11 5.7 M19 11a7 7 0 0 1-.6 2.8 M12 18v3 M4 4l16 16',
  moon: 'M20 14.5A8 8 0 0 1 9.5 4a8 8 0 1 0 10.5 10.5z',
  open: 'M14 4h6v6 M20 4l-9 9 M18 14v6H4V6h6',
  play: 'M7 5l12 7-12 7z',
  power: 'M12 3v9 M6.3 6.3a8 8 0 1 0 11.4 0',
  rec: 'M12 7a5 5 0 1 1 0 10a5 5 0 0 1 0-10z',
  refresh: 'M20 12a8 8 0 1 1-2.3-5.7 M20 4v4h-4',
  room: 'M3 20h18 M5 20V9l7-5 7 5v11 M10 20v-5h4v5',
  shield: 'M12 3l8 3v6c0 5-3.5 8-8 9-4.5-1-8-4-8-9V6z',
  sound: 'M4 10v4 M8 7v10 M12 4v16 M16 8v8 M20 11v2',
  stop: 'M7 7h10v10H7z',
  sun: 'M12 8a4 4 0 1 1 0 8a4 4 0 0 1 0-8z M12 2v2 M12 20v2 M4.9 4.9l1.4 1.4 M17.7 17.7l1.4 1.4 M2 12h2 M20 12h2 M4.9 19.1l1.4-1.4 M17.7 6.3l1.4-1.4',
  trash: 'M4 7h16 M9 7V4h6v3 M6 7l1 13h10l1-13',
  voice: 'M12 3v18 M8 7v10 M16 7v10 M4 10v4 M20 10v4',
  warn: 'M12 4l9 16H3z M12 10v4 M12 17h.01',
  wave: 'M2 12h2l2-5 3 10 3-12 3 14 3-9 2 4h2',
};

export type IconName = keyof typeof PATHS;

export function IconSprite() {
  return (
    <svg class="icon-sprite" aria-hidden="true" width="0" height="0" style="position:absolute">
      {Object.entries(PATHS).map(([name, d]) => (
        <symbol id={`i-${name}`} viewBox="0 0 24 24" key={name}>
          <path d={d} fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" />
        </symbol>
      ))}
    </svg>
  );
}

export function AppIcon({ name, size = 18, class: cls }: { name: IconName; size?: number; class?: string }) {
  return (
    <svg class={`icon${cls ? ` ${cls}` : ''}`} width={size} height={size} aria-hidden="true" focusable="false">
      <use href={`#i-${name}`} />
    </svg>
  );
}
