// Which outputs the Devices page offers, how each reads, and what the output
// warning says.
import type { DeviceInfo, OutputIssue } from '../api/types';
import { isOwnOutput, outputLabel, ownOutputsFirst } from '../vocab/devices';
import { APP_OUTPUT_LABEL } from '../vocab/texts';

export interface OutputChoice {
  id: string;
  label: string;
  own: boolean;
}

const looksVirtual = (name: string) => /blackhole|vellumix/i.test(name);

// Own outputs first; with an own output present, other virtual outputs are
// left out unless one of them is the chosen output.
export function outputChoices(outputs: readonly DeviceInfo[], chosen: string | null, platform: string): OutputChoice[] {
  const allowName = platform === 'macos';
  const ordered = ownOutputsFirst(outputs, allowName);
  const anyOwn = ordered.some((d) => isOwnOutput(d, allowName));
  return ordered
    .filter((d) => isOwnOutput(d, allowName) || !anyOwn || !looksVirtual(d.name) || d.id === chosen)
    .map((d) => {
      const own = isOwnOutput(d, allowName);
      const base = own ? APP_OUTPUT_LABEL : outputLabel(d.name);
      return { id: d.id, own, label: d.isDefault ? `${base} (default)` : base };
    });
}

export interface OutputWarning {
  text: string;
  fix: boolean;
}

export function outputWarning(issue: OutputIssue | null, risk: boolean): OutputWarning | null {
  if (issue && risk) return { text: 'Call apps won’t hear you, and speakers may howl.', fix: true };
  if (issue) return { text: issue.chosen ? `Call apps can’t hear you (you chose ${issue.deviceName}).` : 'Call apps won’t hear you.', fix: true };
  if (risk) return { text: 'Speakers next to this microphone may howl.', fix: false };
  return null;
}
