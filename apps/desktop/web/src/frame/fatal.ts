// The last-resort screen shown when the page fails before it has mounted.
import { shellBridge } from '../bridge/shellBridge';

function mounted(app: HTMLElement): boolean {
  return app.dataset.mounted === '1';
}

export function showFatal(message: string): void {
  const app = document.getElementById('app');
  if (!app || mounted(app)) return;
  app.replaceChildren();
  const box = document.createElement('div');
  box.dataset.testid = 'fatal';
  box.setAttribute('role', 'alert');
  box.style.cssText = 'font: 14px system-ui, sans-serif; margin: 56px 24px 0; max-width: 560px';
  const title = document.createElement('p');
  title.textContent = 'Vellumix could not show its window.';
  const detail = document.createElement('p');
  detail.textContent = message;
  detail.style.opacity = '0.7';
  const button = document.createElement('button');
  button.type = 'button';
  button.textContent = 'Restart Vellumix';
  button.addEventListener('click', () => {
    const bridge = shellBridge();
    if (bridge && typeof bridge.invoke === 'function') void bridge.invoke('restart_app', {}).catch(() => {});
    else location.reload();
  });
  box.append(title, detail, button);
  app.append(box);
}

export function installFatalScreen(): void {
  window.addEventListener('error', (e) => {
    const message = e.error instanceof Error && e.error.message ? e.error.message : e.message;
    showFatal(message || 'An error stopped the page from loading.');
  });
  window.addEventListener('unhandledrejection', (e) => {
    const r: unknown = e.reason;
    showFatal(r instanceof Error ? r.message : String(r));
  });
}
