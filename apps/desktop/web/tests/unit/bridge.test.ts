import { describe, expect, test } from 'vitest';
import { errorText } from '../../src/bridge/errorText';
import { NativeBackend } from '../../src/bridge/native';
import type { ShellBridge, ShellEvent } from '../../src/bridge/shellBridge';

function fakeShell() {
  const invoked: { command: string; args: Record<string, unknown> | undefined }[] = [];
  const callbacks = new Map<number, (e: ShellEvent<unknown>) => void>();
  let next = 1;
  const bridge: ShellBridge = {
    invoke: async (command, args) => {
      invoked.push({ command, args });
      if (command === 'plugin:event|listen') return 40 + invoked.length;
      if (command === 'get_app_version') return '0.2.1';
      if (command === 'stop_engine') throw 'The engine is not running.';
      return null;
    },
    transformCallback: (cb) => {
      callbacks.set(next, cb);
      return next++;
    },
    unregisterCallback: (h) => void callbacks.delete(h),
  };
  return { bridge, invoked, callbacks };
}

describe('native backend', () => {
  test('commands go out by name with camel-case argument objects', async () => {
    const shell = fakeShell();
    const b = new NativeBackend(shell.bridge);
    expect(await b.getAppVersion()).toBe('0.2.1');
    await b.deleteAllData(true);
    await b.setupPlay(['original', 'cleaned'], null);
    await b.roomJoin('ABCD-EFGH', null);
    expect(await b.revealPath('/x')).toBeUndefined();
    expect(shell.invoked).toEqual([
      { command: 'get_app_version', args: {} },
      { command: 'delete_all_data', args: { deleteRecordings: true } },
      { command: 'setup_play', args: { tracks: ['original', 'cleaned'], output: null } },
      { command: 'room_join', args: { code: 'ABCD-EFGH', hostAddress: null } },
      { command: 'reveal_path', args: { path: '/x' } },
    ]);
    await expect(b.stopEngine()).rejects.toBe('The engine is not running.');
  });

  test('events are listened to from any window, unwrapped, and ended by id', async () => {
    const shell = fakeShell();
    const b = new NativeBackend(shell.bridge);
    const seen: unknown[] = [];
    const unlisten = await b.onMicLevelWarning((w) => seen.push(w));
    const listen = shell.invoked[0]!;
    expect(listen.command).toBe('plugin:event|listen');
    expect(listen.args).toMatchObject({ event: 'mic-level-warning', target: { kind: 'Any' } });
    const handler = listen.args!.handler as number;
    shell.callbacks.get(handler)!({ event: 'mic-level-warning', id: 41, payload: { warning: 'loud' } });
    expect(seen).toEqual(['loud']);
    unlisten();
    expect(shell.callbacks.has(handler)).toBe(false);
    expect(shell.invoked.at(-1)).toEqual({ command: 'plugin:event|unlisten', args: { event: 'mic-level-warning', eventId: 41 } });
  });
});

test.each([
  ['Plain text', 'Plain text'],
  [new Error('boom'), 'boom'],
  [{ message: 'from an object' }, 'from an object'],
  [{ message: 42 }, 'Unknown error'],
  [null, 'Unknown error'],
  [7, 'Unknown error'],
])('errorText(%o) is %s', (reason, text) => expect(errorText(reason)).toBe(text));
