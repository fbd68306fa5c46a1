import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { instancesConfigJson } from '../support/fixtures';
import { artifactPath, openPage, useBrowser, type Browser } from './browser';
import { hostOf, openMain, showPage, type HostHandle } from './host';

let browser: Browser;
let page: Page;
let host: HostHandle;

useBrowser((b) => (browser = b), () => page);

const pendingWindow = { instanceCreation: { displayKind: 'Window', displaySelectorWindowsLabels: ['display_selector_0'] }, instance: null };
const withInstance = (status: string, displayName: string | null = 'Editor') => ({
  instanceCreation: null,
  instance: { id: 0, displayName, displayKind: 'Window', status },
});

describe('Instances page', () => {
  it('follows the host through the three states, stops, and cancels with Escape from another page', async () => {
    ({ page, host } = await openMain(browser));
    const body = page.locator('[data-page="instances"]');
    await body.getByRole('button', { name: 'Censor a Window' }).click();
    await expect.poll(() => host.calls('new_instance')).toHaveLength(1);
    expect((await host.calls('new_instance'))[0]!.args).toEqual({ displayKind: 'Window' });
    // The page waits for the host's event: the buttons stay.
    expect(await body.getByRole('button', { name: 'Censor a Monitor' }).count()).toBe(1);

    await host.emit('set_instances_state', pendingWindow);
    await body.getByText('Waiting for window selection...').waitFor();
    expect(await body.getByRole('button', { name: 'Censor a Monitor' }).count()).toBe(0);
    await page.screenshot({ path: artifactPath('instances-pending.png') });

    // Escape on the Censor page cancels the pending creation.
    await showPage(page, 'Censor');
    await page.keyboard.press('Escape');
    await expect.poll(() => host.calls('stop_instance_creation')).toHaveLength(1);

    await showPage(page, 'Instances');
    await host.emit('set_instances_state', withInstance('running'));
    const card = body.getByTestId('instance-card');
    await expect.poll(() => card.innerText()).toMatch(/Editor\s+Running\s*•\s*Window/);
    await body.getByText('Support for multiple instances is not yet available').waitFor();
    await page.screenshot({ path: artifactPath('instances-running.png') });
    await card.getByRole('button', { name: 'Stop' }).click();
    await expect.poll(() => host.calls('stop_instance')).toHaveLength(1);
    expect((await host.calls('stop_instance'))[0]!.args).toEqual({ id: 0 });

    await host.emit('set_instances_state', withInstance('stopping', null));
    await expect.poll(() => card.innerText()).toMatch(/-\s+Stopping/);
    expect(await card.getByRole('button', { name: 'Stop' }).isDisabled()).toBe(true);
    await card.getByRole('button', { name: 'Stop' }).click({ force: true });
    expect(await host.calls('stop_instance')).toHaveLength(1);

    await host.emit('set_instances_state', withInstance('error'));
    await expect.poll(() => card.innerText()).toMatch(/Editor\s+•\s*Window/);

    await host.emit('set_instances_state', { instanceCreation: null, instance: null });
    await body.getByText('Select windows and monitors to censor to see them here').waitFor();
    // Escape without a pending creation calls nothing.
    await page.keyboard.press('Escape');
    await page.getByRole('button', { name: 'Censor a Monitor' }).waitFor();
    expect(await host.calls('stop_instance_creation')).toHaveLength(1);
  });

  it('says a running instance cannot censor, and why, while the host says so', async () => {
    ({ page, host } = await openMain(browser));
    const body = page.locator('[data-page="instances"]');
    const card = body.getByTestId('instance-card');
    const why = 'There was an error reading the bytes of the active ML model';
    const failing = withInstance('running');
    await host.emit('set_instances_state', { ...failing, instance: { ...failing.instance, cannotCensor: why } });
    await expect.poll(() => card.innerText()).toMatch(/Editor\s+Cannot censor\s*•\s*Window/);
    expect(await card.innerText()).not.toContain('Running');
    await body.getByText(why).waitFor();
    await page.screenshot({ path: artifactPath('instances-cannot-censor.png') });

    await host.emit('set_instances_state', withInstance('running'));
    await expect.poll(() => card.innerText()).toMatch(/Editor\s+Running\s*•\s*Window/);
    expect(await body.getByText(why).count()).toBe(0);
  });

  it('goes from the buttons straight to a starting monitor instance on one event', async () => {
    ({ page, host } = await openMain(browser));
    const body = page.locator('[data-page="instances"]');
    await body.getByRole('button', { name: 'Censor a Monitor' }).click();
    await expect.poll(async () => (await host.calls('new_instance')).map((c) => c.args)).toEqual([{ displayKind: 'Monitor' }]);
    await host.emit('set_instances_state', {
      instanceCreation: null,
      instance: { id: 0, displayName: 'Generic monitor', displayKind: 'Monitor', status: 'starting' },
    });
    await expect.poll(() => body.getByTestId('instance-card').innerText()).toMatch(/Generic monitor\s+Starting\s*•\s*Monitor/);
    expect(await body.getByText(/^Waiting for/).count()).toBe(0);
    expect(await body.getByRole('button', { name: 'Censor a Monitor' }).count()).toBe(0);
  });

  it('logs a start the host refused, and keeps the buttons', async () => {
    ({ page, host } = await openMain(browser, { failures: { new_instance: 'the display server refused' } }));
    const body = page.locator('[data-page="instances"]');
    await body.getByRole('button', { name: 'Censor a Window' }).click();
    await expect.poll(async () => (await host.logs()).filter((l) => l.level === 5)).toEqual([
      { level: 5, message: 'Failed to call new_instance: the display server refused' },
    ]);
    expect(await body.getByRole('button', { name: 'Censor a Window' }).count()).toBe(1);
  });

  it('sends the switches and restores them in one change', async () => {
    ({ page, host } = await openMain(browser));
    await page.getByRole('switch', { name: 'Disable window transitions' }).click();
    let sent = await host.waitForSetStates(1);
    expect(sent[0]!.instancesConfig).toEqual({ ...instancesConfigJson(), disableWindowsTransitions: false });
    await page.getByRole('switch', { name: 'Enable window iconic representations' }).click();
    sent = await host.waitForSetStates(2);
    expect(sent[1]!.instancesConfig).toEqual({ disableWindowsTransitions: false, enableWindowsIconicRepresentation: false });
    await page.locator('[data-page="instances"]').getByRole('button', { name: 'Restore' }).click();
    sent = await host.waitForSetStates(3);
    expect(sent[2]!.instancesConfig).toEqual(instancesConfigJson());
    await page.screenshot({ path: artifactPath('page-instances.png') });
  });
});

