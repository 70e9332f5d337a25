// An info button whose tooltip shows while hovered or focused, and stays open
// once clicked until closed.
import type { ComponentChildren } from 'preact';
import { useEffect, useId, useRef, useState } from 'preact/hooks';

export function InfoTip({ label, children }: { label: string; children: ComponentChildren }) {
  const [hover, setHover] = useState(false);
  const [pinned, setPinned] = useState(false);
  const id = useId();
  const wrap = useRef<HTMLSpanElement>(null);
  const button = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (!pinned) return;
    const down = (e: PointerEvent) => {
      if (!wrap.current?.contains(e.target as Node)) setPinned(false);
    };
    document.addEventListener('pointerdown', down);
    return () => document.removeEventListener('pointerdown', down);
  }, [pinned]);

  return (
    <span
      class="info-tip"
      ref={wrap}
      onMouseEnter={() => setHover(true)}
      onMouseLeave={() => setHover(false)}
      onKeyDown={(e) => {
        if (e.key === 'Escape' && (pinned || hover)) {
          setPinned(false);
          setHover(false);
          button.current?.focus();
        }
      }}
    >
      <button
        ref={button}
        type="button"
        class="info-tip-button"
        aria-label={`More about ${label}`}
        aria-describedby={id}
        aria-expanded={pinned}
        data-testid="info-tip"
        onFocus={() => setHover(true)}
        onBlur={() => setHover(false)}
        onClick={() => setPinned((p) => !p)}
      >
        i
      </button>
      <span role="tooltip" id={id} class="info-tip-text" data-testid="info-tip-text" hidden={!(hover || pinned)}>
        {children}
      </span>
    </span>
  );
}
