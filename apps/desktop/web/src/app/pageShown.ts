// Whether the page a component sits on is the one shown. Pages stay mounted
// while hidden, and a hidden page need not follow the live status: it reads
// the figures again when it is shown.
import { createContext } from 'preact';
import { useContext } from 'preact/hooks';

export const PageShown = createContext(true);

export const usePageShown = (): boolean => useContext(PageShown);
