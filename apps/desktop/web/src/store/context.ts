// Hands the one store to every component of a window.
import { createContext } from 'preact';
import { useContext } from 'preact/hooks';
import type { AppStore } from './AppStore';

export const AppStoreContext = createContext<AppStore | null>(null);

export function useStore(): AppStore {
  const store = useContext(AppStoreContext);
  if (!store) throw new Error('App store was not provided');
  return store;
}
