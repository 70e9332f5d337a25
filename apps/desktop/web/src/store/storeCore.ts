// What every part of the store works with: the native side, the reactive
// record, the messages and the settings stream.
import type { Backend } from '../bridge/backend';
import type { Messages } from './messages';
import type { SettingsSync } from './settingsSync';
import type { StoreSignals } from './storeSignals';

export interface StoreCore {
  readonly backend: Backend;
  readonly state: StoreSignals;
  readonly messages: Messages;
  readonly sync: SettingsSync;
}
