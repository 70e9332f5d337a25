// The sidebar: one button per section, a roving tab stop, and arrow keys that
// move between sections with wrap-around.
import { useRef } from 'preact/hooks';
import { DRAG_REGION_ATTRIBUTE } from '../bridge/shellBridge';
import { AppIcon } from '../widgets/icons';
import { BrandMark } from '../widgets/BrandMark';
import { SECTIONS, type Section, type SectionId } from './sections';

interface Props {
  current: SectionId;
  anchor: string;
  onSelect: (id: SectionId, anchor?: string) => void;
}

const drag = { [DRAG_REGION_ATTRIBUTE]: '' };

export function AppSidebar({ current, anchor, onSelect }: Props) {
  const nav = useRef<HTMLElement>(null);

  const move = (e: KeyboardEvent, from: SectionId) => {
    const i = SECTIONS.findIndex((s) => s.id === from);
    const n = SECTIONS.length;
    const to =
      e.key === 'ArrowDown' ? (i + 1) % n : e.key === 'ArrowUp' ? (i - 1 + n) % n : e.key === 'Home' ? 0 : e.key === 'End' ? n - 1 : -1;
    if (to < 0) return;
    e.preventDefault();
    const id = SECTIONS[to]!.id;
    onSelect(id);
    requestAnimationFrame(() => nav.current?.querySelector<HTMLElement>(`[data-testid="nav-${id}"]`)?.focus());
  };

  const entry = (s: Section) => {
    const isCurrent = s.id === current && !(s.id === 'help' && anchor === 'diagnostics');
    return (
      <li key={s.id}>
        <button
          type="button"
          class={`nav-item${isCurrent ? ' is-current' : ''}`}
          data-testid={`nav-${s.id}`}
          aria-current={isCurrent ? 'page' : undefined}
          tabIndex={s.id === current ? 0 : -1}
          onClick={() => onSelect(s.id)}
          onKeyDown={(e) => move(e, s.id)}
        >
          <AppIcon name={s.icon} />
          <span>{s.label}</span>
        </button>
        {s.id === 'help' && (
          <button
            type="button"
            class={`nav-sub${current === 'help' && anchor === 'diagnostics' ? ' is-current' : ''}`}
            data-testid="nav-diagnostics"
            aria-current={current === 'help' && anchor === 'diagnostics' ? 'page' : undefined}
            tabIndex={-1}
            onClick={() => onSelect('help', 'diagnostics')}
          >
            Diagnostics
          </button>
        )}
      </li>
    );
  };

  return (
    <nav class="sidebar" aria-label="Sections" ref={nav}>
      <div class="window-button-spacer" {...drag} />
      <div class="brand" {...drag}>
        <BrandMark size={22} />
        <span>Vellumix</span>
      </div>
      <p class="visually-hidden">{`${SECTIONS.length} sections. Use the up and down arrow keys to move between them.`}</p>
      <ul class="nav-list">{SECTIONS.filter((s) => s.list === 'main').map(entry)}</ul>
      <ul class="nav-list nav-foot">{SECTIONS.filter((s) => s.list === 'foot').map(entry)}</ul>
    </nav>
  );
}
