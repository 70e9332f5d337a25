// What the setup guide gives its steps: one way to speak through the guide's
// own live region. Outside the guide there is none.
import { createContext } from 'preact';
import { useContext } from 'preact/hooks';

export interface SetupContextValue {
  announce: (text: string) => void;
}

export const SetupContext = createContext<SetupContextValue | null>(null);

// The guide's announce inside the guide, else `fallback`.
export function useAnnounce(fallback: (text: string) => void = () => undefined): (text: string) => void {
  return useContext(SetupContext)?.announce ?? fallback;
}
