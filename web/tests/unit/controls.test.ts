import { afterEach, describe, expect, it } from 'vitest';
import { enableAutoUnmount, mount } from '@vue/test-utils';
import { defineComponent, h, nextTick, ref } from 'vue';
import * as v from 'valibot';
import ChoiceField from '../../src/controls/ChoiceField.vue';
import FieldRow from '../../src/controls/FieldRow.vue';
import NumberField from '../../src/controls/NumberField.vue';
import TextField from '../../src/controls/TextField.vue';
import SectionFrame from '../../src/controls/SectionFrame.vue';
import ToggleSwitch from '../../src/controls/ToggleSwitch.vue';
import { copyText, kMaxPasteLength, readPasted, restoredValue } from '../../src/controls/section_actions';
import ContextMenu from '../../src/overlays/ContextMenu.vue';
import OptionList from '../../src/overlays/OptionList.vue';
import { closeMenu, closeOptionList, overlays, toggleMenu, toggleOptionList } from '../../src/overlays/overlays';
import { byOrderThenName, placeContextMenu, placeTooltip } from '../../src/overlays/placement';
import { CensorStrokeConfig, RandomCensorConfig } from '../../src/schema/records';
import { accessibleName } from '../support/accessible_name';

// A layer left mounted would keep listening on the window and act on the next test's layer.
enableAutoUnmount(afterEach);
afterEach(() => {
  closeOptionList();
  closeMenu();
  document.body.innerHTML = '';
});

describe('choice field', () => {
  function setup(initial: number | string) {
    const value = ref<number | string | undefined>(initial);
    const options = { 0: { name: 'Rectangle' }, 1: { name: 'Circle' }, 3: { name: 'Heart', order: 0 } };
    const wrapper = mount(
      defineComponent({
        setup: () => () => [
          h(ChoiceField, {
            options,
            modelValue: value.value,
            'onUpdate:modelValue': (x: number | string | undefined) => (value.value = x),
          }),
          h(OptionList),
        ],
      }),
      { attachTo: document.body },
    );
    return { wrapper, value };
  }

  it('shows the chosen option and writes a numeric key as a number', async () => {
    const { wrapper, value } = setup(0);
    expect(wrapper.find('.choice-field').text()).toBe('Rectangle');
    await wrapper.find('.choice-field').trigger('click');
    await nextTick();
    const rows = wrapper.findAll('[role="option"]');
    // Ordered by order first, then by name.
    expect(rows.map((r) => r.text())).toEqual(['Heart', 'Circle', 'Rectangle']);
    await rows[0]!.trigger('click');
    expect(value.value).toBe(3);
    expect(wrapper.find('[role="listbox"]').exists()).toBe(false);
  });

  it('closes its list on a second click without a change', async () => {
    const { wrapper, value } = setup(1);
    await wrapper.find('.choice-field').trigger('click');
    await wrapper.find('.choice-field').trigger('click');
    await nextTick();
    expect(wrapper.find('[role="listbox"]').exists()).toBe(false);
    expect(value.value).toBe(1);
  });
});

