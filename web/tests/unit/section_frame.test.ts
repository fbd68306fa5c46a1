import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { defineComponent, h, nextTick, ref } from 'vue';
import * as v from 'valibot';
import SectionFrame from '../../src/controls/SectionFrame.vue';
import ContextMenu from '../../src/overlays/ContextMenu.vue';
import { closeMenu } from '../../src/overlays/overlays';
import { CensorShadowConfig } from '../../src/schema/records';
import { kMainContext, type MainContext } from '../../src/shell/context';
import { connect, settle } from '../support/harness';

type Shadow = v.InferOutput<typeof CensorShadowConfig>;
const defaultShadow: Shadow = { size: 0, color: '#00000080', offsetX: 0, offsetY: 0, blur: 0 };

let clipboard = '';
Object.defineProperty(navigator, 'clipboard', {
  configurable: true,
  value: {
    writeText: vi.fn(async (t: string) => void (clipboard = t)),
    readText: vi.fn(async () => clipboard),
  },
});

afterEach(() => {
  closeMenu();
  document.body.innerHTML = '';
});

function frame(initial: Shadow | null | undefined, extra: Record<string, unknown> = {}, context?: Partial<MainContext>) {
  const config = ref<Shadow | null | undefined>(initial);
  const events: string[] = [];
  const wrapper = mount(
    defineComponent({
      setup: () => () => [
        h(
          SectionFrame,
          {
            label: 'Shadow',
            schema: v.nullish(CensorShadowConfig),
            defaultConfig: defaultShadow,
            config: config.value,
            'onUpdate:config': (c: unknown) => (config.value = c as Shadow | null | undefined),
            onAdd: () => events.push('add'),
            onRemove: () => events.push('remove'),
            ...extra,
          },
          { default: () => h('div', { class: 'row' }, 'content') },
        ),
        h(ContextMenu),
      ],
    }),
    { attachTo: document.body, global: context ? { provide: { [kMainContext as symbol]: context } } : {} },
  );
  return { wrapper, config, events };
}

async function chooseFromMenu(wrapper: ReturnType<typeof mount>, label: string): Promise<void> {
  await wrapper.find('[aria-label="More Shadow actions"]').trigger('click');
  await nextTick();
  const item = wrapper.findAll('[role="menuitem"]').find((i) => i.text() === label);
  expect(item).toBeDefined();
  await item!.trigger('click');
  await flushPromises();
}

