// The native backend inside the shell, a simulated one in a plain browser.
import type { Backend } from './backend';
import { NativeBackend } from './native';
import { shellBridge } from './shellBridge';
import { SimulatedBackend } from './simulated/SimulatedBackend';

declare global {
  interface Window {
    __mock?: SimulatedBackend;
  }
}

export function createBackend(): Backend {
  const bridge = shellBridge();
  if (bridge) {
    if (typeof bridge.invoke !== 'function' || typeof bridge.transformCallback !== 'function')
      throw new Error('The connection to Vellumix is not usable.');
    return new NativeBackend(bridge);
  }
  const mock = new SimulatedBackend();
  window.__mock = mock;
  return mock;
}