describe('display selector page', () => {
  it('sends one whole-pixel point on a primary release and nothing on a right click', async () => {
    page = await openPage(browser, '/display_selector', { instancesStateText: JSON.stringify(pendingWindow) });
    host = hostOf(page);
    const badge = page.getByText('Select a window to start an instance on...');
    await badge.waitFor();
    await expect.poll(() => host.commands()).toContain('window_show');
    await page.screenshot({ path: artifactPath('display-selector.png') });

    await page.mouse.click(300, 200, { button: 'right' });
    const prevented = await page.evaluate(() => {
      const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
      document.querySelector('.display-selector')!.dispatchEvent(e);
      return e.defaultPrevented;
    });
    expect(prevented).toBe(true);
    // A release over the badge counts as one on the surface.
    const box = (await badge.boundingBox())!;
    await page.evaluate(() => {
      window.addEventListener('mouseup', (e) => ((window as unknown as { seen: number[] }).seen = [e.screenX, e.screenY]));
    });
    await page.mouse.click(box.x + 10, box.y + 5);
    await expect.poll(() => host.calls('select_display_at_point_for_instance_creation')).toHaveLength(1);
    const [call] = await host.calls('select_display_at_point_for_instance_creation');
    const [sx, sy] = await page.evaluate(() => (window as unknown as { seen: number[] }).seen);
    expect(call!.args).toEqual({ point: { x: Math.trunc(sx!), y: Math.trunc(sy!) } });

    // A fractional screen position is truncated.
    await page.evaluate(() =>
      document.querySelector('.display-selector')!.dispatchEvent(
        new MouseEvent('mouseup', { bubbles: true, button: 0, screenX: 1920.75, screenY: 10.5 }),
      ),
    );
    await expect.poll(() => host.calls('select_display_at_point_for_instance_creation')).toHaveLength(2);
    expect((await host.calls('select_display_at_point_for_instance_creation'))[1]!.args).toEqual({ point: { x: 1920, y: 10 } });

    await page.keyboard.press('Escape');
    await expect.poll(() => host.calls('stop_instance_creation')).toHaveLength(1);
    expect(await host.calls('select_display_at_point_for_instance_creation')).toHaveLength(2);
  });

  it('says so when the host found no window at the click, and the selection goes on', async () => {
    page = await openPage(browser, '/display_selector', { instancesStateText: JSON.stringify(pendingWindow) });
    host = hostOf(page);
    await page.getByText('Select a window to start an instance on...').waitFor();
    await host.answer('select_display_at_point_for_instance_creation', false);
    await page.mouse.click(300, 200);
    await expect.poll(() => page.getByRole('status').textContent()).toContain('No window there.');
    await page.screenshot({ path: artifactPath('display-selector-missed.png') });
    // A click that chose something takes the note away (the host closes the window then).
    await host.answer('select_display_at_point_for_instance_creation', true);
    await page.mouse.click(310, 200);
    await expect.poll(() => page.getByText('No window there.').count()).toBe(0);
    expect(await host.calls('select_display_at_point_for_instance_creation')).toHaveLength(2);
  });

  it.each<[string, object, string]>([
    ['a monitor creation', { instanceCreation: { displayKind: 'Monitor', displaySelectorWindowsLabels: [] }, instance: null }, 'Select a monitor to start an instance on...'],
    ['no creation', { instanceCreation: null, instance: null }, 'Select a  to start an instance on...'],
  ])('names the kind of %s in the badge', async (_name, state, text) => {
    page = await openPage(browser, '/display_selector', { instancesStateText: JSON.stringify(state) });
    host = hostOf(page);
    await expect.poll(() => page.locator('.prompt').textContent()).toBe(text);
  });
});

