// The devices a simulated run offers.
import type { DeviceInfo, Devices } from '../../api/types';
import { APP_OUTPUT_NAME, APP_OUTPUT_UID, VIRTUAL_MIC_NAME, VIRTUAL_MIC_UID } from '../../vocab/texts';

export const FLAKY_INPUT = 'Flaky USB Interface (simulated failure)';

const dev = (name: string, sampleRate = 48000, channels = 1, isDefault = false): DeviceInfo => ({
  id: `coreaudio:${name}`,
  name,
  isDefault,
  sampleRate,
  channels,
});

export function simulatedDevices(ownDriver: boolean, systemDefaultInput: string | null): Devices {
  const inputs = [
    dev('MacBook Pro Microphone', 48000, 1, true),
    dev('Shure MV7 USB Microphone'),
    dev('AirPods Pro', 24000),
    dev(FLAKY_INPUT, 44100, 2),
    dev('BlackHole 2ch', 48000, 2),
  ];
  const outputs = [
    dev('MacBook Pro Speakers', 48000, 2, true),
    dev('BlackHole 2ch', 48000, 2),
    dev('External Headphones', 48000, 2),
    dev('AirPods Pro', 48000, 2),
  ];
  if (ownDriver) {
    inputs.push({ id: `coreaudio:${VIRTUAL_MIC_UID}`, name: VIRTUAL_MIC_NAME, isDefault: false, sampleRate: 48000, channels: 1 });
    outputs.push({ id: `coreaudio:${APP_OUTPUT_UID}`, name: APP_OUTPUT_NAME, isDefault: false, sampleRate: 48000, channels: 2 });
  }
  if (systemDefaultInput !== null) {
    for (const d of inputs) d.isDefault = d.name === systemDefaultInput;
  }
  return { inputs, outputs };
}
