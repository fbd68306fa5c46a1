import { describe, expect, it } from 'vitest';
import * as v from 'valibot';
import {
  BarCensorConfig, CensorSelection, DefaultConfigs, Font, PageState, PartialPageState, SolidOrAutomaticColor,
} from '../../src/schema/records';
import { keyName, keyCodeNames } from '../../src/schema/keycodes';
import { validate } from '../../src/schema/validate';
import { censorConfigJson, defaultConfigsJson, stateJson } from '../support/fixtures';

type Json = Record<string, any>; // eslint-disable-line @typescript-eslint/no-explicit-any

function stateWith(edit: (s: Json) => void): Json {
  const s = stateJson() as Json;
  edit(s);
  return s;
}

describe('page state schema', () => {
  it('accepts the host state, builds maps and drops members it does not list', () => {
    const r = validate(PageState, stateJson());
    expect(r.ok).toBe(true);
    if (!r.ok) return;
    expect(r.value).not.toHaveProperty('mainWindowCoords');
    expect(r.value).not.toHaveProperty('version');
    expect(r.value.censorConfig).not.toHaveProperty('defaultBarCensorConfig');
    expect(r.value.scanConfig.availableMlModels).toBeInstanceOf(Map);
    expect(r.value.scanConfig.availableMlModels.get(0)?.name).toBe('Quillmar v2 640m');
    expect(r.value.scanConfig.availableMlModels.get(0)?.outputContentMapping.get(16)).toBeNull();
    expect(r.value.censorConfig.censorSelections[0]!.contentKinds.get(4)).toBe(true);
    expect(r.value.censorConfig.fontPaths).toBeInstanceOf(Map);
  });

  it.each([
    ['an empty model id', (s: Json) => (s.scanConfig.availableMlModels[''] = s.scanConfig.availableMlModels['0']), 'Must be a valid number'],
    ['a blank model id', (s: Json) => (s.scanConfig.availableMlModels[' '] = s.scanConfig.availableMlModels['0']), 'Must be a valid number'],
    ['a model id that is not a number', (s: Json) => (s.scanConfig.availableMlModels['x7'] = s.scanConfig.availableMlModels['0']), 'Must be a valid number'],
    ['a float written as null', (s: Json) => (s.scanConfig.rateLimit = null), 'rateLimit'],
    ['a missing nullable per-kind member', (s: Json) => delete s.censorConfig.censorSelections[0].barCensorConfig, 'barCensorConfig'],
    ['censor kind 13', (s: Json) => (s.censorConfig.censorSelections[0].censorKind = 13), 'censorKind'],
    ['an unknown area shape', (s: Json) => (s.censorConfig.censorSelections[0].barCensorConfig = {
      ...censorConfigJson().defaultBarCensorConfig as Json, area: { shape: 5, size: 1, rounding: 0, feathering: 0 },
    }), 'shape'],
    ['a text where a boolean belongs', (s: Json) => (s.debugConfig.logoOverlay = 'true'), 'logoOverlay'],
  ])('rejects a state with %s, naming it', (_name, edit, text) => {
    const r = validate(PageState, stateWith(edit));
    expect(r.ok).toBe(false);
    if (!r.ok) expect(r.error).toContain(text);
  });

  it('reads model id "7" as 7 and content kind keys as numbers, without rejecting odd ones', () => {
    const r = validate(PageState, stateWith((s) => {
      s.scanConfig.availableMlModels = { '7': s.scanConfig.availableMlModels['0'] };
      s.censorConfig.censorSelections[0].contentKinds = { '4': true, 'x': false };
    }));
    expect(r.ok).toBe(true);
    if (!r.ok) return;
    expect([...r.value.scanConfig.availableMlModels.keys()]).toEqual([7]);
    const keys = [...r.value.censorConfig.censorSelections[0]!.contentKinds.keys()];
    expect(keys[0]).toBe(4);
    expect(keys[1]).toBeNaN();
  });

  it.each([
    [{ tag: 'automatic', content: { alpha: 0.5 } }, true],
    [{ tag: 'solid', content: '#FF000080' }, true],
    [{ tag: 'gradient', content: { stops: [] } }, false],
    [{ tag: 'automatic', content: {} }, false],
  ])('fill %j passes: %s', (fill, ok) => {
    expect(v.safeParse(SolidOrAutomaticColor, fill).success).toBe(ok);
  });

  it('takes censor kind 10 and an absent optional section, but not a missing required one', () => {
    const bar = censorConfigJson().defaultBarCensorConfig as Json;
    const { stroke: _stroke, ...withoutStroke } = bar;
    expect(validate(BarCensorConfig, withoutStroke).ok).toBe(true);
    const { area: _area, ...withoutArea } = bar;
    expect(validate(BarCensorConfig, withoutArea).ok).toBe(false);
    const layer = (censorConfigJson().censorSelections as Json[])[0]!;
    expect(validate(CensorSelection, { ...layer, censorKind: 10 }).ok).toBe(true);
  });

  it.each([
    ['only font paths', { censorConfig: { fontPaths: {} } }, true],
    ['only the debug configuration', { debugConfig: (stateJson() as Json).debugConfig }, true],
    ['a null member', { debugConfig: null }, false],
    ['an extra top-level member', { mainWindowCoords: { x: 1, y: 2, width: 3, height: 4 } }, true],
    ['object filtering without IouThreshold', { scanConfig: { objectFiltering: { scoreThreshold: 0.2, IouThresholdInSectionsOverlap: 0.4 } } }, false],
    ['a partial scan configuration', { scanConfig: { rateLimit: 12 } }, true],
  ])('partial state with %s passes: %s', (_name, payload, ok) => {
    const r = validate(PartialPageState, payload);
    expect(r.ok).toBe(ok);
    if (r.ok) expect(r.value).not.toHaveProperty('mainWindowCoords');
  });

  it('accepts the defaults and rejects them as a whole when one member is missing', () => {
    expect(validate(DefaultConfigs, defaultConfigsJson()).ok).toBe(true);
    const d = defaultConfigsJson() as Json;
    delete d.stickerCensorEffectConfig;
    const r = validate(DefaultConfigs, d);
    expect(r.ok).toBe(false);
    expect(validate(DefaultConfigs, null).ok).toBe(false);
  });

  it('takes font data only as bytes', () => {
    const details = { familyName: 'Noto Sans', style: { weight: 400, width: 5, slant: 0 } };
    expect(validate(Font, { data: new Uint8Array([1]), details }).ok).toBe(true);
    expect(validate(Font, { data: [1], details }).ok).toBe(false);
  });

  it('names the key codes of the table and nothing else', () => {
    expect(keyCodeNames.size).toBe(143);
    expect(keyName(31)).toBe('KeyS');
    expect(keyName(57416)).toBe('ArrowUp');
    expect(keyName(57372)).toBe('NumpadEnter');
    expect(keyName(84)).toBeUndefined();
  });
});