describe('section frame', () => {
  it('offers Copy, Paste and Restore in its menu and copies the record as indented JSON', async () => {
    const { wrapper } = frame({ ...defaultShadow, size: 4 });
    await wrapper.find('[aria-label="More Shadow actions"]').trigger('click');
    await nextTick();
    expect(wrapper.findAll('[role="menuitem"]').map((i) => i.text())).toEqual(['Copy', 'Paste', 'Restore']);
    await wrapper.findAll('[role="menuitem"]')[0]!.trigger('click');
    await flushPromises();
    expect(JSON.parse(clipboard)).toEqual({ ...defaultShadow, size: 4 });
    expect(Object.keys(JSON.parse(clipboard))).toEqual(['size', 'color', 'offsetX', 'offsetY', 'blur']);
  });

  it('pastes a valid record, drops an invalid one, and removes the section on "null"', async () => {
    const { wrapper, config } = frame({ ...defaultShadow });
    clipboard = JSON.stringify({ ...defaultShadow, blur: 3, unknown: true });
    await chooseFromMenu(wrapper, 'Paste');
    expect(config.value).toEqual({ ...defaultShadow, blur: 3 });
    clipboard = '{"size": "big"}';
    await chooseFromMenu(wrapper, 'Paste');
    expect(config.value).toEqual({ ...defaultShadow, blur: 3 });
    clipboard = 'null';
    await chooseFromMenu(wrapper, 'Paste');
    expect(config.value).toBeNull();
    expect(wrapper.find('.row').exists()).toBe(false);
  });

  it('pastes the text the host reads from the system clipboard in the program\'s window', async () => {
    const { bridge, host } = connect();
    const { wrapper, config } = frame({ ...defaultShadow }, {}, { bridge });
    clipboard = JSON.stringify({ ...defaultShadow, blur: 1 });
    host.respond('read_clipboard_text', () => JSON.stringify({ ...defaultShadow, blur: 7 }));
    await chooseFromMenu(wrapper, 'Paste');
    await settle();
    expect(config.value).toEqual({ ...defaultShadow, blur: 7 });
    // A clipboard without text pastes nothing.
    host.respond('read_clipboard_text', () => null);
    await chooseFromMenu(wrapper, 'Paste');
    await settle();
    expect(config.value).toEqual({ ...defaultShadow, blur: 7 });
    // A host without the command leaves it to the page's clipboard.
    host.respond('read_clipboard_text', () => {
      throw new Error('Unknown command `read_clipboard_text`');
    });
    await chooseFromMenu(wrapper, 'Paste');
    await settle();
    expect(config.value).toEqual({ ...defaultShadow, blur: 1 });
    expect(host.calls('read_clipboard_text')).toHaveLength(3);
  });

  it('restores a copy of the default, and passes pasted records through transformPaste', async () => {
    const transformPaste = (current: Shadow, pasted: Shadow) => ({ ...pasted, color: current.color });
    const { wrapper, config } = frame({ ...defaultShadow, size: 9, color: '#FF0000' }, { menuOptions: { transformPaste } });
    clipboard = JSON.stringify({ ...defaultShadow, size: 2 });
    await chooseFromMenu(wrapper, 'Paste');
    expect(config.value).toEqual({ ...defaultShadow, size: 2, color: '#FF0000' });
    await chooseFromMenu(wrapper, 'Restore');
    expect(config.value).toEqual(defaultShadow);
    expect(config.value).not.toBe(defaultShadow);
  });

  it('works from the keyboard as a menu button: focus in the menu, arrows round it, Escape and a choice back', async () => {
    const { wrapper, config } = frame({ ...defaultShadow, size: 9 });
    const more = () => wrapper.find('button[aria-label="More Shadow actions"]');
    const focused = () => document.activeElement?.textContent?.trim();
    const key = async (target: Element, k: string) => {
      const e = new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true });
      target.dispatchEvent(e);
      await flushPromises();
      return e.defaultPrevented;
    };
    expect(more().attributes('aria-haspopup')).toBe('menu');
    expect(more().attributes('aria-expanded')).toBe('false');
    // A click, as Enter or Space gives one, opens it on its first item.
    (more().element as HTMLElement).focus();
    await more().trigger('click');
    await flushPromises();
    expect(more().attributes('aria-expanded')).toBe('true');
    expect(more().attributes('aria-controls')).toBe(wrapper.find('[role="menu"]').attributes('id'));
    expect(focused()).toBe('Copy');
    const menu = wrapper.find('[role="menu"]').element;
    expect(menu.getAttribute('aria-label')).toBe('More Shadow actions');
    for (const [k, then] of [
      ['ArrowDown', 'Paste'],
      ['ArrowDown', 'Restore'],
      ['ArrowDown', 'Copy'],
      ['ArrowUp', 'Restore'],
      ['Home', 'Copy'],
      ['End', 'Restore'],
    ] as const) {
      expect(await key(document.activeElement!, k)).toBe(true);
      expect(focused(), k).toBe(then);
    }
    // Escape closes it and gives the keyboard back to its button.
    expect(await key(document.activeElement!, 'Escape')).toBe(true);
    expect(wrapper.find('[role="menu"]').exists()).toBe(false);
    expect(document.activeElement).toBe(more().element);
    expect(more().attributes('aria-expanded')).toBe('false');
    // ArrowUp on the button opens it on its last item; picking it runs it and gives the focus back.
    expect(await key(more().element, 'ArrowUp')).toBe(true);
    expect(focused()).toBe('Restore');
    (document.activeElement as HTMLElement).click();
    await flushPromises();
    expect(config.value).toEqual(defaultShadow);
    expect(wrapper.find('[role="menu"]').exists()).toBe(false);
    expect(document.activeElement).toBe(more().element);
    // Tab closes it, leaving the keyboard on its button for the browser to move on from.
    expect(await key(more().element, 'ArrowDown')).toBe(true);
    expect(focused()).toBe('Copy');
    expect(await key(document.activeElement!, 'Tab')).toBe(false);
    expect(wrapper.find('[role="menu"]').exists()).toBe(false);
    expect(document.activeElement).toBe(more().element);
  });

  it('does nothing for a disabled action', async () => {
    const { wrapper, config } = frame({ ...defaultShadow, size: 9 }, { menuOptions: { isRestoreDisabled: true } });
    await chooseFromMenu(wrapper, 'Restore');
    expect(config.value?.size).toBe(9);
  });

  it('shows the actions directly while Shift is held over it', async () => {
    const { wrapper } = frame({ ...defaultShadow });
    await wrapper.find('section').trigger('pointerenter');
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Shift', shiftKey: true }));
    await nextTick();
    expect(wrapper.find('[aria-label="More Shadow actions"]').exists()).toBe(false);
    expect(wrapper.find('[aria-label="Restore Shadow"]').exists()).toBe(true);
  });

  it('asks to add an absent optional section and to remove a present one', async () => {
    const absent = frame(undefined, { toggleOptions: { enabled: true, mode: 'add' } });
    expect(absent.wrapper.find('.label').classes()).toContain('absent');
    await absent.wrapper.find('[aria-label="Add Shadow"]').trigger('click');
    expect(absent.events).toEqual(['add']);
    const present = frame({ ...defaultShadow }, { toggleOptions: { enabled: true, mode: 'remove' } });
    await present.wrapper.find('[aria-label="Remove Shadow"]').trigger('click');
    expect(present.events).toEqual(['remove']);
  });
});