describe('choice field by keyboard', () => {
  // Shown in the order Heart (order 0), Circle, Rectangle, Square (disabled).
  const options = { 0: { name: 'Rectangle' }, 1: { name: 'Circle' }, 3: { name: 'Heart', order: 0 }, 4: { name: 'Square', disabled: true } };
  function setup(initial: number) {
    const value = ref<number | string | undefined>(initial);
    const wrapper = mount(
      defineComponent({
        setup: () => () => [
          h(FieldRow, { label: 'Shape' }, () =>
            h(ChoiceField, { options, modelValue: value.value, 'onUpdate:modelValue': (x: number | string | undefined) => (value.value = x) }),
          ),
          h(OptionList),
        ],
      }),
      { attachTo: document.body },
    );
    const field = wrapper.find('.choice-field');
    const press = async (key: string, init: KeyboardEventInit = {}) => {
      const e = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init });
      field.element.dispatchEvent(e);
      await nextTick();
      return e.defaultPrevented;
    };
    const active = () => {
      const id = field.attributes('aria-activedescendant');
      return id ? document.getElementById(id)?.textContent?.trim() : undefined;
    };
    return { wrapper, field, value, press, active };
  }

  it('is named by its row label and shows its value as its content', () => {
    const { wrapper, field } = setup(0);
    const label = wrapper.find('.field-row .label');
    expect(field.attributes('aria-labelledby')).toBe(label.attributes('id'));
    expect(field.attributes('role')).toBe('combobox');
    expect(field.text()).toBe('Rectangle');
  });

  it.each<[string, string[], string | undefined, number]>([
    ['Enter opens on the chosen row and picks it again', ['Enter', 'Enter'], undefined, 1],
    ['ArrowDown opens, ArrowUp moves to the previous row, Enter picks it', ['ArrowDown', 'ArrowUp', 'Enter'], undefined, 3],
    ['End and ArrowDown stop at the last enabled row, Space picks it', ['Enter', 'End', 'ArrowDown', ' '], undefined, 0],
    ['Home picks the first row', ['Enter', 'Home', 'Enter'], undefined, 3],
    ['Escape closes without a change', ['Enter', 'Home', 'Escape'], undefined, 1],
    ['Tab closes without a change', ['Enter', 'ArrowUp', 'Tab'], undefined, 1],
    ['the arrows show the row they are on', ['Enter', 'ArrowDown'], 'Rectangle', 1],
  ])('%s', async (_name, keys, shownActive, stored) => {
    const { field, value, press, active } = setup(1);
    for (const key of keys) await press(key);
    if (shownActive !== undefined) {
      expect(field.attributes('aria-expanded')).toBe('true');
      expect(active()).toBe(shownActive);
    } else {
      expect(field.attributes('aria-expanded')).toBe('false');
    }
    expect(value.value).toBe(stored);
  });

  it('leaves other keys, and Tab, to the page', async () => {
    const { press } = setup(0);
    expect(await press('a')).toBe(false);
    expect(await press('Enter')).toBe(true);
    expect(await press('Tab')).toBe(false);
  });
});

describe('field frame', () => {
  it.each<[string, () => ReturnType<typeof mount>, string]>([
    ['number field', () => mount(NumberField, { props: { modelValue: 12.5, label: 'X', ghostChar: '%' } }), '12.5'],
    ['text field', () => mount(TextField, { props: { modelValue: 'Sans', label: 'X', ghostChar: '%' } }), 'Sans'],
  ])('draws the label and the ghost character after the text of a %s, following its scroll', async (_name, make, text) => {
    const wrapper = make();
    expect(wrapper.find('.label').text()).toBe('X');
    const ghost = wrapper.find('.ghost');
    expect(ghost.find('.measure').text()).toBe(text);
    expect(ghost.text()).toBe(`${text}%`);
    const input = wrapper.find('input').element;
    input.scrollLeft = 7;
    input.dispatchEvent(new Event('scroll'));
    await nextTick();
    expect((ghost.element as HTMLElement).style.transform).toBe('translateX(-7px)');
  });

  it('draws no ghost character without a text', () => {
    expect(mount(NumberField, { props: { modelValue: undefined, ghostChar: '%' } }).find('.ghost').exists()).toBe(false);
    expect(mount(TextField, { props: { modelValue: '', ghostChar: '%' } }).find('.ghost').exists()).toBe(false);
  });
});

