import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { nextTick, reactive } from 'vue';
import KindEditor from '../../src/censor/KindEditor.vue';
import SectionFrame from '../../src/controls/SectionFrame.vue';
import { CensorSelection, DefaultConfigs } from '../../src/schema/records';
import { validate } from '../../src/schema/validate';
import type { DefaultSlots } from '../../src/state/store';
import { accessibleName } from '../support/accessible_name';
import { defaultConfigsJson } from '../support/fixtures';

let clipboard = '';
Object.defineProperty(navigator, 'clipboard', {
  configurable: true,
  value: { writeText: vi.fn(async (t: string) => void (clipboard = t)), readText: vi.fn(async () => clipboard) },
});

afterEach(() => {
  document.body.innerHTML = '';
});

function parsed<T>(schema: Parameters<typeof validate>[0], value: unknown): T {
  const r = validate(schema, value);
  if (!r.ok) throw new Error(r.error);
  return r.value as T;
}

const defaults = () => parsed<DefaultSlots>(DefaultConfigs, defaultConfigsJson());

function editor(kind: number, configKey: string) {
  const d = defaults();
  const layer = reactive(
    parsed<CensorSelection>(CensorSelection, {
      id: 1, isJoinedWithPreviousSelection: true, name: '', censorKind: kind, contentKinds: {}, mode: 0,
      barCensorConfig: null, pixelCensorConfig: null, blurCensorConfig: null, noiseCensorConfig: null,
      triangleCensorConfig: null, boxCensorConfig: null, glitchCensorConfig: null, stickerCensorConfig: null,
      sobelCensorConfig: null, splatterCensorConfig: null, randomCensorConfig: null,
      [configKey]: (defaultConfigsJson() as Record<string, unknown>)[configKey],
    }),
  ) as CensorSelection;
  const w = mount(KindEditor, { props: { layer, defaults: d }, attachTo: document.body });
  const labels = () => w.findAll('.field-row .label').map((l) => l.text());
  const frame = (name: string) =>
    w.findAllComponents(SectionFrame).find((f) => f.attributes('data-section') === name)!;
  return { w, layer: layer as unknown as Record<string, any>, labels, frame }; // eslint-disable-line @typescript-eslint/no-explicit-any
}

