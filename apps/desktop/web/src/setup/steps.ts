// The setup guide's steps in their fixed order, and the rule for outputs the
// user must not pick for listening.
import type { DeviceInfo } from '../api/types';
import { idMatches, isOwnOutput } from '../vocab/devices';

export type StepId = 'welcome' | 'permission' | 'mic' | 'compare' | 'virtual' | 'apps' | 'startup' | 'done';

export interface StepRow {
  id: StepId;
  title: string;
  short: string;
}

export const STEPS: readonly StepRow[] = [
  { id: 'welcome', title: 'Welcome', short: 'Welcome' },
  { id: 'permission', title: 'Microphone permission', short: 'Permission' },
  { id: 'mic', title: 'Choose and test your microphone', short: 'Microphone' },
  { id: 'compare', title: 'Hear the difference', short: 'Compare' },
  { id: 'virtual', title: 'Virtual microphone', short: 'Virtual mic' },
  { id: 'apps', title: 'Use it in your apps', short: 'Your apps' },
  { id: 'startup', title: 'Startup', short: 'Startup' },
  { id: 'done', title: 'All set', short: 'Done' },
];

const VIRTUAL_UIDS = ['com.vellumix.spk', 'com.vellumix.spkret', 'com.vellumix.mic'];
const VIRTUAL_WORDS = ['vellumix', 'blackhole', 'virtual cable', 'vb-audio', 'vb-cable'];

export function isVirtualDevice(device: Pick<DeviceInfo, 'id' | 'name'>): boolean {
  if (isOwnOutput(device)) return true;
  if (VIRTUAL_UIDS.some((uid) => idMatches(device.id, uid))) return true;
  const name = device.name.toLowerCase();
  return (
    VIRTUAL_WORDS.some((w) => name.includes(w)) ||
    name.startsWith('cable ') ||
    name === 'vellumix (app output — do not select)'
  );
}
