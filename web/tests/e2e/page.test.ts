import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import type { FakeHost, FakeHostOptions, Invocation } from '../support/fake_host';
import { debugConfigJson, instancesConfigJson } from '../support/fixtures';
import { artifactPath, openPage, useBrowser, type Browser } from './browser';

type Json = Record<string, any>; // eslint-disable-line @typescript-eslint/no-explicit-any
type HostWindow = Window & { __fakeHost: FakeHost };

let browser: Browser;
let page: Page;

useBrowser((b) => (browser = b), () => page);

const host = {
  invocations: () => page.evaluate(() => (window as unknown as HostWindow).__fakeHost.invocations) as Promise<Invocation[]>,
  timeline: () => page.evaluate(() => (window as unknown as HostWindow).__fakeHost.timeline),
  logs: () => page.evaluate(() => (window as unknown as HostWindow).__fakeHost.logs),
  hold: (cmd: string) => page.evaluate((c) => (window as unknown as HostWindow).__fakeHost.hold(c), cmd),
  release: (cmd: string) => page.evaluate((c) => (window as unknown as HostWindow).__fakeHost.release(c), cmd),
  heldCount: (cmd: string) => page.evaluate((c) => (window as unknown as HostWindow).__fakeHost.heldCount(c), cmd),
  emit: (name: string, payload: unknown, origin: { window: string; id: number } | null = null) =>
    page.evaluate(([n, p, o]) => (window as unknown as HostWindow).__fakeHost.emit(n as string, p, o as null), [name, payload, origin] as const),
};

async function setStates(): Promise<Json[]> {
  return (await host.invocations()).filter((c) => c.cmd === 'set_state').map((c) => (c.args as { value: Json }).value);
}

/** Waits until the page has sent n set_state calls and the last was answered. */
async function waitForSetStates(n: number): Promise<Json[]> {
  await expect.poll(async () => (await setStates()).length, { timeout: 5000 }).toBe(n);
  await expect.poll(async () => (await host.timeline()).filter((t) => t === 'answer set_state').length).toBe(n);
  return setStates();
}

async function openMain(options = {}): Promise<void> {
  page = await openPage(browser, '/', options);
  await page.getByRole('button', { name: 'Instances' }).waitFor();
}

async function openDebug(): Promise<void> {
  await openMain();
  await page.getByRole('button', { name: 'Debug' }).click();
  await page.getByRole('switch', { name: 'Logo overlay' }).waitFor();
}

const logoSwitch = () => page.getByRole('switch', { name: 'Logo overlay' });
const checked = async (name: string) => page.getByRole('switch', { name }).getAttribute('aria-checked');

describe('main window start', () => {
  it('loads state, defaults and instances, and asks whether to show the window after the first render', async () => {
    await openMain();
    const timeline = await host.timeline();
    const calls = timeline.filter((t) => t.startsWith('call ')).map((t) => t.slice(5));
    expect(calls.slice(0, 2).sort()).toEqual(['get_default_configs', 'get_state']);
    const at = (entry: string) => timeline.indexOf(entry);
    expect(at('call should_show_main_window_on_startup')).toBeGreaterThan(at('call get_default_configs'));
    // The instances load starts only once the state load has ended.
    expect(at('call get_instances_state')).toBeGreaterThan(at('answer get_state'));
    expect(at('call get_instances_state')).toBeGreaterThan(at('answer get_default_configs'));
    expect(at('call window_show')).toBeGreaterThan(at('answer should_show_main_window_on_startup'));
    const messages = (await host.logs()).map((l) => l.message);
    expect(messages.slice(0, 2)).toEqual(['Rendering', 'Rendered']);
    // The host holds the loaded state, and the layer's kind configuration that the page filled in is
    // its own reading of it: nothing is sent without an edit.
    expect(await setStates()).toEqual([]);
  });

  it('stays hidden when started in the background', async () => {
    page = await openPage(browser, '/', { showMainWindow: false });
    await page.getByRole('button', { name: 'Instances' }).waitFor();
    await expect.poll(async () => (await host.logs()).map((l) => l.message)).toContain('Not showing main window on startup');
    expect((await host.invocations()).map((c) => c.cmd)).not.toContain('window_show');
    const messages = (await host.logs()).map((l) => l.message);
    expect(messages.slice(0, 3)).toEqual(['Rendering', 'Rendered', 'Not showing main window on startup']);
  });

  it.each<[string, FakeHostOptions, string, string]>([
    ['the state is invalid', { state: { debugConfig: null } }, 'Received invalid state data: ', 'invalid'],
    ['get_state fails', { failures: { get_state: 'state lock poisoned' } }, 'Error fetching state: state lock poisoned', 'rejected'],
  ])('shows the error it logs, and no page, when %s', async (_name, options, message, artifact) => {
    page = await openPage(browser, '/', options);
    const alert = page.getByRole('alert');
    await alert.waitFor();
    const logged = (await host.logs()).filter((l) => l.level === 5).map((l) => l.message);
    expect(logged).toHaveLength(1);
    expect(logged[0]!.startsWith(message)).toBe(true);
    expect(await alert.innerText()).toContain('The settings could not be loaded');
    expect(await alert.locator('.message').innerText()).toBe(logged[0]);
    expect(await page.getByRole('button', { name: 'Instances' }).count()).toBe(0);
    expect((await host.invocations()).map((c) => c.cmd)).toContain('window_show');
    expect((await host.invocations()).map((c) => c.cmd)).not.toContain('set_state');
    await page.screenshot({ path: artifactPath(`main-window-load-error-${artifact}.png`) });
    // The title bar stays, so the window can be closed.
    await page.getByRole('button', { name: 'Close' }).click();
    await expect.poll(async () => (await host.invocations()).map((c) => c.cmd)).toContain('window_close');
  });

  it('keeps the main window screenshot as a test artifact', async () => {
    await openDebug();
    await page.getByRole('switch', { name: 'Performance overlay' }).hover();
    await page.screenshot({ path: artifactPath('main-window-debug.png') });
    await page.getByRole('button', { name: 'Instances' }).click();
    await page.screenshot({ path: artifactPath('main-window.png') });
  });
});

