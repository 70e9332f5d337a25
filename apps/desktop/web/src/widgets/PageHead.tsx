// A page's heading, with the muted chip and room for a control at its side.
import type { ComponentChildren } from 'preact';
import { DRAG_REGION_ATTRIBUTE } from '../bridge/shellBridge';

interface Props {
  id: string;
  title: string;
  subtitle?: string;
  muted?: boolean;
  children?: ComponentChildren;
}

export function PageHead({ id, title, subtitle, muted, children }: Props) {
  return (
    <header class="page-head" {...{ [DRAG_REGION_ATTRIBUTE]: '' }}>
      <div class="page-head-text">
        <h1 id={id} data-testid="pagehead-title" tabIndex={-1}>
          {title}
          {muted && (
            <span class="pill tone-warning muted-chip" data-testid="muted-chip">
              Muted
            </span>
          )}
        </h1>
        {subtitle && <p data-testid="pagehead-sub">{subtitle}</p>}
      </div>
      {children && <div class="page-head-side">{children}</div>}
    </header>
  );
}
