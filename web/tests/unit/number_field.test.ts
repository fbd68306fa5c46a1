import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mount } from '@vue/test-utils';
import { defineComponent, h, ref } from 'vue';
import NumberField from '../../src/controls/NumberField.vue';
import PercentField from '../../src/controls/PercentField.vue';
import {
  displayText, fieldValue, fromPercent, toPercent, typedValue, wheelStep, wheelTarget,
} from '../../src/controls/number_logic';

describe('number arithmetic', () => {
  it.each<[string, number, number, number, number | undefined, number]>([
    // name, base, step, deltaY, min, expected
    ['towards the user goes to the multiple below', 7, 5, 1, 0, 5],
    ['from a multiple, towards the user goes one step down', 5, 5, 1, 0, 0],
    ['clamps at the minimum', 0, 5, 1, 0, 0],
    ['away goes to the next multiple strictly above', 10, 5, -1, undefined, 15],
    ['a tenth step up without binary noise', 5, 0.1, -1, undefined, 5.1],
    ['a tenth step down', 5, 0.1, 1, undefined, 4.9],
    ['back up to a whole number', 4.9, 0.1, -1, undefined, 5],
    ['negative values', -7, 5, 1, undefined, -10],
  ])('wheel: %s', (_name, base, step, deltaY, min, expected) => {
    expect(wheelTarget(base, step, deltaY, min, undefined)).toBe(expected);
  });

  it.each<[string, object, boolean, boolean, number]>([
    ['plain step', { step: 5 }, false, false, 5],
    ['Shift divides by ten', { step: 1 }, true, false, 0.1],
    ['Ctrl multiplies by ten', { step: 5 }, false, true, 50],
    ['Shift wins over Ctrl', { step: 1 }, true, true, 0.1],
    ['an integral field steps at least 1', { step: 1, integral: true }, true, false, 1],
    ['precision raises a Shift step to its smallest', { step: 0.01, precision: 2 }, true, false, 0.01],
  ])('wheel step: %s', (_name, options, shift, ctrl, expected) => {
    expect(wheelStep(options, shift, ctrl)).toBe(expected);
  });

  it.each<[string, number | undefined, Parameters<typeof displayText>[1], object, string]>([
    ['absent value', undefined, { kind: 'input' }, {}, ''],
    ['scroll mode keeps the step decimals', 5, { kind: 'scroll', decimals: 1 }, {}, '5.0'],
    ['scroll mode in an integral field', 5, { kind: 'scroll', decimals: 1 }, { integral: true }, '5'],
    ['input mode rounds to the precision', 0.123456, { kind: 'input' }, { precision: 2 }, '0.12'],
    ['input mode leaves shorter values', 0.5, { kind: 'input' }, { precision: 2 }, '0.5'],
    ['no precision shows the plain text', 0.123456, { kind: 'input' }, {}, '0.123456'],
  ])('display: %s', (_name, value, mode, options, expected) => {
    expect(displayText(value, mode, options)).toBe(expected);
  });

  it.each<[string, number | undefined]>([
    ['12abc', 12],
    ['-5', -5],
    ['abc', undefined],
    ['', undefined],
    ['.5', 0.5],
  ])('typing %j writes %s', (text, expected) => {
    expect(typedValue(text)).toBe(expected);
  });

  it.each<[string, number, object, number | undefined]>([
    ['an integral field rounds a fraction', 2.5, { integral: true, min: 0, max: 256 }, 3],
    ['an integral field rounds down below .5', 7.4, { integral: true }, 7],
    ['a fraction stays in a fractional field', 2.5, { min: 0, max: 10 }, 2.5],
    ['"1e999" is the maximum', Number.POSITIVE_INFINITY, { integral: true, min: 1, max: 100 }, 100],
    ['minus infinity is the minimum', Number.NEGATIVE_INFINITY, { min: 0, max: 10 }, 0],
    ['infinity without a maximum writes nothing', Number.POSITIVE_INFINITY, { min: 0 }, undefined],
    ['below the range is the minimum', -5, { integral: true, min: 0, max: 50 }, 0],
    ['above the range is the maximum', 1e99, { min: 0, max: 500 }, 500],
    ['NaN writes nothing', Number.NaN, { min: 0, max: 10 }, undefined],
  ])('field value: %s', (_name, typed, options, expected) => {
    expect(fieldValue(typed, options)).toBe(expected);
  });

  it.each<[number, number]>([
    [1.5, 150],
    [0.125, 12.5],
    [0.07, 7],
  ])('percent form shows %s as %s and stores it back', (stored, shown) => {
    expect(toPercent(stored)).toBe(shown);
    expect(fromPercent(shown)).toBe(stored);
  });
});