describe('edits and synchronisation', () => {
  it('sends an edit as the one record it changed', async () => {
    await openDebug();
    await logoSwitch().click();
    const sent = await waitForSetStates(1);
    expect(sent[0]).toEqual({ debugConfig: { ...debugConfigJson(), logoOverlay: false } });
  });

  it('flips only performanceLogging with "Advanced performance logs", also by a click on its description', async () => {
    await openDebug();
    const row = page.locator('.field-row', { has: page.getByRole('switch', { name: 'Advanced performance logs' }) });
    await row.getByRole('switch').click();
    let sent = await waitForSetStates(1);
    expect(sent[0]!.debugConfig).toEqual({ ...debugConfigJson(), performanceLogging: true });
    await row.locator('.description').click();
    sent = await waitForSetStates(2);
    expect(sent[1]!.debugConfig).toEqual(debugConfigJson());
  });

  it('coalesces edits made while a call is in flight into one more call', async () => {
    await openDebug();
    await host.hold('set_state');
    await logoSwitch().click();
    await expect.poll(() => host.heldCount('set_state')).toBe(1);
    for (const name of ['Exit keybind overlay', 'Performance overlay', 'Resource usage overlay']) {
      await page.getByRole('switch', { name }).click();
    }
    expect(await host.heldCount('set_state')).toBe(1);
    await host.release('set_state');
    const sent = await waitForSetStates(2);
    expect(sent[1]!.debugConfig).toEqual({
      ...debugConfigJson(),
      logoOverlay: false,
      exitKeybindOverlay: false,
      performanceOverlay: true,
      resourceUsageOverlay: true,
    });
  });

  it('merges a state_set from the host and does not send it back', async () => {
    await openDebug();
    await host.emit('state_set', { debugConfig: { ...debugConfigJson(), scanSectionsOverlay: true } });
    await expect.poll(() => checked('Scan sections overlay')).toBe('true');
    // The next send is the user's edit, of the record that holds the merged switch.
    await logoSwitch().click();
    const sent = await waitForSetStates(1);
    expect(sent[0]).toEqual({ debugConfig: { ...debugConfigJson(), scanSectionsOverlay: true, logoOverlay: false } });
  });

  it('applies a state_set that arrives during its own call after the call, and drops only its own echo', async () => {
    await openDebug();
    await host.hold('set_state');
    await logoSwitch().click();
    await expect.poll(() => host.heldCount('set_state')).toBe(1);
    await host.emit('state_set', { debugConfig: { ...debugConfigJson(), logoOverlay: false, performanceLogging: true } });
    expect(await checked('Advanced performance logs')).toBe('false');
    await host.release('set_state');
    await expect.poll(() => checked('Advanced performance logs')).toBe('true');
    // The next send is the user's next edit, of another record, alone: the host's change was not sent
    // back, and the fake host's echoes of every set_state are no sends either.
    await page.getByRole('button', { name: 'Instances' }).click();
    await page.getByRole('switch', { name: 'Disable window transitions' }).click();
    const sent = await waitForSetStates(2);
    expect(sent.slice(1)).toEqual([{ instancesConfig: { ...instancesConfigJson(), disableWindowsTransitions: false } }]);
  });
});

