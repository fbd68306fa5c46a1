import { describe, expect, it } from 'vitest';
import { InstancesStore } from '../../src/state/instances';
import type { FakeHost } from '../support/fake_host';
import { connect, settle } from '../support/harness';

const windowInstance = { id: 0, displayName: null, displayKind: 'Window', status: 'starting' };
const pending = { instanceCreation: { displayKind: 'Monitor', displaySelectorWindowsLabels: ['display_selector_0'] }, instance: null };
const running = { instanceCreation: null, instance: { ...windowInstance, displayName: 'Editor', status: 'running' } };
const failed = { instanceCreation: null, instance: null, endedWith: 'ORT error: the output has 28 values, not 27' };

// Payloads the host never writes; each must be refused as a whole.
const badPayloads: [string, unknown][] = [
  ['no object', 'idle'],
  ['a missing member', { instance: null }],
  ['an unknown status', { instanceCreation: null, instance: { ...windowInstance, status: 'paused' } }],
  ['an unknown display kind', { instanceCreation: { displayKind: 'Screen', displaySelectorWindowsLabels: [] }, instance: null }],
  ['a negative id', { instanceCreation: null, instance: { ...windowInstance, id: -1 } }],
  ['a label that is no text', { instanceCreation: { displayKind: 'Window', displaySelectorWindowsLabels: [3] }, instance: null }],
  ['a failure that is no text', { ...failed, endedWith: 3 }],
];

const errors = (host: FakeHost) => host.logs.filter((l) => l.level === 5).map((l) => l.message);

async function loadedStore(text: string) {
  const { bridge, host } = connect({ instancesStateText: text });
  const store = await new InstancesStore(bridge).load();
  await settle();
  return { store, host };
}

describe('instances store', () => {
  it('loads the state the host answers, and takes every valid event', async () => {
    const { store, host } = await loadedStore(JSON.stringify(pending));
    expect(store.data.state).toEqual(pending);
    host.emit('set_instances_state', running);
    expect(store.data.state).toEqual(running);
    host.emit('set_instances_state', failed);
    expect(store.data.state).toEqual(failed);
    expect(errors(host)).toEqual([]);
  });

  it('lets the load answer replace an event that came while the load was pending', async () => {
    const { bridge, host } = connect({ instancesStateText: JSON.stringify(pending) });
    host.hold('get_instances_state');
    const store = new InstancesStore(bridge);
    const loaded = store.load();
    await settle();
    host.emit('set_instances_state', running);
    expect(store.data.state).toEqual(running);
    host.release('get_instances_state');
    await loaded;
    expect(store.data.state).toEqual(pending);
  });

  it.each(badPayloads)('ignores and logs an event with %s', async (_name, payload) => {
    const { store, host } = await loadedStore(JSON.stringify(running));
    host.emit('set_instances_state', payload);
    await settle();
    expect(store.data.state).toEqual(running);
    expect(errors(host)).toHaveLength(1);
    expect(errors(host)[0]).toMatch(/^Received invalid instances state data: \S/);
  });

  it.each<[string, string]>([
    ['text that is not JSON', '{"instanceCreation":'],
    ...badPayloads.map(([name, p]): [string, string] => [name, JSON.stringify(p)]),
  ])('keeps its state and logs a load answer with %s', async (_name, text) => {
    const { store, host } = await loadedStore(text);
    expect(store.data.state).toEqual({ instanceCreation: null, instance: null });
    expect(errors(host)).toHaveLength(1);
    expect(errors(host)[0]).toMatch(/^Error fetching instances state: \S/);
  });
});
