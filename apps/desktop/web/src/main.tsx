// Boots the page in a fixed order: error screen, policy watch, theme, window
// markers, backend and store, root view, then the store and the self-test.
import { render } from 'preact';
import './styles/app.css';
import { createBackend } from './bridge/createBackend';
import { inShell, shellBridge } from './bridge/shellBridge';
import { collectCspViolations, cspViolations } from './frame/csp';
import { installFatalScreen } from './frame/fatal';
import { followTheme } from './frame/theme';
import { markHud, markMainWindow, markPopover, viewFromQuery } from './frame/chrome';
import { AppStore } from './store/AppStore';
import { AppStoreContext } from './store/context';
import { App } from './app/App';
import { PopoverView } from './views/PopoverView';
import { HudView } from './views/HudView';

installFatalScreen();
if (inShell()) collectCspViolations();
followTheme();

const query = new URLSearchParams(location.search);
const view = viewFromQuery(query);
if (view === 'main') markMainWindow(query);

const backend = createBackend();
const store = new AppStore(backend, { autoApplyMs: view === 'main' ? 800 : null });

if (view === 'popover') markPopover(query);
if (view === 'hud') markHud();

const root = document.getElementById('app')!;
root.replaceChildren();
const Root = view === 'hud' ? HudView : view === 'popover' ? PopoverView : App;
render(
  <AppStoreContext.Provider value={store}>
    <Root />
  </AppStoreContext.Provider>,
  root,
);
root.dataset.mounted = '1';

async function afterMount(): Promise<void> {
  if (view !== 'hud') {
    try {
      await store.init();
    } catch (e) {
      console.error('store.init failed', e);
    }
  }
  // Only the main window runs the self-test; the popover and the HUD never do.
  if (!inShell() || view !== 'main') return;
  const bridge = shellBridge()!;
  let enabled = false;
  try {
    enabled = (await bridge.invoke('selftest_enabled', {})) === true;
  } catch (e) {
    console.error('selftest_enabled failed', e);
  }
  if (!enabled) return;
  const { runSelfTest } = await import('./selftest/selftest');
  const report = await runSelfTest(store, backend, {
    violations: cspViolations,
    roomCodeCheck: (code) => bridge.invoke('selftest_room_code_check', { code }),
  });
  await bridge.invoke('selftest_report', { report });
}

void afterMount();
