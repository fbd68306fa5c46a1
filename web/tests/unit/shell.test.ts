import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { createApp, defineComponent, type Component } from 'vue';
import { currentWindow } from '../../src/bridge/window';
import { NavigationHistory } from '../../src/history/navigation';
import { kMainContext, newModalState, type MainContext } from '../../src/shell/context';
import FooterBar from '../../src/shell/FooterBar.vue';
import { createPageRouter, routerError, unhandledErrorHandler } from '../../src/shell/router';
import TitleBar from '../../src/shell/TitleBar.vue';
import type { FakeHostOptions } from '../support/fake_host';
import { connect, settle } from '../support/harness';

afterEach(() => {
  document.body.innerHTML = '';
});

/** A title bar or footer over a fake host; the stores are not needed by either. */
function mountInWindow(component: Component, options: FakeHostOptions) {
  const { bridge, host } = connect(options);
  const ctx = {
    bridge,
    window: currentWindow(bridge),
    navigation: new NavigationHistory(),
    undo: {},
    modal: newModalState(),
  } as Partial<MainContext> as MainContext;
  const wrapper = mount(component, { global: { provide: { [kMainContext as symbol]: ctx } }, attachTo: document.body });
  return { wrapper, host };
}

describe('window buttons and links', () => {
  it.each<[string, Component, string, string]>([
    ['Minimize', TitleBar, 'window_minimize', 'Failed to minimize window: no window manager'],
    ['Maximize', TitleBar, 'window_maximize', 'Failed to maximize window: no window manager'],
    ['Close', TitleBar, 'window_close', 'Failed to close window: no window manager'],
    ['Chat server', FooterBar, 'open_url', 'Failed to open https://community.tessaly.invalid/chat: no window manager'],
  ])('logs the failure of %s through the bridge', async (label, component, cmd, message) => {
    const { wrapper, host } = mountInWindow(component, { failures: { [cmd]: 'no window manager' } });
    await settle();
    await wrapper.get(`button[aria-label="${label}"]`).trigger('click');
    await settle();
    await flushPromises();
    expect(host.calls(cmd)).toHaveLength(1);
    expect(host.logs).toEqual([{ level: 5, message }]);
  });
});

describe('errors no one handled', () => {
  it('logs an error thrown in a component, naming where Vue caught it', async () => {
    const { bridge, host } = connect();
    const quiet = vi.spyOn(globalThis.console, 'error').mockImplementation(() => undefined);
    const app = createApp(defineComponent({
      setup() {
        throw new Error('no layers');
      },
      render: () => null,
    }));
    app.config.errorHandler = unhandledErrorHandler(bridge);
    app.mount(document.body.appendChild(document.createElement('div')));
    await settle();
    app.unmount();
    quiet.mockRestore();
    expect(host.logs).toEqual([{ level: 5, message: 'Unhandled error (setup function): no layers' }]);
  });

  it('logs a failed navigation and shows it on the error page', async () => {
    const { bridge, host } = connect();
    const quiet = vi.spyOn(globalThis.console, 'error').mockImplementation(() => undefined);
    const router = createPageRouter(bridge);
    router.beforeEach(() => {
      throw new Error('route guard broke');
    });
    await router.push('/elevation_prompt').catch(() => undefined);
    await settle();
    quiet.mockRestore();
    expect(host.logs).toEqual([{ level: 5, message: 'Failed to navigate: route guard broke' }]);
    expect(routerError).toEqual({ status: 500, message: 'route guard broke' });
    routerError.status = 0;
    routerError.message = '';
  });
});
