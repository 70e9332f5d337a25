// What the store tells the user outside the views: the live region's
// announcements and the error list, and the wrappers through which every
// action reports a failed command and shows that it is busy.
import { errorText } from '../bridge/errorText';
import type { BusyFlags, StoreSignals } from './storeSignals';

const MAX_ERRORS = 5;
// Screen readers read a live region only when its text changes, so a repeated
// announcement alternates with an invisible variant of itself.
const ZERO_WIDTH_SPACE = '\u200b';

export class Messages {
  private announceCount = 0;
  private nextErrorId = 1;

  constructor(private readonly state: StoreSignals) {}

  announce = (text: string): void => {
    this.announceCount += 1;
    this.state.announcement.value = this.announceCount % 2 === 1 ? text + ZERO_WIDTH_SPACE : text;
  };

  pushError = (text: string): void => {
    const list = this.state.errors.value;
    if (list.some((e) => e.message === text)) return;
    const next = [...list, { id: this.nextErrorId++, message: text }];
    this.state.errors.value = next.length > MAX_ERRORS ? next.slice(next.length - MAX_ERRORS) : next;
  };

  dismissError = (id: number): void => {
    this.state.errors.value = this.state.errors.value.filter((e) => e.id !== id);
  };

  clearErrors = (): void => {
    this.state.errors.value = [];
  };

  async report<V>(call: () => Promise<V>): Promise<V | undefined> {
    try {
      return await call();
    } catch (e) {
      this.pushError(errorText(e));
      return undefined;
    }
  }

  async withBusy<V>(flag: keyof BusyFlags, work: () => Promise<V>): Promise<V> {
    this.state.busy.value = { ...this.state.busy.value, [flag]: true };
    try {
      return await work();
    } finally {
      this.state.busy.value = { ...this.state.busy.value, [flag]: false };
    }
  }
}

