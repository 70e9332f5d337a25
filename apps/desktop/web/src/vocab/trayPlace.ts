// Where the app's icon lives: the Mac's menu bar, the system tray elsewhere.
import { isMac } from '../bridge/shellBridge';

export function trayPlace(mac: boolean = isMac()): string {
  return mac ? 'menu bar' : 'system tray';
}