function host(props: Record<string, unknown>, initial: number | undefined) {
  const value = ref<number | undefined>(initial);
  const writes: (number | undefined)[] = [];
  const Host = defineComponent({
    setup: () => () =>
      h(NumberField, {
        ...props,
        modelValue: value.value,
        'onUpdate:modelValue': (v: number | undefined) => {
          writes.push(v);
          value.value = v;
        },
      }),
  });
  const wrapper = mount(Host, { attachTo: document.body });
  return { wrapper, value, writes, input: wrapper.find('input'), field: wrapper.find('.number-field') };
}

/** One keystroke's worth of typing: the input event alone, without the change that ends it. */
async function type(input: ReturnType<ReturnType<typeof mount>['find']>, text: string): Promise<void> {
  (input.element as HTMLInputElement).value = text;
  await input.trigger('input');
}

function pointer(type: string, button = 0): PointerEvent {
  return new PointerEvent(type, { button, bubbles: true });
}

function wheel(deltaY: number, mods: { shiftKey?: boolean; ctrlKey?: boolean } = {}): WheelEvent {
  const e = new WheelEvent('wheel', { deltaY, cancelable: true });
  // The test DOM's WheelEvent drops modifier keys from its init.
  Object.defineProperty(e, 'shiftKey', { value: !!mods.shiftKey });
  Object.defineProperty(e, 'ctrlKey', { value: !!mods.ctrlKey });
  return e;
}

