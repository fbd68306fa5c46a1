import { afterEach, describe, expect, it } from 'vitest';
import { nextTick } from 'vue';
import { PageStore } from '../../src/state/store';
import { debugConfigJson, scanConfigJson, stateJson } from '../support/fixtures';
import type { FakeHost, FakeHostOptions } from '../support/fake_host';
import { connect, settle } from '../support/harness';

type Json = Record<string, any>; // eslint-disable-line @typescript-eslint/no-explicit-any

let stores: PageStore[] = [];
afterEach(() => {
  for (const s of stores) s.stopSync();
  stores = [];
});

async function loaded(options: FakeHostOptions = {}): Promise<{ store: PageStore; host: FakeHost }> {
  const { bridge, host } = connect(options);
  const store = new PageStore(bridge);
  stores.push(store);
  expect(await store.load()).toEqual({ ok: true });
  return { store, host };
}

/** Loaded and synchronising, with the first (whole) send answered. */
async function syncing(options: FakeHostOptions = {}) {
  const r = await loaded(options);
  r.store.startSync();
  await settle();
  return r;
}

const values = (host: FakeHost) => host.calls('set_state').map((c) => (c.args as { value: Json }).value);
const errors = (host: FakeHost) => host.logs.filter((l) => l.level === 5).map((l) => l.message);

describe('page state load', () => {
  it('loads the state and fills every default slot but the sticker effect', async () => {
    const { store } = await loaded();
    expect(store.state.debugConfig.logoOverlay).toBe(true);
    expect(store.defaults.debugConfig).toEqual(debugConfigJson());
    expect(store.defaults.mlModel?.isEditable).toBe(true);
    expect(Object.keys(store.defaults)).toHaveLength(34);
    expect(store.defaults).not.toHaveProperty('stickerCensorEffectConfig');
  });

  it.each<[string, FakeHostOptions, (h: FakeHost) => void, string]>([
    ['an invalid state', { state: { ...stateJson(), debugConfig: null } }, () => {}, 'Received invalid state data: '],
    ['a rejected get_state', {}, (h) => h.respond('get_state', () => { throw new Error('no lock'); }), 'Error fetching state: no lock'],
    ['a rejected get_default_configs', {}, (h) => h.respond('get_default_configs', () => { throw new Error('no defaults'); }), 'Error fetching state: no defaults'],
  ])('fails on %s and logs it', async (_name, options, edit, message) => {
    const { bridge, host } = connect(options);
    edit(host);
    const store = new PageStore(bridge);
    const result = await store.load();
    await settle();
    expect(result.ok).toBe(false);
    // The window shows the same text that goes to the log.
    expect(errors(host)).toEqual([(result as { error: string }).error]);
    expect(errors(host)[0]!.startsWith(message)).toBe(true);
  });

  it('keeps working without defaults when they are invalid', async () => {
    const { store, host } = await loaded({ defaults: null });
    await settle();
    expect(store.defaults.debugConfig).toBeNull();
    expect(errors(host).some((m) => m.startsWith('Failed to parse default configs: '))).toBe(true);
  });
});

