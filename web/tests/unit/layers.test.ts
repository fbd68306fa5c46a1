import { describe, expect, it } from 'vitest';
import {
  carrySections, fillKindConfig, flipAll, isUnsaved, kindConfig, LayerCompletion, layerPlaceholder, newLayer,
  saveListOrder, saveOfLayer, type KindConfigs,
} from '../../src/censor/layers';
import { contentKindChoices } from '../../src/censor/kinds';
import { validate } from '../../src/schema/validate';
import { CensorKind } from '../../src/schema/enums';
import {
  BarCensorConfig, BoxCensorConfig, CensorSelection, type CensorSelectionSave, type PageState,
} from '../../src/schema/records';
import { deepCopy } from '../../src/state/clone';
import type { DefaultSlots } from '../../src/state/store';
import { defaultConfigsJson } from '../support/fixtures';

const parse = <T>(schema: Parameters<typeof validate>[0], value: unknown): T => {
  const r = validate(schema, value);
  if (!r.ok) throw new Error(r.error);
  return r.value as T;
};

describe('layer names', () => {
  it.each<[number, string]>([
    [0, '1st Layer'],
    [1, '2nd Layer'],
    [2, '3rd Layer'],
    [3, '4th Layer'],
    [10, '11th Layer'],
    [20, '21th Layer'],
    [21, '22th Layer'],
  ])('the layer at index %s reads %j', (index, text) => {
    expect(layerPlaceholder(index)).toBe(text);
  });

  it.each<[string, string, string[], string[]]>([
    ['typing blu', 'blu', ['Blue Bars', 'blurry'], ['Mosaic']],
    ['trimmed and case-insensitive', '  MOS ', ['Mosaic'], ['Blue Bars', 'blurry']],
    ['a blank name lists all, capitals first', '   ', ['Blue Bars', 'Mosaic', 'blurry'], []],
    ['nothing matches', 'zzz', [], ['Blue Bars', 'Mosaic', 'blurry']],
  ])('save list: %s', (_name, typed, matching, others) => {
    expect(saveListOrder(['Mosaic', 'blurry', 'Blue Bars'], typed)).toEqual({ matching, others });
  });
});

describe('layers and saves', () => {
  it('draws a new id until it differs from every layer', () => {
    const draws = [0.5, 0.5, 0.25];
    const existing = [{ id: Math.floor(0.5 * 4294967295) }] as CensorSelection[];
    const layer = newLayer(existing, () => draws.shift()!);
    expect(layer.id).toBe(Math.floor(0.25 * 4294967295));
    expect(validate(CensorSelection, JSON.parse(JSON.stringify({ ...layer, contentKinds: {} }))).ok).toBe(true);
  });

  it('marks a named layer unsaved until a save under its exact name equals it', () => {
    const layer = newLayer([]);
    expect(isUnsaved(layer, new Map())).toBe(false);
    layer.name = 'A';
    expect(isUnsaved(layer, new Map())).toBe(true);
    const saves = new Map<string, CensorSelectionSave>([['A', saveOfLayer(layer)]]);
    expect(isUnsaved(layer, saves)).toBe(false);
    layer.mode = 1;
    expect(isUnsaved(layer, saves)).toBe(true);
    layer.mode = 0;
    expect(isUnsaved(layer, saves)).toBe(false);
    layer.name = 'a';
    expect(isUnsaved(layer, saves)).toBe(true);
  });

  it('double-click sets every content kind to the opposite of the clicked one', () => {
    const all = contentKindChoices.map((c) => c.value);
    const kinds = new Map<number, boolean>([[20, true], [21, false]]);
    flipAll(kinds, 20, all);
    expect([...kinds.values()].every((v) => v === false)).toBe(true);
    expect(kinds.size).toBe(26);
    flipAll(kinds, 21, all);
    expect([...kinds.values()].every((v) => v === true)).toBe(true);
  });
});

