import { describe, expect, it, vi } from 'vitest';
import { HostBridge, HostError } from '../../src/bridge/host';
import type { FakeHostOptions } from '../support/fake_host';
import { connect, settle } from '../support/harness';

describe('host bridge', () => {
  it('sends commands as {id, cmd, args} JSON with maps as objects and bytes as arrays', async () => {
    const { bridge, host } = connect();
    host.respond('set_state', () => 'ok');
    const answer = await bridge.invoke('set_state', {
      value: { kinds: new Map([[4, true], [12, false]]), data: new Uint8Array([1, 2]), gone: undefined },
    });
    expect(answer).toBe('ok');
    const [call] = host.calls('set_state');
    expect(call!.args).toEqual({ value: { kinds: { '4': true, '12': false }, data: [1, 2] } });
    expect(typeof call!.id).toBe('number');
  });

  it('gives every call its own id and resolves each with its own answer', async () => {
    const { bridge, host } = connect();
    host.respond('get_instances_state', (_a, call) => `answer ${call.id}`);
    const a = bridge.call('get_instances_state');
    const b = bridge.call('get_instances_state');
    expect(a.id).not.toBe(b.id);
    expect(await a.done).toBe(`answer ${a.id}`);
    expect(await b.done).toBe(`answer ${b.id}`);
  });

  it('rejects with the host error text', async () => {
    const { bridge, host } = connect();
    host.respond('get_available_updates_info', () => {
      throw new Error('Unknown error');
    });
    const err = await bridge.invoke('get_available_updates_info').catch((e: unknown) => e);
    expect(err).toBeInstanceOf(HostError);
    expect((err as Error).message).toBe('Unknown error');
  });

  it('rejects clearly when the window has no host', async () => {
    const win = { webkit: undefined } as unknown as Window;
    const bridge = new HostBridge(win).install();
    await expect(bridge.invoke('get_state')).rejects.toThrow('The host bridge is not available in this window');
  });

  it('delivers events with their origin to every listener until it is removed', async () => {
    const { bridge, host } = connect();
    const seen: unknown[] = [];
    const off = await bridge.listen('state_set', (p, o) => seen.push([p, o]));
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {});
    await bridge.listen('state_set', () => {
      throw new Error('faulty handler');
    });
    host.emit('state_set', { a: 1 }, { window: 'main', id: 7 });
    off();
    host.emit('state_set', { a: 2 });
    expect(seen).toEqual([[{ a: 1 }, { window: 'main', id: 7 }]]);
    expect(spy).toHaveBeenCalled();
    spy.mockRestore();
  });

  it('recognises its own origin by window label and call id', () => {
    const { bridge } = connect();
    const ids = new Set([3]);
    expect(bridge.isOwnOrigin({ window: 'main', id: 3 }, ids)).toBe(true);
    expect(bridge.isOwnOrigin({ window: 'main', id: 4 }, ids)).toBe(false);
    expect(bridge.isOwnOrigin({ window: 'display_selector_0', id: 3 }, ids)).toBe(false);
    expect(bridge.isOwnOrigin(null, ids)).toBe(false);
  });

  it('logs through the framework with level, message and the caller location', async () => {
    const { bridge, host } = connect();
    bridge.logInfo('Rendering');
    bridge.logError('Failed to set state: x');
    await settle();
    const calls = host.calls('log').map((c) => c.args as { level: number; message: string; location: object });
    expect(calls.map((c) => [c.level, c.message])).toEqual([
      [3, 'Rendering'],
      [5, 'Failed to set state: x'],
    ]);
    expect(calls[0]!.location).toMatchObject({ line: expect.any(Number), column: expect.any(Number) });
  });

  it.each<[string, FakeHostOptions, string[]]>([
    ['answers', {}, []],
    ['fails', { failures: { stop_instance_creation: 'no creation' } }, ['Failed to call stop_instance_creation: no creation']],
  ])('logs a fired command at error level only when it %s, at the code that fired it', async (_name, options, logged) => {
    const { bridge, host } = connect(options);
    bridge.fire('stop_instance_creation');
    await settle();
    expect(host.calls('stop_instance_creation')).toHaveLength(1);
    const logs = host.calls('log').map((c) => c.args as { level: number; message: string; location: { file: string } });
    expect(logs.map((l) => l.message)).toEqual(logged);
    for (const l of logs) {
      expect(l.level).toBe(5);
      expect(l.location.file).toMatch(/bridge\.test\.ts$/);
    }
  });
});