describe('page state synchronisation', () => {
  it('sends the whole loaded state at once, the scan configuration included, with maps as objects', async () => {
    const { host } = await syncing();
    const [first] = values(host);
    expect(Object.keys(first!).sort()).toEqual(['censorConfig', 'debugConfig', 'instancesConfig', 'keybindsConfig', 'scanConfig']);
    expect(first!.scanConfig).toEqual(scanConfigJson());
    expect(first!.censorConfig.censorSelections[0].contentKinds['4']).toBe(true);
    expect(first!.censorConfig).not.toHaveProperty('defaultBarCensorConfig');
  });

  it.each<[string, (s: PageStore['state']) => void, unknown]>([
    ['a layer name', (s) => (s.censorConfig.censorSelections[0]!.name = 'Bars'), undefined],
    ['the rate limit', (s) => (s.scanConfig.rateLimit = 12), { rateLimit: 12 }],
    ['one threshold', (s) => (s.scanConfig.objectFiltering.scoreThreshold = 0.2), { objectFiltering: { scoreThreshold: 0.2 } }],
    ['one member of one model', (s) => (s.scanConfig.availableMlModels.get(1)!.name = 'Mine'), 'whole'],
    ['a model removed and another added', (s) => {
      const m = s.scanConfig.availableMlModels;
      const model = m.get(3)!;
      m.delete(3);
      m.set(99, model);
    }, 'whole'],
  ])('after a change of %s sends the other records whole and the scan settings as a difference', async (_name, edit, scan) => {
    const { store, host } = await syncing();
    edit(store.state);
    await settle();
    const sent = values(host);
    expect(sent).toHaveLength(2);
    const update = sent[1]!;
    expect(update).toHaveProperty('instancesConfig');
    expect(update).toHaveProperty('censorConfig');
    expect(update).toHaveProperty('keybindsConfig');
    expect(update).toHaveProperty('debugConfig');
    if (scan === undefined) expect(update).not.toHaveProperty('scanConfig');
    else if (scan === 'whole') {
      expect(Object.keys(update.scanConfig)).toEqual(['availableMlModels']);
      expect(Object.keys(update.scanConfig.availableMlModels)).toHaveLength(4);
    } else expect(update.scanConfig).toEqual(scan);
  });

  it('coalesces ten edits made during a call into one more call with the last state', async () => {
    const { store, host } = await syncing();
    host.hold('set_state');
    store.state.scanConfig.rateLimit = 1;
    await settle();
    expect(host.heldCount('set_state')).toBe(1);
    for (let i = 2; i <= 11; i++) {
      store.state.scanConfig.rateLimit = i;
      await nextTick();
    }
    host.release('set_state');
    await settle();
    expect(values(host).slice(1).map((v) => v.scanConfig)).toEqual([{ rateLimit: 1 }, { rateLimit: 11 }]);
  });

  it('logs a rejected set_state and diffs the next send against the rejected one', async () => {
    const { store, host } = await syncing();
    host.respond('set_state', () => {
      throw new Error('invalid argument');
    });
    store.state.scanConfig.rateLimit = 30;
    await settle();
    host.respond('set_state', () => null);
    store.state.scanConfig.mode = 1;
    await settle();
    expect(errors(host)).toContain('Failed to set state: invalid argument');
    expect(values(host).at(-1)!.scanConfig).toEqual({ mode: 1 });
  });

  it('merges a state_set: whole records replace, censor and scan members one by one, then sends it back', async () => {
    const { store, host } = await syncing();
    const debug = { ...debugConfigJson(), performanceOverlay: true };
    host.emit('state_set', { debugConfig: debug, scanConfig: { rateLimit: 5 }, censorConfig: { fontPaths: {} } });
    expect(store.state.debugConfig.performanceOverlay).toBe(true);
    expect(store.state.scanConfig.rateLimit).toBe(5);
    expect(store.state.scanConfig.mode).toBe(0);
    expect(store.state.censorConfig.fontPaths.size).toBe(0);
    expect(store.state.censorConfig.censorSelections).toHaveLength(1);
    await settle();
    const last = values(host).at(-1)!;
    expect(last.debugConfig).toEqual(debug);
    expect(last.scanConfig).toEqual({ rateLimit: 5 });
  });

  it('rejects an invalid state_set as a whole and logs it', async () => {
    const { store, host } = await syncing();
    host.emit('state_set', {
      debugConfig: { ...debugConfigJson(), logoOverlay: false },
      scanConfig: { objectFiltering: { scoreThreshold: 0.5, IouThresholdInSectionsOverlap: 0.4 } },
    });
    await settle();
    expect(store.state.debugConfig.logoOverlay).toBe(true);
    expect(store.state.scanConfig.objectFiltering.scoreThreshold).toBe(0.16);
    expect(errors(host).some((m) => m.startsWith('Received invalid state update data: '))).toBe(true);
    expect(values(host)).toHaveLength(1);
  });

  it('drops the echo of its own set_state, so an echo never starts another send', async () => {
    const { store, host } = await syncing({ echoStateSet: true });
    store.state.debugConfig.logoOverlay = false;
    await settle();
    expect(host.calls('state_set')).toHaveLength(0);
    expect(values(host)).toHaveLength(2);
    expect(host.timeline.filter((t) => t === 'emit state_set')).toHaveLength(2);
  });

  it('keeps a state_set from another source that arrives during its call and applies it after', async () => {
    const { store, host } = await syncing();
    host.hold('set_state');
    store.state.debugConfig.logoOverlay = false;
    await settle();
    // A finished download publishes the model's new path while the page's call is in flight.
    const models = structuredClone(scanConfigJson().availableMlModels as Json);
    models['1'].path = '/data/ml_models/1-1700000000000.onnx';
    host.emit('state_set', { scanConfig: { availableMlModels: models } }, null);
    // Another window's call is not this page's echo either, even with a matching id.
    const [held] = host.calls('set_state').slice(-1);
    host.emit('state_set', { instancesConfig: { disableWindowsTransitions: false, enableWindowsIconicRepresentation: true } },
      { window: 'display_selector_0', id: held!.id });
    expect(store.state.scanConfig.availableMlModels.get(1)!.path).toBeNull();
    host.release('set_state');
    await settle();
    expect(store.state.scanConfig.availableMlModels.get(1)!.path).toBe('/data/ml_models/1-1700000000000.onnx');
    expect(store.state.instancesConfig.disableWindowsTransitions).toBe(false);
    expect(store.state.debugConfig.logoOverlay).toBe(false);
    // The page's next update carries the download's path, so the host keeps it.
    const last = values(host).at(-1)!;
    expect(last.scanConfig.availableMlModels['1'].path).toBe('/data/ml_models/1-1700000000000.onnx');
  });

  it('ignores a state_set equal to what it holds', async () => {
    const { store, host } = await syncing();
    host.emit('state_set', { debugConfig: debugConfigJson(), scanConfig: { rateLimit: 60 } });
    await settle();
    expect(values(host)).toHaveLength(1);
    expect(store.state.debugConfig).toEqual(debugConfigJson());
  });
});