describe('dismissal of the context menu and the option list', () => {
  const layers = {
    'context menu': {
      component: ContextMenu,
      open: (anchor: HTMLElement) => toggleMenu(anchor, [{ label: 'Copy', action: () => {} }]),
      isOpen: () => overlays.menu.button !== null,
      selector: '[role="menu"]',
    },
    'option list': {
      component: OptionList,
      open: (anchor: HTMLElement) => toggleOptionList(anchor, [[0, { name: 'Circle' }]], 0, true, () => {}),
      isOpen: () => overlays.optionList.field !== null,
      selector: '[role="listbox"]',
    },
  };
  type Where = { anchor: HTMLElement; holder: HTMLElement; elsewhere: HTMLElement; layer: HTMLElement };
  const actions: [string, (w: Where) => void, boolean][] = [
    ['a press on its button', (w) => w.anchor.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true })), true],
    ['a press inside it', (w) => w.layer.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true })), true],
    ['a press elsewhere', (w) => w.elsewhere.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true })), false],
    ['a scroll of itself', (w) => w.layer.dispatchEvent(new Event('scroll')), true],
    ['a scroll of an element beside its button', (w) => w.elsewhere.dispatchEvent(new Event('scroll')), true],
    ['a scroll of an element holding its button', (w) => w.holder.dispatchEvent(new Event('scroll')), false],
    ['a scroll of the document', () => document.dispatchEvent(new Event('scroll')), false],
  ];
  const cases = Object.keys(layers).flatMap((l) => actions.map(([a, act, open]) => [l, a, act, open] as const));

  it.each(cases)('%s after %s', async (layerName, _action, act, staysOpen) => {
    const layer = layers[layerName as keyof typeof layers];
    const holder = document.body.appendChild(document.createElement('div'));
    const anchor = holder.appendChild(document.createElement('button'));
    const elsewhere = document.body.appendChild(document.createElement('div'));
    const wrapper = mount(layer.component, { attachTo: document.body });
    layer.open(anchor);
    await nextTick();
    const el = wrapper.find(layer.selector);
    expect(el.exists()).toBe(true);
    act({ anchor, holder, elsewhere, layer: el.element as HTMLElement });
    expect(layer.isOpen()).toBe(staysOpen);
  });
});

describe('field row and switch', () => {
  it('flips its switch when the inline description is clicked', async () => {
    const checked = ref(false);
    const wrapper = mount(
      defineComponent({
        setup: () => () =>
          h(FieldRow, { label: 'Logo overlay', description: 'Whether to display a logo.', inline: true }, () =>
            h(ToggleSwitch, { checked: checked.value, 'onUpdate:checked': (c: boolean) => (checked.value = c) }),
          ),
      }),
    );
    await wrapper.find('.description').trigger('click');
    expect(checked.value).toBe(true);
    await wrapper.find('[role="switch"]').trigger('click');
    expect(checked.value).toBe(false);
  });
});

describe('control names', () => {
  it("puts a labelled section's label before its fields' labels, so two sections' fields of one label differ", () => {
    const row = (label: string, control: ReturnType<typeof h>) => h(FieldRow, { label }, () => control);
    const section = (label: string | undefined, rows: () => ReturnType<typeof h>[]) =>
      h(SectionFrame, { label, config: {}, menuOptions: { enabled: false } }, rows);
    const wrapper = mount(
      defineComponent({
        setup: () => () => [
          row('Mode', h(ChoiceField, { options: { 0: { name: 'Sync' } }, modelValue: 0 })),
          section('Sectioning', () => [row('Mode', h(ChoiceField, { options: { 0: { name: 'Fixed' } }, modelValue: 0 }))]),
          section('Object filtering', () => [row('IOU threshold', h(NumberField, { modelValue: 0.5 }))]),
          section('Object tracking', () => [
            row('IOU threshold', h(NumberField, { modelValue: 0.5 })),
            row('Rotate', h(ToggleSwitch, { checked: false })),
          ]),
          // A section without a label inside a labelled one: its fields go by their own labels.
          section('Registered ML models', () => [section(undefined, () => [row('Input name', h(TextField, { modelValue: 'images' }))])]),
          row('Logo overlay', h(ToggleSwitch, { checked: false, ariaLabel: 'Logo overlay' })),
        ],
      }),
      { attachTo: document.body },
    );
    const names = wrapper.findAll('[role="combobox"], input, [role="switch"]').map((c) => accessibleName(c.element));
    expect(names).toEqual([
      'Mode',
      'Sectioning Mode',
      'Object filtering IOU threshold',
      'Object tracking IOU threshold',
      'Object tracking Rotate',
      'Input name',
      'Logo overlay',
    ]);
  });
});

