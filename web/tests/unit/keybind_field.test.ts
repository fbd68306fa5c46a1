import { afterEach, describe, expect, it } from 'vitest';
import { mount } from '@vue/test-utils';
import { defineComponent, h, ref } from 'vue';
import KeybindField from '../../src/keybinds/KeybindField.vue';
import type { Keybind } from '../../src/schema/records';
import { kMainContext, type MainContext } from '../../src/shell/context';
import { connect, settle } from '../support/harness';

afterEach(() => {
  document.body.innerHTML = '';
});

const ctrlShiftS: Keybind = { modifiers: { ctrl: true, meta: false, alt: false, shift: true }, key: 31 };
const unbound: Keybind = { modifiers: { ctrl: false, meta: false, alt: false, shift: false }, key: 0 };

/** The window losing the keyboard (the host's keyboard grab takes it) or getting it back: the focused
 * element sees a blur or a focus and stays the document's focused element. */
function windowBlur(): void {
  document.activeElement?.dispatchEvent(new FocusEvent('blur'));
}
function windowFocus(): void {
  document.activeElement?.dispatchEvent(new FocusEvent('focus'));
}

function field(initial: Keybind) {
  const { bridge, host } = connect();
  const value = ref(initial);
  const w = mount(
    defineComponent({
      setup: () => () => h(KeybindField, { modelValue: value.value, 'onUpdate:modelValue': (v: Keybind) => (value.value = v) }),
    }),
    { global: { provide: { [kMainContext as symbol]: { bridge } as MainContext } }, attachTo: document.body },
  );
  const input = w.get('input').element as HTMLInputElement;
  const commands = () => host.commandOrder();
  return { w, host, value, input, commands };
}

describe('keybind field recording', () => {
  it('subscribes before starting, stores the recorded combination and stops the host', async () => {
    const { host, value, input, commands, w } = field(unbound);
    expect(w.findAll('kbd').map((k) => k.text())).toEqual(['']);
    input.focus();
    await settle();
    expect(commands()).toEqual(['start_keybind_recording']);
    host.emit('keybind_recorded', ctrlShiftS);
    await settle();
    expect(value.value).toEqual(ctrlShiftS);
    expect(document.activeElement).not.toBe(input);
    expect(commands()).toEqual(['start_keybind_recording', 'stop_keybind_recording']);
    expect(w.findAll('kbd').map((k) => k.text())).toEqual(['CTRL', 'SHIFT', 'S']);
  });

  it.each<[string, unknown, Keybind]>([
    ['the same combination unbinds', ctrlShiftS, unbound],
    ['Escape (null) keeps the binding', null, ctrlShiftS],
    ['an invalid payload keeps the binding', { key: 'S' }, ctrlShiftS],
  ])('%s and ends the recording', async (_name, payload, stored) => {
    const { host, value, input, commands } = field(ctrlShiftS);
    input.focus();
    await settle();
    host.emit('keybind_recorded', payload);
    await settle();
    expect(value.value).toEqual(stored);
    expect(commands()).toEqual(['start_keybind_recording', 'stop_keybind_recording']);
  });

  it('ends with no subscription and no recording when the focus leaves before the subscription is in place', async () => {
    const { host, value, input, commands } = field(ctrlShiftS);
    input.focus();
    input.blur();
    await settle();
    expect(commands()).toEqual(['stop_keybind_recording']);
    host.emit('keybind_recorded', { ...ctrlShiftS, key: 30 });
    await settle();
    expect(value.value).toEqual(ctrlShiftS);
  });

  it('stops the host again when the focus left while the start was on its way', async () => {
    const { host, input, commands } = field(ctrlShiftS);
    host.hold('start_keybind_recording');
    input.focus();
    await settle();
    input.blur();
    host.release('start_keybind_recording');
    await settle();
    expect(commands()).toEqual(['start_keybind_recording', 'stop_keybind_recording', 'stop_keybind_recording']);
  });

  it.each([['before'], ['after']])(
    'records on while its window is without the keyboard, the window back %s the combination',
    async (order) => {
      const { host, value, input, commands, w } = field(unbound);
      input.focus();
      await settle();
      windowBlur();
      await settle();
      if (order === 'before') {
        windowFocus();
        await settle();
      }
      host.emit('keybind_recorded', ctrlShiftS);
      await settle();
      if (order === 'after') {
        windowFocus();
        await settle();
      }
      expect(value.value).toEqual(ctrlShiftS);
      expect(commands()).toEqual(['start_keybind_recording', 'stop_keybind_recording']);
      expect(document.activeElement).toBe(w.get('.keybind-field').element);
      expect(w.get('.keybind-field').attributes('aria-pressed')).toBe('false');
    },
  );

  it('ends when the page focus moves on while its window is without the keyboard', async () => {
    const { host, value, input, commands } = field(ctrlShiftS);
    const other = document.body.appendChild(document.createElement('button'));
    input.focus();
    await settle();
    windowBlur();
    other.focus();
    await settle();
    expect(commands()).toEqual(['start_keybind_recording', 'stop_keybind_recording']);
    host.emit('keybind_recorded', unbound);
    await settle();
    expect(value.value).toEqual(ctrlShiftS);
  });

  it('keeps the keys pressed while recording from the page', async () => {
    const { input } = field(ctrlShiftS);
    let reached = 0;
    const onWindow = () => reached++;
    window.addEventListener('keydown', onWindow);
    input.focus();
    await settle();
    const e = new KeyboardEvent('keydown', { key: 'z', ctrlKey: true, bubbles: true, cancelable: true });
    input.dispatchEvent(e);
    input.blur();
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'z', ctrlKey: true, bubbles: true, cancelable: true }));
    window.removeEventListener('keydown', onWindow);
    expect(e.defaultPrevented).toBe(true);
    expect(reached).toBe(1);
  });
});
