// Where each call app keeps its microphone choice, and the steps to get there.
export interface GuideRow {
  id: string;
  label: string;
  path: string[];
  steps: string[];
}

const CHOOSE = 'choose “Vellumix Microphone”';
export const GUIDE_LEAD = 'In each app, pick “Vellumix Microphone” as the microphone.';
export const GUIDE_HINT = 'Menus usually look like this, but apps change them between versions.';
export const GUIDE_RECOMMENDATION =
  'Use headphones as the speaker, so the other people’s voices do not come back through your microphone.';

const COMMON: GuideRow[] = [
  { id: 'zoom', label: 'Zoom', path: ['Settings', 'Audio', 'Microphone'], steps: ['Open Zoom, then Settings > Audio.', `Next to Microphone, ${CHOOSE}.`] },
  {
    id: 'meet',
    label: 'Google Meet',
    path: ['Microphone dropdown under the preview'],
    steps: [
      `Before you join, open the microphone dropdown under the preview and ${CHOOSE}.`,
      'Already in a call? Open More options > Settings > Audio and set Microphone to “Vellumix Microphone”.',
    ],
  },
  { id: 'teams', label: 'Microsoft Teams', path: ['Settings', 'Devices', 'Microphone'], steps: ['Open Settings > Devices.', `Under Microphone, ${CHOOSE}.`] },
  {
    id: 'facetime',
    label: 'FaceTime',
    path: ['Video menu', 'Microphone'],
    steps: ['With FaceTime open, use the Video menu in the menu bar.', `Under Microphone, ${CHOOSE}.`],
  },
  { id: 'slack', label: 'Slack', path: ['Preferences', 'Audio & video'], steps: ['Open Preferences > Audio & video.', 'Set Microphone to “Vellumix Microphone”.'] },
  {
    id: 'discord',
    label: 'Discord',
    path: ['User Settings', 'Voice & Video', 'Input Device'],
    steps: ['Open User Settings > Voice & Video.', 'Set Input Device to “Vellumix Microphone”.'],
  },
];

const OWN_SETTING = 'Many apps have their own microphone setting, usually in Settings or Preferences under Audio.';

function systemRow(platform: string): GuideRow {
  const base = { id: 'system', label: 'Other apps / System' };
  if (platform === 'macos')
    return {
      ...base,
      path: ['System Settings', 'Sound', 'Input'],
      steps: [
        'Open System Settings > Sound and choose the Input tab.',
        'Select “Vellumix Microphone” in the list.',
        'Apps that follow the Mac’s default input will then use it. Others have their own microphone setting, usually in Settings or Preferences under Audio.',
      ],
    };
  if (platform === 'windows')
    return { ...base, path: ['Settings', 'System', 'Sound', 'Input'], steps: ['Open Settings > System > Sound and look under Input.', OWN_SETTING] };
  return {
    ...base,
    path: ['Settings', 'Sound', 'Input'],
    steps: [`Open your system’s Sound settings, and under Input ${CHOOSE}.`, OWN_SETTING],
  };
}

export function guideRows(platform: string): GuideRow[] {
  const apps = platform === 'macos' ? COMMON : COMMON.filter((row) => row.id !== 'facetime');
  return [...apps, systemRow(platform)];
}