describe('section copy, paste and restore', () => {
  const optionalStroke = v.nullish(CensorStrokeConfig);

  it.each<[string, string, unknown]>([
    ['a valid record', '{"size": 2, "color": "#FFFFFF", "extra": 1}', { value: { size: 2, color: '#FFFFFF' } }],
    ['"null" where the schema takes null', 'null', { value: null }],
    ['"undefined" for an absent record', 'undefined', { value: undefined }],
    ['text that is not JSON', '{size: 2', null],
    ['a record the schema refuses', '{"size": "2", "color": "#FFFFFF"}', null],
    ['text longer than the limit', `{"size": 2, "color": "${'#'.repeat(kMaxPasteLength)}"}`, null],
  ])('paste of %s', (_name, text, expected) => {
    expect(readPasted(text, optionalStroke)).toEqual(expected);
  });

  it('refuses "null" where the schema does not take it', () => {
    expect(readPasted('null', CensorStrokeConfig)).toBeNull();
  });

  it('copies maps as objects keyed by their keys, indented by two spaces', () => {
    const text = copyText({ mode: 0, censorWeights: new Map([[3, 1], [7, 2]]) });
    expect(JSON.parse(text)).toEqual({ mode: 0, censorWeights: { '3': 1, '7': 2 } });
    expect(text).toContain('\n  "mode": 0');
  });

  it('restores a fresh copy of the default through the schema, and nothing without a default', () => {
    const def = { mode: 0, censorWeights: new Map([[3, 1]]) };
    const restored = restoredValue(def, RandomCensorConfig) as { value: typeof def };
    expect(restored.value).toEqual(def);
    restored.value.censorWeights.set(3, 9);
    expect(def.censorWeights.get(3)).toBe(1);
    expect(restoredValue(null, RandomCensorConfig)).toBeNull();
    const copied = restoredValue({ a: [1] }, undefined) as { value: { a: number[] } };
    expect(copied.value).toEqual({ a: [1] });
  });
});

describe('overlay placement', () => {
  const view = { width: 1000, height: 600 };

  it('keeps a tooltip at the right edge 4 px inside the window', () => {
    const p = placeTooltip({ left: 980, top: 100, width: 16, height: 16 }, { width: 80, height: 24 }, 'top', 6, view);
    expect(p).toEqual({ left: 916, top: 70 });
  });

  it.each<[string, { left: number; top: number; width: number; height: number }, { left: number; top: number }]>([
    ['below and right-aligned', { left: 500, top: 100, width: 24, height: 24 }, { left: 404, top: 124 }],
    ['at the window left edge when the button is nearer to it than the menu is wide', { left: 10, top: 100, width: 24, height: 24 }, { left: 0, top: 124 }],
    ['above when it does not fit below', { left: 500, top: 560, width: 24, height: 24 }, { left: 404, top: 460 }],
  ])('opens a context menu %s', (_name, button, expected) => {
    expect(placeContextMenu(button, { width: 120, height: 100 }, view)).toEqual(expected);
  });

  it('orders items by order, those without one after, then by name', () => {
    const items = [{ n: 'b' }, { n: 'c', o: 1 }, { n: 'a' }, { n: 'd', o: 0 }];
    expect(byOrderThenName(items, (i) => i.o, (i) => i.n).map((i) => i.n)).toEqual(['d', 'c', 'a', 'b']);
  });
});