describe('undo and navigation', () => {
  it('undoes and redoes an edit of the current page, and the host gets each step', async () => {
    await openDebug();
    await logoSwitch().click();
    await waitForSetStates(1);
    await page.keyboard.press('Control+z');
    await expect.poll(() => checked('Logo overlay')).toBe('true');
    let sent = await waitForSetStates(2);
    expect(sent[1]!.debugConfig.logoOverlay).toBe(true);
    await page.keyboard.press('Control+y');
    await expect.poll(() => checked('Logo overlay')).toBe('false');
    sent = await waitForSetStates(3);
    expect(sent[2]!.debugConfig.logoOverlay).toBe(false);
    // Nothing more to redo: the key changes nothing, so the next send carries only the next edit.
    await page.keyboard.press('Control+y');
    await page.getByRole('switch', { name: 'Performance overlay' }).click();
    sent = await waitForSetStates(4);
    expect(sent[3]!.debugConfig).toEqual({ ...debugConfigJson(), logoOverlay: false, performanceOverlay: true });
    expect(await checked('Logo overlay')).toBe('false');
  });

  it('restores the page defaults in one undo step', async () => {
    await openDebug();
    await logoSwitch().click();
    await page.getByRole('switch', { name: 'Performance overlay' }).click();
    await waitForSetStates(2);
    await page.locator('[data-page="debug"]').getByRole('button', { name: 'Restore' }).click();
    await expect.poll(() => checked('Logo overlay')).toBe('true');
    expect(await checked('Performance overlay')).toBe('false');
    await page.keyboard.press('Control+z');
    await expect.poll(() => checked('Logo overlay')).toBe('false');
    expect(await checked('Performance overlay')).toBe('true');
  });

  it('moves back and forward with the title bar, Alt+arrows and the mouse buttons', async () => {
    await openMain();
    await page.getByRole('button', { name: 'Scan' }).click();
    await page.getByRole('button', { name: 'Debug' }).click();
    const current = () => page.locator('[aria-current="page"]').innerText();
    await page.getByRole('button', { name: 'Go Back' }).click();
    expect(await current()).toBe('Scan');
    await page.keyboard.press('Alt+ArrowLeft');
    expect(await current()).toBe('Instances');
    // Greyed, and disabled for a screen reader too: a click does nothing.
    const back = page.getByRole('button', { name: 'Go Back' });
    expect(await back.getAttribute('aria-disabled')).toBe('true');
    await back.click({ force: true });
    expect(await current()).toBe('Instances');
    await page.keyboard.press('Alt+ArrowRight');
    expect(await current()).toBe('Scan');
    await page.mouse.move(600, 300);
    await page.evaluate(() => window.dispatchEvent(new MouseEvent('mousedown', { button: 4, bubbles: true })));
    expect(await current()).toBe('Debug');
  });

  it('cancels find and reload keys', async () => {
    await openMain();
    const prevented = await page.evaluate(() =>
      ['F5', 'F3'].map((key) => {
        const e = new KeyboardEvent('keydown', { key, cancelable: true, bubbles: true });
        window.dispatchEvent(e);
        return e.defaultPrevented;
      }).concat(
        [{ key: 'r', ctrlKey: true }, { key: 'F', metaKey: true }].map((init) => {
          const e = new KeyboardEvent('keydown', { ...init, cancelable: true, bubbles: true });
          window.dispatchEvent(e);
          return e.defaultPrevented;
        }),
      ),
    );
    expect(prevented).toEqual([true, true, true, true]);
  });
});

describe('routes', () => {
  it('shows the error page for an unknown route', async () => {
    page = await openPage(browser, '/no/such/page');
    await expect.poll(() => page.locator('h1').innerText()).toBe('404');
  });

  it('shows the elevation prompt window once its page has rendered', async () => {
    page = await openPage(browser, '/elevation_prompt');
    await expect.poll(async () => (await host.invocations()).map((c) => c.cmd)).toContain('window_show');
    expect((await host.logs()).map((l) => l.message)).toEqual(['Rendering', 'Rendered']);
  });
});
