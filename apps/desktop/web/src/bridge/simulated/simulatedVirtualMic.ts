// What the simulated native side reports about the virtual microphone: the
// product's own devices when its driver is there, else a loopback device.
import type * as T from '../../api/types';
import { feedbackRisk, isOwnOutput } from '../../vocab/devices';
import { VIRTUAL_MIC_NAME } from '../../vocab/texts';

const LOOPBACK_NAME = 'BlackHole 2ch';
const isLoopback = (d: T.DeviceInfo) => /blackhole/i.test(d.name);

export interface VirtualMicSetting {
  platform: string;
  ownDriver: boolean;
  // A test's answer in place of the devices' (null: from the devices).
  forcedInstalled: boolean | null;
}

export function virtualMicInfo(devices: T.Devices, settings: T.Settings, v: VirtualMicSetting): T.VirtualMicInfo {
  const outputs = devices.outputs;
  const selected = outputs.find((d) => d.id === settings.outputDevice) ?? null;
  const feeding = outputs.find((d) => isOwnOutput(d)) ?? outputs.find(isLoopback) ?? null;
  return {
    platform: v.platform,
    kind: v.ownDriver ? 'driver' : 'loopback',
    installed: v.forcedInstalled ?? (v.ownDriver || outputs.some(isLoopback)),
    outputDevice: feeding?.name ?? null,
    appInputName: v.ownDriver ? VIRTUAL_MIC_NAME : LOOPBACK_NAME,
    expectedNames: [VIRTUAL_MIC_NAME, LOOPBACK_NAME],
    canRunSetup: v.platform === 'linux',
    outputIsVirtual: selected !== null && (isOwnOutput(selected) || isLoopback(selected)),
    feedbackRisk: feedbackRisk(devices, settings),
    selectedOutput: selected?.name ?? null,
    hint: 'Choose Vellumix Microphone as the microphone in your call app.',
    steps: ['Open your call app’s audio settings.', 'Choose Vellumix Microphone as the microphone.'],
    docs: [],
    simulated: true,
  };
}
