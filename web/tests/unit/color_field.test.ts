import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mount } from '@vue/test-utils';
import ColorField from '../../src/colors/ColorField.vue';
import ColorPicker from '../../src/colors/ColorPicker.vue';
import type { FillValue } from '../../src/colors/color_logic';

afterEach(() => {
  document.body.innerHTML = '';
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const rect = { left: 0, top: 0, width: 100, height: 100, right: 100, bottom: 100, x: 0, y: 0, toJSON: () => ({}) };

function pointer(type: string, x: number, y = 0, button = 0): PointerEvent {
  return new PointerEvent(type, { clientX: x, clientY: y, button, pointerId: 1, bubbles: true });
}

describe('colour picker', () => {
  beforeEach(() => {
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockReturnValue(rect as DOMRect);
  });

  it('reports at the press, 500 ms after the pointer stopped, and at the release', async () => {
    vi.useFakeTimers();
    const w = mount(ColorPicker, { props: { color: '#FF0000' }, attachTo: document.body });
    const alpha = w.get('[data-control="alpha"]').element;
    alpha.dispatchEvent(pointer('pointerdown', 100));
    expect(w.emitted('report')).toEqual([['#FF0000']]);
    // Two seconds of movement, one step every 100 ms: nothing is reported while it moves.
    for (let t = 0; t < 20; t++) {
      alpha.dispatchEvent(pointer('pointermove', 100 - t * 2));
      vi.advanceTimersByTime(100);
    }
    expect(w.emitted('report')).toHaveLength(1);
    alpha.dispatchEvent(pointer('pointermove', 50));
    vi.advanceTimersByTime(499);
    expect(w.emitted('report')).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(w.emitted('report')).toEqual([['#FF0000'], ['#FF000080']]);
    vi.advanceTimersByTime(500);
    alpha.dispatchEvent(pointer('pointerup', 50));
    expect(w.emitted('report')).toEqual([['#FF0000'], ['#FF000080'], ['#FF000080']]);
    // Every movement showed at once.
    expect(w.emitted('input')!.at(-1)).toEqual(['#FF000080']);
  });

  it('ends a cancelled drag without a report', async () => {
    vi.useFakeTimers();
    const w = mount(ColorPicker, { props: { color: '#FF0000' }, attachTo: document.body });
    const hue = w.get('[data-control="hue"]').element;
    hue.dispatchEvent(pointer('pointerdown', 0));
    hue.dispatchEvent(pointer('pointermove', 33));
    hue.dispatchEvent(pointer('pointercancel', 33));
    vi.advanceTimersByTime(1000);
    hue.dispatchEvent(pointer('pointerup', 33));
    expect(w.emitted('report')).toHaveLength(1);
  });

  it('keeps the hue through brightness 0 and back', async () => {
    const w = mount(ColorPicker, { props: { color: '#FF0000' }, attachTo: document.body });
    const square = w.get('[data-control="square"]').element;
    const hue = w.get('[data-control="hue"]').element;
    hue.dispatchEvent(pointer('pointerdown', 50));
    hue.dispatchEvent(pointer('pointerup', 50));
    expect(w.emitted('report')!.at(-1)).toEqual(['#00FFFF']);
    square.dispatchEvent(pointer('pointerdown', 100, 100));
    square.dispatchEvent(pointer('pointerup', 100, 100));
    expect(w.emitted('report')!.at(-1)).toEqual(['#000000']);
    // The stored black comes back as the colour; the hue set before stays.
    await w.setProps({ color: '#000000' });
    square.dispatchEvent(pointer('pointerdown', 100, 0));
    square.dispatchEvent(pointer('pointerup', 100, 0));
    expect(w.emitted('report')!.at(-1)).toEqual(['#00FFFF']);
  });
});

describe('colour field text', () => {
  it.each<[string, string, string, FillValue[]]>([
    ['a valid text is stored with its case', '#00ff00', '#00ff00', [{ tag: 'solid', content: '#00ff00' }]],
    ['an invalid text is replaced by the current colour', '#00ff0', '#123456', []],
    ['surrounding blanks are dropped', ' #ABCDEF80 ', '#ABCDEF80', [{ tag: 'solid', content: '#ABCDEF80' }]],
  ])('%s', async (_name, typed, shown, commits) => {
    const w = mount(ColorField, { props: { value: { tag: 'solid', content: '#123456' } }, attachTo: document.body });
    const input = w.get('input');
    input.element.value = typed;
    await input.trigger('input');
    await input.trigger('change');
    expect(input.element.value).toBe(shown);
    expect((w.emitted('commit') ?? []).map((c) => c[0])).toEqual(commits);
  });

  it('opens its panel when tabbed to and closes it when the focus moves on, not when it moves into the panel', async () => {
    const w = mount(
      { components: { ColorField }, template: '<div><ColorField :value="{ tag: \'solid\', content: \'#123456\' }" :kinds="[\'solid\', \'gradient\']" /><input class="next" /></div>' },
      { attachTo: document.body },
    );
    const panels = () => document.querySelectorAll('.color-panel').length;
    w.get<HTMLInputElement>('.color-field input').element.focus();
    await w.vm.$nextTick();
    expect(panels()).toBe(1);
    document.querySelector<HTMLElement>('.color-panel [role="tab"]')!.focus();
    await w.vm.$nextTick();
    expect(panels()).toBe(1);
    w.get<HTMLInputElement>('input.next').element.focus();
    await w.vm.$nextTick();
    expect(panels()).toBe(0);
  });

  it('switches a solid colour to a gradient from its tab and reports it at once', async () => {
    const w = mount(ColorField, {
      props: { value: { tag: 'solid', content: '#123456' }, kinds: ['solid', 'gradient', 'automatic'] },
      attachTo: document.body,
    });
    await w.trigger('click');
    const tab = [...document.querySelectorAll<HTMLElement>('[role="tab"]')].find((t) => t.textContent?.trim() === 'Gradient')!;
    tab.click();
    expect(w.emitted('commit')).toEqual([
      [{ tag: 'gradient', content: { stops: [{ color: '#123456', position: 0 }, { color: '#FFFFFF', position: 100 }] } }],
    ]);
  });
});
