import { afterEach, describe, expect, it } from 'vitest';
import { nextTick } from 'vue';
import { PageStore } from '../../src/state/store';
import type { PageState } from '../../src/schema/records';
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
  it('sends nothing for the loaded state: the host holds it already', async () => {
    const { host } = await syncing();
    expect(values(host)).toEqual([]);
  });

  it.each<[string, (s: PageState) => void, (update: Json) => void]>([
    ['a layer name', (s) => (s.censorConfig.censorSelections[0]!.name = 'Bars'), (u) => {
      expect(Object.keys(u)).toEqual(['censorConfig']);
      expect(Object.keys(u.censorConfig)).toEqual(['censorSelections']);
      expect(u.censorConfig.censorSelections[0].name).toBe('Bars');
      // Maps travel as objects keyed by text.
      expect(u.censorConfig.censorSelections[0].contentKinds['4']).toBe(true);
    }],
    ['a font removed', (s) => s.censorConfig.fontPaths.delete([...s.censorConfig.fontPaths.keys()][0]!), (u) => {
      expect(Object.keys(u)).toEqual(['censorConfig']);
      expect(Object.keys(u.censorConfig)).toEqual(['fontPaths']);
      expect(Object.keys(u.censorConfig.fontPaths)).toEqual(Object.keys((stateJson().censorConfig as Json).fontPaths as Json).slice(1));
    }],
    ['a debug switch', (s) => (s.debugConfig.logoOverlay = false), (u) => {
      expect(u).toEqual({ debugConfig: { ...debugConfigJson(), logoOverlay: false } });
    }],
    ['the rate limit', (s) => (s.scanConfig.rateLimit = 12), (u) => expect(u).toEqual({ scanConfig: { rateLimit: 12 } })],
    ['one threshold', (s) => (s.scanConfig.objectFiltering.scoreThreshold = 0.2),
      (u) => expect(u).toEqual({ scanConfig: { objectFiltering: { scoreThreshold: 0.2 } } })],
    ['one member of one model', (s) => (s.scanConfig.availableMlModels.get(1)!.name = 'Mine'), (u) => {
      expect(Object.keys(u)).toEqual(['scanConfig']);
      expect(Object.keys(u.scanConfig)).toEqual(['availableMlModels']);
      expect(Object.keys(u.scanConfig.availableMlModels)).toHaveLength(4);
    }],
    ['a model removed and another added', (s) => {
      const m = s.scanConfig.availableMlModels;
      const model = m.get(3)!;
      m.delete(3);
      m.set(99, model);
    }, (u) => expect(Object.keys(u.scanConfig.availableMlModels).sort()).toEqual(['0', '1', '2', '99'].sort())],
  ])('after a change of %s sends only the member it changed', async (_name, edit, check) => {
    const { store, host } = await syncing();
    edit(store.state);
    await settle();
    const sent = values(host);
    expect(sent).toHaveLength(1);
    check(sent[0]!);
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
    expect(values(host).map((v) => v.scanConfig)).toEqual([{ rateLimit: 1 }, { rateLimit: 11 }]);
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
    expect(values(host).at(-1)).toEqual({ scanConfig: { mode: 1 } });
  });

  it('merges a state_set: whole records replace, censor and scan members one by one, and never sends it back', async () => {
    const { store, host } = await syncing();
    const debug = { ...debugConfigJson(), performanceOverlay: true };
    host.emit('state_set', { debugConfig: debug, scanConfig: { rateLimit: 5 }, censorConfig: { fontPaths: {} } });
    expect(store.state.debugConfig.performanceOverlay).toBe(true);
    expect(store.state.scanConfig.rateLimit).toBe(5);
    expect(store.state.scanConfig.mode).toBe(0);
    expect(store.state.censorConfig.fontPaths.size).toBe(0);
    expect(store.state.censorConfig.censorSelections).toHaveLength(1);
    await settle();
    expect(values(host)).toEqual([]);
    // A later edit carries only itself, not the merged members.
    store.state.scanConfig.mode = 1;
    await settle();
    expect(values(host)).toEqual([{ scanConfig: { mode: 1 } }]);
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
    expect(values(host)).toEqual([]);
  });

  it('drops the echo of its own set_state, so an echo never starts another send', async () => {
    const { store, host } = await syncing({ echoStateSet: true });
    store.state.debugConfig.logoOverlay = false;
    await settle();
    expect(host.calls('state_set')).toHaveLength(0);
    expect(values(host)).toHaveLength(1);
    expect(host.timeline.filter((t) => t === 'emit state_set')).toHaveLength(1);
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
    // The host holds the download's path already: the page does not send it back.
    expect(values(host)).toEqual([{ debugConfig: { ...debugConfigJson(), logoOverlay: false } }]);
  });

  it('ignores a state_set equal to what it holds', async () => {
    const { store, host } = await syncing();
    host.emit('state_set', { debugConfig: debugConfigJson(), scanConfig: { rateLimit: 60 } });
    await settle();
    expect(values(host)).toEqual([]);
    expect(store.state.debugConfig).toEqual(debugConfigJson());
  });

  it('applies a state_set published while get_state was answered, after the state it loaded', async () => {
    const { bridge, host } = connect();
    const store = new PageStore(bridge);
    stores.push(store);
    host.hold('get_state');
    const loading = store.load();
    await settle();
    host.emit('state_set', { censorConfig: { fontPaths: { Late: '/fonts/Late.bin' } } });
    host.release('get_state');
    expect(await loading).toEqual({ ok: true });
    expect([...store.state.censorConfig.fontPaths.keys()]).toEqual(['Late']);
    store.startSync();
    await settle();
    expect(values(host)).toEqual([]);
  });
});