describe('censor kind change', () => {
  const defaults = defaultConfigsJson() as Record<string, unknown>;
  const bar = () => parse<Record<string, any>>(BarCensorConfig, defaults.barCensorConfig); // eslint-disable-line @typescript-eslint/no-explicit-any
  const box = () => parse<Record<string, any>>(BoxCensorConfig, defaults.boxCensorConfig); // eslint-disable-line @typescript-eslint/no-explicit-any
  const slots = () => ({ barCensorConfig: bar() }) as unknown as DefaultSlots;

  it('carries bar to box to bar: the size travels, each keeps its own members', () => {
    const b = bar();
    b.area = { shape: 1, size: 2.5, rounding: 7, feathering: 3 };
    b.stroke = null;
    const x = box();
    carrySections(b, x);
    expect(x.area).toEqual({ size: 2.5 });
    expect(x.effect).toEqual(box().effect);
    expect(validate(BoxCensorConfig, x).ok).toBe(true);

    x.area.size = 4;
    const back = bar();
    back.area = { shape: 1, size: 2.5, rounding: 7, feathering: 3 };
    back.stroke = { size: 3, color: '#FFFFFF' };
    carrySections(x, back);
    expect(back.area).toEqual({ shape: 1, size: 4, rounding: 7, feathering: 3 });
    // The box has no stroke member: the bar's stroke stays.
    expect(back.stroke).toEqual({ size: 3, color: '#FFFFFF' });
  });

  it.each<[string, CensorKind, 'own' | 'default' | 'none']>([
    ['a bar layer that holds its configuration keeps it', CensorKind.Bar, 'own'],
    ['a box layer without one takes a copy of the default', CensorKind.Box, 'default'],
    ['a random layer without one, and no default of it, stays without', CensorKind.Random, 'none'],
  ])('kind configuration: %s', (_name, kind, expected) => {
    const layer = newLayer([]);
    const own = bar();
    layer.barCensorConfig = own as CensorSelection['barCensorConfig'];
    layer.censorKind = kind;
    const slots: Partial<KindConfigs> = {
      barCensorConfig: bar() as CensorSelection['barCensorConfig'],
      boxCensorConfig: box() as CensorSelection['boxCensorConfig'],
      randomCensorConfig: null,
    };
    fillKindConfig(layer, slots);
    const config = kindConfig(layer);
    if (expected === 'own') expect(config).toBe(own);
    if (expected === 'default') {
      expect(config).toEqual(slots.boxCensorConfig);
      expect(config).not.toBe(slots.boxCensorConfig);
    }
    if (expected === 'none') expect(config).toBeNull();
    // Another kind's configuration is read by naming the kind.
    expect(kindConfig(layer, CensorKind.Bar)).toBe(own);
  });

  // The host held layer 1 without a bar configuration; the page filled it in. Layer 2 is the page's own.
  it.each<[string, (layers: CensorSelection[], completion: LayerCompletion) => void, [boolean, boolean]]>([
    ['both unchanged: only the filled-in one goes back without it', () => {}, [false, true]],
    ['the filled-in one changed: it goes as it is', (l) => (l[0]!.barCensorConfig!.area.size = 2), [true, true]],
    ['the filled-in one changed and changed back: it goes without again', (l) => {
      l[0]!.barCensorConfig!.area.size = 2;
      l[0]!.barCensorConfig!.area.size = 1;
    }, [false, true]],
    ['the host sent layer 1 again, with a configuration of its own: it goes as it is', (l, c) => {
      const sent = { ...newLayer([]), id: 1, barCensorConfig: bar() } as CensorSelection;
      c.complete({ censorConfig: { censorSelections: [sent] } }, slots());
      l[0] = sent;
    }, [true, true]],
  ])('host form of the layers: %s', (_name, change, explicit) => {
    const completion = new LayerCompletion();
    const fromHost = { ...newLayer([]), id: 1 };
    completion.complete({ censorConfig: { censorSelections: [fromHost] } }, slots());
    expect(fromHost.barCensorConfig).toEqual(bar());
    const own = { ...newLayer([]), id: 2 };
    fillKindConfig(own, slots());
    const layers = [fromHost, own];
    change(layers, completion);
    const state = { censorConfig: { censorSelections: deepCopy(layers) } } as PageState;
    const sent = completion.hostForm(state).censorConfig.censorSelections;
    expect(sent.map((l) => l.barCensorConfig !== null)).toEqual(explicit);
    // The page's own state keeps showing the configuration.
    expect(layers.every((l) => l.barCensorConfig !== null)).toBe(true);
  });

  it.each<[string, unknown, unknown, unknown]>([
    ['a removed section stays removed', { size: 1, color: '#000000' }, null, null],
    ['an added section is copied', null, { size: 2, color: '#FF0000' }, { size: 2, color: '#FF0000' }],
    ['members only the target has keep their values', { size: 1, color: '#000000', blur: 3 }, { size: 5 }, { size: 5, color: '#000000', blur: 3 }],
    ['lists are copied whole', { size: 1, pool: [1, 2] }, { pool: [3] }, { size: 1, pool: [3] }],
    ['nested records merge member by member', { shadow: { size: 1, blur: 2 } }, { shadow: { size: 9, x: 1 } }, { shadow: { size: 9, blur: 2 } }],
  ])('section merge: %s', (_name, target, source, merged) => {
    const to: Record<string, unknown> = { stroke: target };
    carrySections({ stroke: source }, to);
    expect(to.stroke).toEqual(merged);
  });
});
