// The Home page's quick check: microphone, noise removal and call apps, each
// with its state and, where the user can act, a fix.
import type { CallAppProblem, MicPermissionStatus, OutputIssue } from '../api/types';

export type CheckState = 'ok' | 'waiting' | 'problem';
export type FixAction = 'unmute' | 'turnOn' | 'goDevices' | 'openMicPrivacy' | 'fixCallApp';

export interface CheckItem {
  id: 'mic' | 'removal' | 'callapp';
  state: CheckState;
  title: string;
  subtitle: string;
  badge?: string;
  fix?: { label: string; action: FixAction };
  soft?: boolean;
}

export interface ChecklistInputs {
  hasInput: boolean;
  // The engine reports a device recovery: no processed voice reaches the
  // virtual microphone until the device is back.
  recovering: boolean;
  permission: MicPermissionStatus | null;
  muted: boolean;
  silentInput: boolean;
  on: boolean;
  reader: boolean | null;
  virtualMicInstalled: boolean;
  callAppProblem: CallAppProblem;
  outputIssue: OutputIssue | null;
  duringCallsOnly: boolean;
}

function micItem(i: ChecklistInputs): CheckItem {
  const title = 'Microphone working';
  const problem = (subtitle: string, label: string, action: FixAction): CheckItem => ({
    id: 'mic',
    state: 'problem',
    title,
    subtitle,
    fix: { label, action },
  });
  if (!i.hasInput || i.recovering) return problem('No microphone was found. Plug one in or choose one.', 'Fix it', 'goDevices');
  if (i.permission === 'denied' || i.permission === 'restricted')
    return problem('Vellumix is not allowed to use your microphone.', 'Fix it', 'openMicPrivacy');
  if (i.muted) return problem('You are muted. Other people cannot hear you.', 'Unmute', 'unmute');
  if (i.silentInput)
    return problem(
      'No sound is coming from your microphone. Check the cable, the mute switch and the input volume.',
      'Fix it',
      'goDevices',
    );
  return { id: 'mic', state: 'ok', title, subtitle: 'Your microphone is ready.', badge: 'Working' };
}

function removalItem(i: ChecklistInputs): CheckItem {
  // Switched on, but with the microphone away nothing is being cleaned.
  if (i.on && i.recovering)
    return { id: 'removal', state: 'waiting', title: 'Reconnecting to your microphone', subtitle: 'Noise removal continues when it is back.' };
  return i.on
    ? { id: 'removal', state: 'ok', title: 'Noise removal on', subtitle: 'Background noise is being removed.', badge: 'On' }
    : {
        id: 'removal',
        state: 'problem',
        title: 'Noise removal is off',
        subtitle: 'Your microphone is not being cleaned.',
        fix: { label: 'Turn on', action: 'turnOn' },
      };
}

function callAppItem(i: ChecklistInputs): CheckItem {
  if (i.recovering && i.on)
    return { id: 'callapp', state: 'problem', title: 'Call apps can’t hear you', subtitle: 'No sound is reaching your call app.' };
  if (i.outputIssue) {
    const { chosen, deviceName } = i.outputIssue;
    return {
      id: 'callapp',
      state: 'problem',
      title: 'Call apps can’t hear you',
      subtitle: chosen ? `You chose ${deviceName}.` : `Your call app won’t hear you: the voice goes to ${deviceName}.`,
      fix: { label: chosen ? 'Use Vellumix' : 'Fix it', action: 'fixCallApp' },
      soft: chosen,
    };
  }
  if (i.callAppProblem === 'none' && i.virtualMicInstalled) {
    const title = 'Call apps can hear you';
    if (!i.on) return { id: 'callapp', state: 'waiting', title, subtitle: 'Turn on noise removal first.' };
    if (i.reader === true) return { id: 'callapp', state: 'ok', title, subtitle: 'Connected to your call.', badge: 'Connected' };
    if (i.reader === false || i.duringCallsOnly)
      return { id: 'callapp', state: 'waiting', title, subtitle: 'It starts by itself when your call does.', badge: 'Waiting' };
    return { id: 'callapp', state: 'ok', title, subtitle: 'Ready for your calls.', badge: 'Ready' };
  }
  if (i.callAppProblem === 'none')
    return {
      id: 'callapp',
      state: 'problem',
      title: 'Call apps can’t use it yet',
      subtitle: 'Vellumix Microphone is not installed.',
      fix: { label: 'Fix it', action: 'goDevices' },
    };
  return {
    id: 'callapp',
    state: 'problem',
    title: 'Call apps can’t hear you',
    subtitle: i.callAppProblem === 'wrongOutput' ? 'Your voice goes to the wrong device.' : 'No sound is reaching your call app.',
    fix: { label: 'Fix it', action: 'fixCallApp' },
  };
}

export function checklistItems(inputs: ChecklistInputs): CheckItem[] {
  return [micItem(inputs), removalItem(inputs), callAppItem(inputs)];
}
