// A modal question over a backdrop. It focuses Cancel when it opens, keeps Tab
// inside, cancels on Escape and gives the focus back when it closes.
import type { ComponentChildren } from 'preact';
import { useId, useLayoutEffect, useRef } from 'preact/hooks';
import { trapTab } from './focusable';

interface Props {
  title: string;
  confirmLabel: string;
  cancelLabel?: string;
  danger?: boolean;
  testId?: string;
  busy?: boolean;
  children?: ComponentChildren;
  extra?: ComponentChildren;
  onConfirm: () => void;
  onCancel: () => void;
}

export function ConfirmDialog({ title, confirmLabel, cancelLabel = 'Cancel', danger, testId, busy, children, extra, onConfirm, onCancel }: Props) {
  const box = useRef<HTMLDivElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  const titleId = useId();
  const bodyId = useId();

  useLayoutEffect(() => {
    const opener = document.activeElement as HTMLElement | null;
    cancel.current?.focus();
    return () => {
      if (opener && opener.isConnected) opener.focus();
    };
  }, []);

  return (
    <div class="dialog-backdrop">
      <div
        ref={box}
        class={`dialog ${danger ? 'tone-danger' : 'tone-warning'}`}
        role="alertdialog"
        data-testid={testId}
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={bodyId}
        onKeyDown={(e) => {
          if (e.key === 'Escape') {
            e.preventDefault();
            e.stopPropagation();
            onCancel();
          } else if (box.current) {
            trapTab(e, box.current);
          }
        }}
      >
        <h2 id={titleId}>{title}</h2>
        <div id={bodyId}>{children}</div>
        {extra}
        <div class="dialog-buttons">
          <button type="button" ref={cancel} data-testid="confirm-no" onClick={onCancel}>
            {cancelLabel}
          </button>
          <button type="button" class={danger ? 'danger' : 'primary'} data-testid="confirm-yes" disabled={busy} onClick={onConfirm}>
            {confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}