/**
 * A host that merges every update into its own state as the real one does, publishes it to the page,
 * and takes changes from another source (the local API) at any moment.
 */
function mergingHost(host: FakeHost) {
  const fonts = new Map<string, string>(Object.entries((stateJson().censorConfig as Json).fontPaths as Record<string, string>));
  const censor: Json = {};
  host.respond('set_state', (args) => {
    const value = (args as { value: Json }).value;
    if (value.censorConfig?.fontPaths) {
      fonts.clear();
      for (const [k, v] of Object.entries(value.censorConfig.fontPaths as Record<string, string>)) fonts.set(k, v);
    }
    if (value.censorConfig?.censorSelections) censor.censorSelections = value.censorConfig.censorSelections;
    return null;
  });
  return {
    fonts,
    censor,
    /** A font added or removed by another source: merged and published at once. */
    apiChange(add: string | null, remove: string | null) {
      if (add) fonts.set(add, `/fonts/${add}.bin`);
      if (remove) fonts.delete(remove);
      host.emit('state_set', { censorConfig: { fontPaths: Object.fromEntries(fonts) } }, null);
    },
  };
}

describe('page state against changes of another source', () => {
  it('never undoes fonts added by the local API while its own calls are in flight', async () => {
    const { store, host } = await syncing();
    const api = mergingHost(host);
    const before = new Set(api.fonts.keys());
    // The user edits on while the local API adds 20 fonts and removes 5; every page call waits until
    // some API changes have landed, so each one was made from an older view than the host's.
    for (let i = 0; i < 20; i++) {
      host.hold('set_state');
      store.state.censorConfig.censorSelections[0]!.name = `Layer ${i}`;
      await settle(2);
      api.apiChange(`Api ${i}`, i % 4 === 3 ? `Api ${i - 1}` : null);
      host.release('set_state');
      await settle(2);
    }
    await settle();
    const expected = new Set([...before, ...Array.from({ length: 20 }, (_, i) => `Api ${i}`)]);
    for (let i = 0; i < 20; i++) if (i % 4 === 3) expected.delete(`Api ${i - 1}`);
    expect(new Set(api.fonts.keys())).toEqual(expected);
    expect(new Set(store.state.censorConfig.fontPaths.keys())).toEqual(expected);
    // The user's edits all arrived, the last one last.
    expect(api.censor.censorSelections[0].name).toBe('Layer 19');
    expect(values(host).some((v) => v.censorConfig?.fontPaths)).toBe(false);
  });
});
