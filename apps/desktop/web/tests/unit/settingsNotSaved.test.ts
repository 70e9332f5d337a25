// @vitest-environment happy-dom
import { h, render } from 'preact';
import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { SettingsNotSavedNotice } from '../../src/home/HomeCards';
import { AppStoreContext } from '../../src/store/context';
import { appState, fakeBackend, loadedStore } from './fakeBackend';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

test('the home page says the settings are not saved until a save succeeds', async () => {
  const fake = fakeBackend();
  const store = await loadedStore(fake, appState({ settingsNotSaved: 'No space left on device' }));
  const box = document.createElement('div');
  const show = () => render(h(AppStoreContext.Provider, { value: store }, h(SettingsNotSavedNotice, {})), box);
  show();
  expect(box.querySelector('[data-testid="settings-not-saved"]')?.textContent).toBe(
    'Your settings are not savedNo space left on device. Vellumix keeps trying and saves them as soon as it can.',
  );
  fake.emit('onAppState', appState({ settingsNotSaved: null }));
  show();
  expect(box.querySelector('[data-testid="settings-not-saved"]')).toBeNull();
  store.dispose();
});
