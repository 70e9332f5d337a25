// Which single notice the popover shows: the first rule that holds, from a
// listed error down to the microphone-level notice.
import type { CallAppProblem, OutputIssue } from '../api/types';

export interface NoticeInputs {
  errors: readonly { id: number; message: string }[];
  failure: string | null;
  // The display name of the device being reconnected, while a recovery runs.
  reconnecting: string | null;
  feedbackBlocked: boolean;
  engineActive: boolean;
  outputIssue: OutputIssue | null;
  callAppProblem: CallAppProblem;
  startNote: string | null;
}

export type PopoverNotice =
  | { kind: 'error'; tone: 'danger'; text: string; errorId: number }
  | { kind: 'failure'; tone: 'danger'; text: string }
  | { kind: 'reconnecting'; tone: 'warning'; text: string }
  | { kind: 'feedback'; tone: 'warning'; text: string }
  | { kind: 'output'; tone: 'warning' | 'danger'; text: string; button: string }
  | { kind: 'callApp'; tone: 'danger'; text: string; button: string }
  | { kind: 'note'; tone: 'warning'; text: string }
  | { kind: 'micLevel' };

export function popoverNotice(s: NoticeInputs): PopoverNotice {
  const first = s.errors[0];
  if (first) return { kind: 'error', tone: 'danger', text: first.message, errorId: first.id };
  if (s.failure) return { kind: 'failure', tone: 'danger', text: s.failure };
  if (s.reconnecting !== null) return { kind: 'reconnecting', tone: 'warning', text: `Reconnecting to ${s.reconnecting}…` };
  if (s.feedbackBlocked && !s.engineActive)
    return { kind: 'feedback', tone: 'warning', text: 'Blocked until you confirm the feedback warning in the app.' };
  if (s.outputIssue) {
    const chosen = s.outputIssue.chosen;
    return {
      kind: 'output',
      tone: chosen ? 'warning' : 'danger',
      text: `Call apps can’t hear you${chosen ? ` (you chose ${s.outputIssue.deviceName})` : ''}.`,
      button: chosen ? 'Use Vellumix' : 'Fix it',
    };
  }
  if (s.callAppProblem !== 'none') return { kind: 'callApp', tone: 'danger', text: 'Call apps can’t hear you.', button: 'Fix it' };
  if (s.startNote && !s.engineActive) return { kind: 'note', tone: 'warning', text: s.startNote };
  return { kind: 'micLevel' };
}