describe('elevation prompt page', () => {
  it.each<[string, (p: Page) => Promise<void>, boolean]>([
    ['Continue', (p) => p.getByRole('button', { name: 'Continue' }).click(), true],
    ['Enter', (p) => p.keyboard.press('Enter'), true],
    ['Cancel', (p) => p.getByRole('button', { name: 'Cancel', exact: true }).last().click(), false],
    ['the close button', (p) => p.locator('.close').click(), false],
    ['Escape', (p) => p.keyboard.press('Escape'), false],
  ])('%s answers the prompt', async (_name, act, result) => {
    page = await openPage(browser, '/elevation_prompt');
    host = hostOf(page);
    await page.getByText('Elevation Required').waitFor();
    await expect.poll(() => host.commands()).toContain('window_show');
    await act(page);
    await expect.poll(() => host.calls('close_elevation_prompt')).toHaveLength(1);
    expect((await host.calls('close_elevation_prompt'))[0]!.args).toEqual({ result });
  });

  it('answers true once per key repeat while Enter is held', async () => {
    page = await openPage(browser, '/elevation_prompt');
    host = hostOf(page);
    await page.getByText('Elevation Required').waitFor();
    await page.keyboard.down('Enter');
    await page.keyboard.down('Enter'); // held: a repeat
    await page.keyboard.down('Enter');
    await page.keyboard.up('Enter');
    await expect.poll(async () => (await host.calls('close_elevation_prompt')).map((c) => c.args)).toEqual([
      { result: true },
      { result: true },
      { result: true },
    ]);
  });

  it('keeps F5 and Ctrl+R from reloading, drags by its title bar, and is kept as a screenshot', async () => {
    page = await openPage(browser, '/elevation_prompt');
    host = hostOf(page);
    await page.getByText('Elevation Required').waitFor();
    const prevented = await page.evaluate(() =>
      [{ key: 'F5' }, { key: 'r', ctrlKey: true }, { key: 'R', metaKey: true }, { key: 'F3' }].map((init) => {
        const e = new KeyboardEvent('keydown', { ...init, bubbles: true, cancelable: true });
        window.dispatchEvent(e);
        return e.defaultPrevented;
      }),
    );
    expect(prevented).toEqual([true, true, true, true]);
    await page.keyboard.press('F5');
    await page.keyboard.press('Control+r');
    await page.locator('.title-bar').click({ position: { x: 200, y: 10 } });
    await expect.poll(() => host.calls('window_start_dragging')).toHaveLength(1);
    expect(await host.calls('close_elevation_prompt')).toHaveLength(0);
    expect((await host.logs()).map((l) => l.message)).toEqual(['Rendering', 'Rendered']);
    await page.setViewportSize({ width: 420, height: 200 });
    await page.screenshot({ path: artifactPath('elevation-prompt.png') });
  });
});