describe('number field', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    vi.useRealTimers();
    document.body.innerHTML = '';
  });

  it('writes the typed number at once within the range, keeps the text as typed, and shows the clamped value when the change ends', async () => {
    const t = host({ min: 0, max: 100 }, 50);
    await type(t.input, '-5');
    expect(t.value.value).toBe(0);
    expect((t.input.element as HTMLInputElement).value).toBe('-5');
    await t.input.trigger('change');
    expect(t.value.value).toBe(0);
    expect((t.input.element as HTMLInputElement).value).toBe('0');
  });

  it.each<[string, { integral?: boolean; min: number; max: number }, string[], number, string]>([
    // typed texts, the value written, the text shown after the change
    ['2.5 in an integral field', { integral: true, min: 0, max: 256 }, ['2', '2.', '2.5'], 3, '3'],
    ['1e999 in an integral field', { integral: true, min: 1, max: 100 }, ['1', '1e', '1e9', '1e99', '1e999'], 100, '100'],
    ['Infinity in a bounded field', { min: 0, max: 500 }, ['I', 'Infinity'], 500, '500'],
  ])('never writes what the setting cannot hold: %s', async (_name, props, texts, value, shown) => {
    const t = host(props, 7);
    for (const text of texts) await type(t.input, text);
    for (const w of t.writes) {
      expect(Number.isFinite(w)).toBe(true);
      if (props.integral) expect(Number.isInteger(w)).toBe(true);
      expect(w).toBeGreaterThanOrEqual(props.min);
      expect(w).toBeLessThanOrEqual(props.max);
    }
    await t.input.trigger('change');
    expect(t.value.value).toBe(value);
    expect((t.input.element as HTMLInputElement).value).toBe(shown);
  });

  it('keeps 12 of "12abc" and shows 12 after leaving', async () => {
    const t = host({}, 1);
    await type(t.input, '12abc');
    expect(t.value.value).toBe(12);
    await t.input.trigger('change');
    await t.input.trigger('blur');
    expect((t.input.element as HTMLInputElement).value).toBe('12');
  });

  it('restores the value text when the typed text is not a number', async () => {
    const t = host({}, 7);
    await type(t.input, 'abc');
    await t.input.trigger('change');
    expect(t.value.value).toBe(7);
    expect((t.input.element as HTMLInputElement).value).toBe('7');
  });

  it('ignores the wheel unless the primary button is held on the field', async () => {
    const t = host({ step: 5, min: 0, scrollDebounce: 0 }, 7);
    window.dispatchEvent(wheel(1));
    expect(t.value.value).toBe(7);
    t.field.element.dispatchEvent(pointer('pointerdown', 2));
    window.dispatchEvent(wheel(1));
    expect(t.value.value).toBe(7);
    t.field.element.dispatchEvent(pointer('pointerdown'));
    const e = wheel(1);
    window.dispatchEvent(e);
    expect(t.value.value).toBe(5);
    expect(e.defaultPrevented).toBe(true);
    window.dispatchEvent(pointer('pointerup'));
    window.dispatchEvent(wheel(1));
    expect(t.value.value).toBe(5);
  });

  it('commits wheel turns once, 500 ms after the last, showing the pending value meanwhile', async () => {
    const t = host({ step: 1 }, 10);
    t.field.element.dispatchEvent(pointer('pointerdown'));
    for (let i = 0; i < 6; i++) {
      window.dispatchEvent(wheel(-1));
      vi.advanceTimersByTime(100);
    }
    await t.wrapper.vm.$nextTick();
    expect(t.writes).toEqual([]);
    expect((t.input.element as HTMLInputElement).value).toBe('16');
    vi.advanceTimersByTime(399);
    expect(t.writes).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(t.writes).toEqual([16]);
  });

  it('commits a pending wheel value at once when the button is released', () => {
    const t = host({ step: 1 }, 10);
    t.field.element.dispatchEvent(pointer('pointerdown'));
    window.dispatchEvent(wheel(-1));
    window.dispatchEvent(wheel(-1));
    window.dispatchEvent(pointer('pointerup'));
    expect(t.writes).toEqual([12]);
    vi.advanceTimersByTime(1000);
    expect(t.writes).toEqual([12]);
  });

  it('shows the Shift step decimals while scrolling: 4.9 up gives 5.0', async () => {
    const t = host({ step: 1, scrollDebounce: 0 }, 4.9);
    t.field.element.dispatchEvent(pointer('pointerdown'));
    window.dispatchEvent(wheel(-1, { shiftKey: true }));
    await t.wrapper.vm.$nextTick();
    await t.wrapper.vm.$nextTick();
    expect(t.value.value).toBe(5);
    expect((t.input.element as HTMLInputElement).value).toBe('5.0');
  });

  it('leaves an absent value alone when the wheel turns', () => {
    const t = host({ scrollDebounce: 0 }, undefined);
    t.field.element.dispatchEvent(pointer('pointerdown'));
    window.dispatchEvent(wheel(-1));
    expect(t.writes).toEqual([]);
  });
});

describe('percent field', () => {
  it('stores the shown percentage as a fraction and clamps in percent', async () => {
    const value = ref<number | undefined>(1);
    const wrapper = mount(
      defineComponent({
        setup: () => () =>
          h(PercentField, {
            min: 5,
            max: 1000,
            modelValue: value.value,
            'onUpdate:modelValue': (v: number | undefined) => (value.value = v),
          }),
      }),
    );
    const input = wrapper.find('input');
    expect((input.element as HTMLInputElement).value).toBe('100');
    await type(input, '150');
    expect(value.value).toBe(1.5);
    await type(input, '0.1');
    await input.trigger('change');
    expect(value.value).toBe(0.05);
  });
});
