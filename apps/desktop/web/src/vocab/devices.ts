// Rules that recognise the product's own and virtual devices by id and name.
import type { DeviceInfo, Devices, Settings } from '../api/types';
import {
  ALT_OUTPUT_NAME,
  APP_OUTPUT_NAME,
  APP_OUTPUT_UID,
  VIRTUAL_MIC_NAME,
  VIRTUAL_MIC_UID,
} from './texts';

type Named = Pick<DeviceInfo, 'id' | 'name'>;

// Ids carry a host prefix such as "coreaudio:" in front of the device uid.
export function idMatches(id: string, uid: string): boolean {
  return id === uid || id.endsWith(`:${uid}`);
}

export function isOwnOutput(device: Named, allowOutputName = true): boolean {
  if (idMatches(device.id, APP_OUTPUT_UID)) return true;
  const name = device.name.toLowerCase();
  if (name === APP_OUTPUT_NAME.toLowerCase() || name.startsWith('vellumix (app output')) return true;
  return allowOutputName && name === ALT_OUTPUT_NAME.toLowerCase();
}

export function isVirtualInput(device: Named): boolean {
  if (idMatches(device.id, VIRTUAL_MIC_UID)) return true;
  const name = device.name.toLowerCase();
  return name.includes('blackhole') || name.includes('vellumix');
}

export function realInputs<T extends Named>(inputs: readonly T[]): T[] {
  return inputs.filter((d) => !isVirtualInput(d));
}

export function ownOutputsFirst<T extends Named>(outputs: readonly T[], allowOutputName = true): T[] {
  const own = outputs.filter((d) => isOwnOutput(d, allowOutputName));
  return [...own, ...outputs.filter((d) => !isOwnOutput(d, allowOutputName))];
}

export function hasOwnOutput(devices: Devices, allowOutputName = true): boolean {
  return devices.outputs.some((d) => isOwnOutput(d, allowOutputName));
}

export function friendlyDeviceName(name: string): string {
  return name
    .split(APP_OUTPUT_NAME)
    .join(VIRTUAL_MIC_NAME)
    .replace(/blackhole[A-Za-z0-9_ ]*/gi, 'a virtual audio device');
}

export function outputLabel(name: string): string {
  return /blackhole/i.test(name) ? 'Virtual audio device' : name;
}

function looksBuiltIn(name: string): boolean {
  return /macbook|built-in|built in|builtin/i.test(name);
}

export function feedbackRisk(devices: Devices, settings: Settings): boolean {
  if (settings.outputDevice === null) return false;
  const input =
    settings.inputDevice === null
      ? devices.inputs.find((d) => d.isDefault)
      : devices.inputs.find((d) => d.id === settings.inputDevice);
  const output = devices.outputs.find((d) => d.id === settings.outputDevice);
  return input !== undefined && output !== undefined && looksBuiltIn(input.name) && looksBuiltIn(output.name);
}
