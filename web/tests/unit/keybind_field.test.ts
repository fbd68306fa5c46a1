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
  it('subscribes before starting, stores the recorded combination and stops on the blur it causes', async () => {
    const { host, value, input, commands, w } = field({ modifiers: { ctrl: false, meta: false, alt: false, shift: false }, key: 0 });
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
    ['the same combination unbinds', ctrlShiftS, { modifiers: { ctrl: false, meta: false, alt: false, shift: false }, key: 0 }],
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