describe('kind editors', () => {
  it('hides Rounding for a circle, keeping its value, and shows it again for a rectangle', async () => {
    const { layer, labels } = editor(3, 'barCensorConfig');
    layer.barCensorConfig.area.rounding = 12;
    await nextTick();
    expect(labels()).toContain('Rounding');
    layer.barCensorConfig.area.shape = 1;
    await nextTick();
    expect(labels()).not.toContain('Rounding');
    expect(layer.barCensorConfig.area.rounding).toBe(12);
    layer.barCensorConfig.area.shape = 0;
    await nextTick();
    expect(labels()).toContain('Rounding');
  });

  it.each<[string, number, string, Record<string, unknown>, string[], string[]]>([
    ['bar Paint', 3, 'barCensorConfig', { type: 0 }, ['Type', 'Color'], ['Opacity']],
    ['bar Erase', 3, 'barCensorConfig', { type: 1 }, ['Type', 'Opacity'], ['Color']],
    ['pixel Mosaic', 1, 'pixelCensorConfig', { type: 0 }, ['Size', 'Area aware', 'Grid size'], ['Density', 'Color mode']],
    ['pixel type 2 as Mosaic and Hexagon', 1, 'pixelCensorConfig', { type: 2 }, ['Channel colors'], ['Density']],
    ['halftone derived', 1, 'pixelCensorConfig', { type: 3, colorMode: 0 }, ['Density', 'Color mode'], ['Primary color', 'Grid size']],
    ['halftone fixed', 1, 'pixelCensorConfig', { type: 3, colorMode: 1 }, ['Primary color', 'Secondary color'], ['Area aware']],
    ['glitch chromatic', 6, 'glitchCensorConfig', { type: 0 }, ['Color intensity', 'Shift intensity'], ['Amount', 'Border']],
    ['glitch panels', 6, 'glitchCensorConfig', { type: 1 }, ['Amount', 'Min. size', 'Max. size', 'Border'], ['Color intensity']],
  ])('%s shows its rows', async (_name, kind, key, effect, shown, hidden) => {
    const { layer, labels } = editor(kind, key);
    Object.assign(layer[key].effect, effect);
    await nextTick();
    for (const l of shown) expect(labels()).toContain(l);
    for (const l of hidden) expect(labels()).not.toContain(l);
  });

  it.each<[string, number, string, string[]]>([
    ['box', 5, 'boxCensorConfig', ['Color', 'Stroke Color', 'Stroke Size', 'Text Color', 'Text Size']],
    ['pixel', 1, 'pixelCensorConfig', []],
    ['blur', 2, 'blurCensorConfig', []],
    ['bar', 3, 'barCensorConfig', []],
    ['triangle', 4, 'triangleCensorConfig', []],
    ['glitch', 6, 'glitchCensorConfig', []],
    ['sobel', 8, 'sobelCensorConfig', []],
    ['splatter', 9, 'splatterCensorConfig', []],
    ['random', 11, 'randomCensorConfig', []],
    ['noise', 12, 'noiseCensorConfig', []],
  ])("the %s editor's fields each have a name of their own", (_name, kind, key, among) => {
    const { w } = editor(kind, key);
    const names = w.findAll('input, [role="combobox"], [role="switch"]').map((c) => accessibleName(c.element));
    expect(names.length).toBeGreaterThan(0);
    expect(names.filter((n) => !n)).toEqual([]);
    expect(names.filter((n, i) => names.indexOf(n) !== i)).toEqual([]);
    for (const n of among) expect(names).toContain(n);
  });

  it('stores a percentage as a fraction: an opacity of 40 % is 0.4', async () => {
    const { w, layer } = editor(3, 'barCensorConfig');
    layer.barCensorConfig.effect.type = 1;
    await nextTick();
    const input = w.get('[data-field="Opacity"] input');
    (input.element as HTMLInputElement).value = '40';
    await input.trigger('input');
    await input.trigger('change');
    expect(layer.barCensorConfig.effect.opacity).toBe(0.4);
  });

  it('adds a default shadow, removes it, and adds the default again rather than the removed values', async () => {
    const { w, layer, frame } = editor(3, 'barCensorConfig');
    const shadowFrame = () => frame('Shadow');
    await shadowFrame().get('button[aria-label="Add Shadow"]').trigger('click');
    expect(layer.barCensorConfig.shadow).toEqual(defaults().censorShadowConfig);
    layer.barCensorConfig.shadow.size = 9;
    await nextTick();
    await shadowFrame().get('button[aria-label="Remove Shadow"]').trigger('click');
    expect(layer.barCensorConfig.shadow).toBeUndefined();
    expect('shadow' in layer.barCensorConfig).toBe(true);
    await shadowFrame().get('button[aria-label="Add Shadow"]').trigger('click');
    expect(layer.barCensorConfig.shadow.size).toBe(0);
    expect(w.findAll('[data-section="Shadow"] .field-row').length).toBeGreaterThan(0);
  });

  it('copies the shadow section as its five members', async () => {
    const { layer, frame } = editor(3, 'barCensorConfig');
    layer.barCensorConfig.shadow = { size: 3, color: '#11223380', offsetX: 1, offsetY: -2, blur: 4 };
    await nextTick();
    await (frame('Shadow').vm as unknown as { copy(): Promise<void> }).copy();
    await flushPromises();
    expect(JSON.parse(clipboard)).toEqual({ size: 3, color: '#11223380', offsetX: 1, offsetY: -2, blur: 4 });
  });

  it.each<[string, string, string, 'removed' | 'kept']>([
    ['"null" removes the stroke', 'Stroke', 'null', 'removed'],
    ['"undefined" removes the stroke', 'Stroke', 'undefined', 'removed'],
    ['"null" leaves the caption', 'Caption', 'null', 'kept'],
    ['"undefined" removes the caption', 'Caption', 'undefined', 'removed'],
  ])('paste: %s', async (_name, section, text, outcome) => {
    const { layer, frame } = editor(3, 'barCensorConfig');
    const member = section === 'Stroke' ? 'stroke' : 'caption';
    layer.barCensorConfig[member] = member === 'stroke' ? { size: 2, color: '#FFFFFF' } : defaults().censorCaptionConfig;
    await nextTick();
    clipboard = text;
    await (frame(section).vm as unknown as { paste(): Promise<void> }).paste();
    await flushPromises();
    const value = layer.barCensorConfig[member];
    if (outcome === 'removed') expect(value === null || value === undefined).toBe(true);
    else expect(value).toEqual(defaults().censorCaptionConfig);
  });

  it('edits the triangle grid colour in strokeColor, leaving fillColor', async () => {
    const { w, layer } = editor(4, 'triangleCensorConfig');
    layer.triangleCensorConfig.effect.fillColor = { tag: 'solid', content: '#FFFFFF' };
    layer.triangleCensorConfig.effect.strokeColor = { tag: 'solid', content: '#000000' };
    await nextTick();
    const input = w.get('[data-field="Grid color"] input');
    (input.element as HTMLInputElement).value = '#123456';
    await input.trigger('input');
    await input.trigger('change');
    expect(layer.triangleCensorConfig.effect.strokeColor).toEqual({ tag: 'solid', content: '#123456' });
    expect(layer.triangleCensorConfig.effect.fillColor).toEqual({ tag: 'solid', content: '#FFFFFF' });
  });

  it.each<[string, number, number]>([
    ['away from the user', 100, -1],
    ['towards the user', 50, 1],
  ])('takes a typed 75 for Vertices, and one wheel turn %s from there gives %d', async (_name, expected, deltaY) => {
    const { w, layer } = editor(4, 'triangleCensorConfig');
    const input = w.get('[data-field="Vertices"] input');
    (input.element as HTMLInputElement).value = '75';
    await input.trigger('input');
    await input.trigger('change');
    expect(layer.triangleCensorConfig.effect.vertexCount).toBe(75);
    input.element.dispatchEvent(new PointerEvent('pointerdown', { button: 0, bubbles: true }));
    window.dispatchEvent(new WheelEvent('wheel', { deltaY, cancelable: true }));
    window.dispatchEvent(new PointerEvent('pointerup', { button: 0, bubbles: true }));
    expect(layer.triangleCensorConfig.effect.vertexCount).toBe(expected);
  });

  it('pastes a whole random configuration with its weights, and restores the default weights', async () => {
    const { layer, frame } = editor(11, 'randomCensorConfig');
    clipboard = JSON.stringify({ mode: 1, censorWeights: { '1': 2, '7': 0.5 } });
    await (frame('Random').vm as unknown as { paste(): Promise<void> }).paste();
    await flushPromises();
    expect(layer.randomCensorConfig.mode).toBe(1);
    expect([...layer.randomCensorConfig.censorWeights]).toEqual([[1, 2], [7, 0.5]]);
    await (frame('Random').vm as unknown as { restore(): void }).restore();
    await flushPromises();
    expect(layer.randomCensorConfig).toEqual(defaults().randomCensorConfig);
  });

  it('adds a weight entry for the sticker kind when its chance is edited', async () => {
    const { w, layer } = editor(11, 'randomCensorConfig');
    layer.randomCensorConfig.censorWeights.delete(7);
    await nextTick();
    const input = w.get('[data-field="Chance Sticker"] input');
    expect((input.element as HTMLInputElement).value).toBe('0');
    (input.element as HTMLInputElement).value = '3';
    await input.trigger('input');
    expect(layer.randomCensorConfig.censorWeights.get(7)).toBe(3);
  });
});
