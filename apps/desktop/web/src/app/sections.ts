// The main window's sections, in sidebar order, with their page heads.
import type { IconName } from '../widgets/icons';
import { ROOM_AVAILABLE } from '../vocab/limits';

export type SectionId = 'home' | 'sound' | 'recording' | 'devices' | 'room' | 'help' | 'privacy';

export interface Section {
  id: SectionId;
  label: string;
  icon: IconName;
  list: 'main' | 'foot';
  title: string;
  subtitle: string;
}

const ALL: Section[] = [
  { id: 'home', label: 'Home', icon: 'home', list: 'main', title: 'Home', subtitle: '' },
  {
    id: 'sound',
    label: 'Sound effects',
    icon: 'sound',
    list: 'main',
    title: 'Sound effects',
    subtitle: 'Make your voice warmer and clearer, and add a background sound.',
  },
  {
    id: 'recording',
    label: 'Recording',
    icon: 'rec',
    list: 'main',
    title: 'Recording',
    subtitle: 'Record a short test of your microphone, or your call audio.',
  },
  {
    id: 'devices',
    label: 'Devices',
    icon: 'dev',
    list: 'main',
    title: 'Microphone setup',
    subtitle: 'Choose your microphone, then set up your call apps.',
  },
  { id: 'room', label: 'Room', icon: 'room', list: 'main', title: 'Room', subtitle: 'Use several laptops in one meeting room.' },
  {
    id: 'help',
    label: 'Help',
    icon: 'help',
    list: 'foot',
    title: 'Help',
    subtitle: 'Quick answers. If none of them fit, check the steps below.',
  },
  {
    id: 'privacy',
    label: 'Privacy',
    icon: 'lock',
    list: 'foot',
    title: 'Privacy',
    subtitle: 'What Vellumix keeps, and what leaves this computer.',
  },
];

export const SECTIONS: readonly Section[] = ALL.filter((s) => s.id !== 'room' || ROOM_AVAILABLE);

export function section(id: SectionId): Section {
  return SECTIONS.find((s) => s.id === id) ?? SECTIONS[0]!;
}
