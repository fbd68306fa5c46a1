import { afterEach, describe, expect, it } from 'vitest';
import { mount, type VueWrapper } from '@vue/test-utils';
import { bridge } from '../../src/bridge';
import MainWindow from '../../src/shell/MainWindow.vue';
import { FakeHost } from '../support/fake_host';
import { censorConfigJson } from '../support/fixtures';
import { settle } from '../support/harness';

type Json = Record<string, any>; // eslint-disable-line @typescript-eslint/no-explicit-any

let wrapper: VueWrapper | null = null;
afterEach(() => {
  wrapper?.unmount();
  wrapper = null;
  document.body.innerHTML = '';
});

describe('main window at load', () => {
  // The loaded layer has no configuration of its kind; the page fills it in. A layer set over the local API
  // while the page loads reaches the host before a call the page might have made from its older view.
  it('sends nothing it did not change, so a layer set by another source while it loads stays', async () => {
    const host = new FakeHost(window).install();
    bridge.install();
    host.hold('set_state');
    wrapper = mount(MainWindow, { attachTo: document.body });
    await settle(40);
    expect(wrapper.find('nav').exists()).toBe(true);

    const apiLayer: Json = { ...(censorConfigJson().censorSelections as Json[])[0], id: 7, name: 'Api', censorKind: 5 };
    let held: Json[] = [apiLayer];
    host.respond('set_state', (args) => {
      const censor = (args as { value: Json }).value.censorConfig as Json | undefined;
      if (censor?.censorSelections) held = censor.censorSelections as Json[];
      return null;
    });
    host.emit('state_set', { censorConfig: { censorSelections: [apiLayer] } }, null);
    host.release('set_state');
    await settle(40);

    expect(host.calls('set_state').map((c) => c.args)).toEqual([]);
    expect(held.map((l) => l.name)).toEqual(['Api']);
    // The page shows the layer it was told of.
    const name = wrapper.find<HTMLInputElement>('input[aria-label="Name of layer 1"]');
    expect(name.element.value).toBe('Api');
  });
});
