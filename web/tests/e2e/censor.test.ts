import { describe, expect, it } from 'vitest';
import { encode } from '@msgpack/msgpack';
import type { Locator, Page } from 'playwright-core';
import { shownStateJson, stateJson } from '../support/fixtures';
import { artifactPath, useBrowser, type Browser } from './browser';
import { openMain, showPage, type HostHandle, type Json } from './host';

let browser: Browser;
let page: Page;
let host: HostHandle;

useBrowser((b) => (browser = b), () => page);

/** A state whose layers (ids 1..n, bottom first) already carry their bar configuration. */
function stateWithLayers(n: number, saves: Record<string, Json> = {}): Json {
  const state = shownStateJson();
  const first = (state.censorConfig as Json).censorSelections[0] as Json;
  (state.censorConfig as Json).censorSelections = Array.from({ length: n }, (_, i) => ({
    ...structuredClone(first),
    id: i + 1,
    contentKinds: { '20': i === 0, '12': true },
  }));
  (state.censorConfig as Json).censorSelectionSaves = saves;
  return state;
}

async function open(state: Json, options: Json = {}): Promise<void> {
  ({ page, host } = await openMain(browser, { state, ...options }));
  await showPage(page, 'Censor');
}

const card = (id: number): Locator => page.locator(`[data-layer-id="${id}"]`);
const picker = (id: number, heading: string, name: string): Locator =>
  card(id).locator(`[data-picker="${heading}"]`).getByRole('button', { name, exact: true });
const layersSent = (s: Json) => (s.censorConfig as Json).censorSelections as Json[];

async function lastLayers(after: number): Promise<Json[]> {
  return layersSent(await host.nextSetState(after));
}

describe('Censor page', () => {
  it('refuses the 51st layer until one is removed', async () => {
    await open(stateWithLayers(49));
    const add = page.getByRole('button', { name: 'Add Layer' });
    await add.click();
    const layers = await lastLayers(1);
    expect(layers).toHaveLength(50);
    const added = layers[49]!;
    expect(added).toMatchObject({ isJoinedWithPreviousSelection: true, name: '', censorKind: 3, mode: 0, contentKinds: {} });
    expect(new Set(layers.map((l) => l.id)).size).toBe(50);
    // Its card gave it the default bar configuration.
    await expect.poll(async () => layersSent((await host.setStates()).at(-1)!)[49]!.barCensorConfig).not.toBeNull();
    const count = (await host.setStates()).length;
    expect(await add.getAttribute('aria-disabled')).toBe('true');
    await add.click({ force: true });
    await add.hover({ force: true });
    await page.getByText('No more than 50 layers can be added at once').waitFor();
    await page.screenshot({ path: artifactPath('censor-layer-limit.png') });
    expect((await host.setStates()).length).toBe(count);
    await card(1).getByRole('button', { name: 'Remove layer 1', exact: true }).click();
    expect(await lastLayers(count)).toHaveLength(49);
    await add.click();
    expect(await lastLayers(count + 1)).toHaveLength(50);
  });

  it('saves a layer, shows the ghost "*" while it differs, and orders the save list', async () => {
    await open(stateWithLayers(1, {}));
    const name = card(1).getByPlaceholder('1st Layer');
    await name.fill('   ');
    expect(await card(1).getByRole('button', { name: 'Save layer 1', exact: true }).isDisabled()).toBe(true);
    await name.fill('Blue Bars');
    const ghost = card(1).locator('.ghost');
    await expect.poll(() => ghost.count()).toBe(1);
    await card(1).getByRole('button', { name: 'Save layer 1', exact: true }).click();
    await expect.poll(() => ghost.count()).toBe(0);
    const sent = (await host.setStates()).at(-1)!;
    const saves = (sent.censorConfig as Json).censorSelectionSaves as Json;
    expect(Object.keys(saves)).toEqual(['Blue Bars']);
    expect(saves['Blue Bars']).not.toHaveProperty('id');
    expect(saves['Blue Bars']).toMatchObject({ censorKind: 3, mode: 0 });

    await picker(1, 'Mode', 'Inverse').click();
    await expect.poll(() => ghost.count()).toBe(1);
    await picker(1, 'Mode', 'Regular').click();
    await expect.poll(() => ghost.count()).toBe(0);

    for (const n of ['blurry', 'Mosaic']) {
      await name.fill(n);
      await card(1).getByRole('button', { name: 'Save layer 1', exact: true }).click();
    }
    await name.fill('blu');
    const list = card(1).getByRole('listbox');
    await expect.poll(() => list.locator('.row, .divider').allInnerTexts()).toEqual(['Blue Bars', 'blurry', '', 'Mosaic']);
    await page.screenshot({ path: artifactPath('censor-save-list.png') });
    await list.getByRole('option', { name: 'blurry' }).click();
    expect(await name.inputValue()).toBe('blurry');
    await card(1).getByRole('button', { name: 'Load' }).click();
    // Loading changes the layer alone (here not even that: the save holds what it holds); the saves
    // were last sent with the third one.
    const lastSaves = async () => {
      const update = (await host.setStates()).filter((u) => (u.censorConfig as Json | undefined)?.censorSelectionSaves).at(-1)!;
      return Object.keys((update.censorConfig as Json).censorSelectionSaves as Json).sort();
    };
    await expect.poll(lastSaves).toEqual(['Blue Bars', 'Mosaic', 'blurry']);
  });

  it('loads a save into another layer, keeping its id, name and link, and the link button flips only the upper layer', async () => {
    await open(stateWithLayers(2));
    // Only the upper layer has a link button; it unlinks.
    expect(await card(1).locator('xpath=..').getByRole('button', { name: /^(Un)?[Ll]ink layer/ }).count()).toBe(0);
    const link = card(2).locator('xpath=..').getByRole('button', { name: 'Unlink layer 2', exact: true });
    let n = (await host.setStates()).length;
    await link.click();
    await expect.poll(async () => layersSent(await host.nextSetState(n)).map((l) => l.isJoinedWithPreviousSelection)).toEqual([true, false]);
    await card(2).locator('xpath=..').getByRole('button', { name: 'Link layer 2', exact: true }).waitFor();

    await picker(1, 'Style', 'Pixel').click();
    await picker(1, 'Mode', 'Inverse').click();
    await card(1).getByPlaceholder('1st Layer').fill('A');
    await card(1).getByRole('button', { name: 'Save layer 1', exact: true }).click();
    await expect.poll(async () => Object.keys(((await host.setStates()).at(-1)!.censorConfig as Json).censorSelectionSaves as Json)).toEqual(['A']);
    const save = (((await host.setStates()).at(-1)!.censorConfig as Json).censorSelectionSaves as Json).A as Json;

    const load = card(2).getByRole('button', { name: 'Load' });
    await card(2).getByPlaceholder('2nd Layer').fill('a');
    expect(await load.isDisabled()).toBe(true); // names match exactly
    await card(2).getByPlaceholder('2nd Layer').fill('A');
    n = (await host.setStates()).length;
    await load.click();
    await expect.poll(async () => layersSent(await host.nextSetState(n))[1]!.censorKind).toBe(1);
    const loaded = layersSent((await host.setStates()).at(-1)!)[1]!;
    expect(loaded).toEqual({ ...save, id: 2, name: 'A', isJoinedWithPreviousSelection: false });
    await expect.poll(() => card(2).locator('.ghost').count()).toBe(0);

    // The layer holds a copy: editing it leaves the save as it was.
    n = (await host.setStates()).length;
    await picker(2, 'Content', 'Mouth').click();
    const sent = await host.nextSetState(n);
    expect((layersSent(sent)[1]!.contentKinds as Json)['21']).toBe(true);
    // The saves did not change, so they are not sent.
    expect(sent.censorConfig as Json).not.toHaveProperty('censorSelectionSaves');
    await card(2).locator('.ghost').waitFor();
  });

  it('double-clicks content kinds with and without Shift, and Shift double-clicks a style onto every layer', async () => {
    await open(stateWithLayers(2));
    const before = (await host.setStates()).length;
    // Eye is on in layer 1 only; Face is on in both.
    await picker(2, 'Content', '♀ Face').dblclick();
    let layers = await lastLayers(before);
    await expect.poll(async () => Object.values(layersSent((await host.setStates()).at(-1)!)[1]!.contentKinds as Json).every((v) => v === false)).toBe(true);
    layers = layersSent((await host.setStates()).at(-1)!);
    expect(Object.keys(layers[1]!.contentKinds as Json)).toHaveLength(26);
    expect(layers[0]!.contentKinds).toEqual({ '20': true, '12': true });

    await picker(2, 'Content', 'Eye').dblclick({ modifiers: ['Shift'] });
    await expect.poll(async () => layersSent((await host.setStates()).at(-1)!).map((l) => (l.contentKinds as Json)['20'])).toEqual([true, true]);

    await picker(1, 'Style', 'Pixel').dblclick({ modifiers: ['Shift'] });
    await expect.poll(async () => layersSent((await host.setStates()).at(-1)!).map((l) => l.censorKind)).toEqual([1, 1]);
    layers = layersSent((await host.setStates()).at(-1)!);
    // Each card gave its layer the pixel defaults and carried its area over.
    expect(layers.every((l) => l.pixelCensorConfig !== null)).toBe(true);
  });

  it('swaps the top layer down when it is dragged past the middle of the card below', async () => {
    await open(stateWithLayers(3));
    const before = (await host.setStates()).length;
    const handle = (await card(3).getByRole('button', { name: 'Move layer 3', exact: true }).boundingBox())!;
    const below = (await card(1).boundingBox())!;
    await page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2);
    await page.mouse.down();
    for (let y = handle.y; y <= below.y + below.height * 0.75; y += 10) await page.mouse.move(handle.x, y);
    await page.mouse.up();
    await expect.poll(async () => layersSent(await host.nextSetState(before)).map((l) => l.id)).toEqual([3, 1, 2]);
  });

  it('runs the tour, adding one layer to a single one, and covers the title bar meanwhile', async () => {
    await open(stateWithLayers(1));
    const before = (await host.setStates()).length;
    await page.getByRole('button', { name: 'Help' }).click();
    expect(await lastLayers(before)).toHaveLength(2);
    const steps = ['Linking Layers', 'Configuring Layers', 'Further Configuring Layers', 'Saving and Loading Layers'];
    for (const [i, title] of steps.entries()) {
      const popover = page.getByRole('dialog', { name: title });
      await popover.waitFor();
      expect(await popover.innerText()).toContain(`${i + 1} / 4`);
      expect(await page.locator('.modal-cover').count()).toBe(1);
      if (i === 0) await page.screenshot({ path: artifactPath('censor-tour.png') });
      await popover.getByRole('button', { name: i === 3 ? 'Done' : 'Next' }).click();
    }
    await expect.poll(() => page.locator('.modal-cover').count()).toBe(0);
    // With two layers the tour adds none.
    const count = (await host.setStates()).length;
    await page.getByRole('button', { name: 'Help' }).click();
    await page.keyboard.press('ArrowRight');
    await page.getByRole('dialog', { name: 'Configuring Layers' }).waitFor();
    await page.mouse.click(600, 700);
    await expect.poll(() => page.getByRole('dialog').count()).toBe(0);
    expect((await host.setStates()).length).toBe(count);
  });

  it.each<[string, string, number]>([
    ['a page navigation (Alt+ArrowLeft)', 'Alt+ArrowLeft', 2],
    ['a change of the layer count (undoing the added layer)', 'Control+z', 1],
  ])('closes the tour on %s', async (_name, keys, layerCount) => {
    await open(stateWithLayers(1));
    const n = (await host.setStates()).length;
    await page.getByRole('button', { name: 'Help' }).click();
    await page.getByRole('dialog', { name: 'Linking Layers' }).waitFor();
    expect(await lastLayers(n)).toHaveLength(2);
    await page.keyboard.press(keys);
    await expect.poll(() => page.getByRole('dialog').count()).toBe(0);
    expect(await page.locator('.modal-cover').count()).toBe(0);
    await expect.poll(async () => layersSent((await host.setStates()).at(-1)!)).toHaveLength(layerCount);
  });

  it('lists the font families of the readable font files, logging the broken one', async () => {
    const state = stateWithLayers(1);
    const layer = (state.censorConfig as Json).censorSelections[0] as Json;
    layer.censorKind = 5;
    layer.boxCensorConfig = structuredClone((shownStateJson().censorConfig as Json).defaultBoxCensorConfig);
    const font = (familyName: string) =>
      Array.from(encode({ data: new Uint8Array([0, 1, 0, 0]), details: { familyName, style: { weight: 400, width: 5, slant: 0 } } }));
    const dir = '/opt/tessaly/assets/fonts';
    // The list follows the order of the paths, not that of the families' names.
    const names = [
      'noto-sans-symbol-0-1-0', 'noto-sans-0-2-1', 'noto-sans-0-2-0', 'noto-sans-0-0-0', 'noto-sans-0-0-1', 'noto-sans-0-1-1',
    ];
    (state.censorConfig as Json).fontPaths = Object.fromEntries(names.map((name) => [name, `${dir}/${name}.bin`]));
    const files = {
      [`${dir}/noto-sans-0-1-1.bin`]: font('Noto Sans'),
      [`${dir}/noto-sans-0-0-0.bin`]: font('Noto Sans'),
      [`${dir}/noto-sans-0-0-1.bin`]: Array.from(encode({ data: 'not bytes', details: {} })),
      [`${dir}/noto-sans-0-2-0.bin`]: font('Noto Sans Light'),
      [`${dir}/noto-sans-symbol-0-1-0.bin`]: font('Noto Sans Symbols'),
    };
    await open(state, { files });
    await expect.poll(async () => (await host.logs()).filter((l) => l.level === 5).map((l) => l.message)).toHaveLength(1);
    const [logged] = (await host.logs()).filter((l) => l.level === 5);
    expect(logged!.message.startsWith(`Failed to parse font file at path ${dir}/noto-sans-0-0-1.bin: `)).toBe(true);
    expect((await host.calls('read_file')).map((c) => (c.args as Json).path)).toHaveLength(6);
    await card(1).getByRole('button', { name: 'Expand' }).click();
    const fontField = page.locator('[data-field="Font"]');
    expect(await fontField.innerText()).toBe('Noto Sans Symbols');
    // Expanding scrolls the list, which closes an option list opened meanwhile: open it until it stays.
    await expect.poll(async () => {
      if ((await page.locator('.option-list').count()) === 0) await fontField.click();
      return page.getByRole('option').allInnerTexts();
    }).toEqual(['Noto Sans Symbols', 'Noto Sans Light', 'Noto Sans']);
    await page.screenshot({ path: artifactPath('censor-font-list.png') });
  });

  it('picks colours in the panel and by typing, and sends each finished edit', async () => {
    await open(stateWithLayers(1));
    await card(1).getByRole('button', { name: 'Expand' }).click();
    const colorOf = async () => layersSent((await host.setStates()).at(-1)!)[0]!.barCensorConfig.effect.color;
    const field = page.locator('[data-section="Effect"] .color-field');
    await field.locator('.swatch').click();
    const panel = page.locator('.color-panel');
    await panel.waitFor();
    const square = (await panel.locator('[data-control="square"]').boundingBox())!;
    // Pressed inside, released beyond the corner: the captured pointer's position is clamped to the square.
    await page.mouse.move(square.x + square.width / 2, square.y + square.height / 2);
    await page.mouse.down();
    await page.mouse.move(square.x + square.width + 30, square.y - 30, { steps: 4 });
    await page.mouse.up();
    await expect.poll(colorOf).toBe('#FF0000');
    const alpha = (await panel.locator('[data-control="alpha"]').boundingBox())!;
    await page.mouse.click(alpha.x + alpha.width / 2, alpha.y + alpha.height / 2);
    await expect.poll(colorOf).toMatch(/^#FF00008[01]$/);
    await page.screenshot({ path: artifactPath('censor-color-panel.png') });
    await page.locator('[data-page="censor"] .page-header h1').click();
    await expect.poll(() => panel.count()).toBe(0);
    const text = field.locator('input');
    await text.fill('#00ff0');
    await text.press('Tab');
    expect(await text.inputValue()).toMatch(/^#FF00008[01]$/);
    await text.fill('#00ff00');
    await text.press('Enter');
    await expect.poll(colorOf).toBe('#00ff00');
  });

  it('fills in the kind configuration of a layer without sending it, keeps it through undo, and shows it again after Restore', async () => {
    ({ page, host } = await openMain(browser, { state: stateJson() }));
    await showPage(page, 'Censor');
    await page.keyboard.press('Control+z');
    await card(0).getByRole('button', { name: 'Expand' }).click();
    await page.locator('.kind-editor').waitFor();
    expect(await host.setStates()).toEqual([]);
    // The new kind's configuration is the user's; the one filled in stays the host's, unchanged.
    await picker(0, 'Style', 'Blur').click();
    const [first] = layersSent(await host.nextSetState(0));
    expect(first!.barCensorConfig).toBeNull();
    expect(first!.blurCensorConfig).not.toBeNull();
    // Restore brings back a layer of the same id without a configuration: it is shown with one again.
    await page.locator('[data-page="censor"]').getByRole('button', { name: 'Restore' }).first().click();
    await expect.poll(async () => {
      const layer = layersSent((await host.setStates()).at(-1)!)[0]!;
      return [layer.censorKind, layer.barCensorConfig, layer.blurCensorConfig];
    }).toEqual([3, null, null]);
    // The layer stays expanded, its bar editor showing the defaults.
    await picker(0, 'Style', 'Bar').locator('.badge').waitFor();
    await page.locator('.kind-editor').waitFor();
  });

  // A fresh state's layer has no configuration of its kind: the page fills one in to show, but the host keeps
  // the layer as it was unless the user changes that configuration.
  it.each<[string, () => Promise<void>]>([
    ['Add Layer, then Ctrl+Z', async () => {
      await page.getByRole('button', { name: 'Add Layer' }).click();
      expect(await lastLayers(0)).toHaveLength(2);
      await page.keyboard.press('Control+z');
    }],
    ['an edit of the layer, then Restore', async () => {
      await picker(0, 'Content', 'Eye').click();
      expect(await lastLayers(0)).toHaveLength(1);
      await page.locator('[data-page="censor"]').getByRole('button', { name: 'Restore' }).first().click();
    }],
  ])('gives the host its layers back in their own form after %s', async (_name, act) => {
    ({ page, host } = await openMain(browser, { state: stateJson() }));
    await showPage(page, 'Censor');
    await card(0).waitFor();
    await act();
    const asLoaded = (stateJson().censorConfig as Json).censorSelections as Json[];
    await expect.poll(async () => (await host.setStates()).length).toBeGreaterThanOrEqual(2);
    await expect.poll(async () => layersSent((await host.setStates()).at(-1)!)).toEqual(asLoaded);
    // No send ever gave the loaded layer a configuration the user did not make.
    for (const sent of await host.setStates()) {
      const layers = (sent.censorConfig as Json | undefined)?.censorSelections as Json[] | undefined;
      if (layers) expect(layers.find((l) => l.id === 0)!.barCensorConfig).toBeNull();
    }
  });

  it('keeps a screenshot of every kind editor expanded', async () => {
    await open(stateWithLayers(1));
    await card(1).getByRole('button', { name: 'Expand' }).click();
    for (const kind of ['Bar', 'Pixel', 'Blur', 'Noise', 'Triangle', 'Box', 'Glitch', 'Sticker', 'Sobel', 'Splatter', 'Random']) {
      await picker(1, 'Style', kind).click();
      await page.locator('.kind-editor').waitFor();
      await page.waitForTimeout(250); // the editor's slide-in
      await page.screenshot({ path: artifactPath(`censor-editor-${kind.toLowerCase()}.png`), fullPage: true });
    }
    await page.setViewportSize({ width: 1180, height: 2400 });
    await picker(1, 'Style', 'Bar').click();
    await page.locator('[data-section="Shadow"]').getByRole('button', { name: 'Add' }).click();
    await page.locator('[data-section="Stroke"]').getByRole('button', { name: 'Add' }).click();
    await page.waitForTimeout(250);
    await page.screenshot({ path: artifactPath('censor-editor-bar-sections.png') });
    const sent = (await host.setStates()).at(-1)!;
    expect(layersSent(sent)[0]!.barCensorConfig.shadow).toEqual({ size: 0, color: '#00000080', offsetX: 0, offsetY: 0, blur: 0 });
  });
});

/** A save made of a layer: everything but its id, name and link flag. */
function saveOf(layer: Json): Json {
  const { id: _id, name: _name, isJoinedWithPreviousSelection: _joined, ...save } = structuredClone(layer);
  return save;
}

/** Records the page's pointer and wheel events once every listener has seen them (and Vue has rendered). */
async function trackInput(): Promise<void> {
  await page.evaluate(() => {
    const w = window as unknown as { __moves: number[]; __wheels: boolean[] };
    w.__moves = [];
    w.__wheels = [];
    window.addEventListener('pointermove', (e) => setTimeout(() => w.__moves.push(e.clientY)));
    window.addEventListener('wheel', (e) => setTimeout(() => w.__wheels.push(e.defaultPrevented)), { passive: true });
  });
}
const wheelsSeen = () => page.evaluate(() => (window as unknown as { __wheels: boolean[] }).__wheels);

/** Moves the mouse to (x, y) and waits until the page has handled that move. */
async function moveTo(x: number, y: number): Promise<void> {
  await page.mouse.move(x, y);
  await expect.poll(() => page.evaluate(() => (window as unknown as { __moves: number[] }).__moves.at(-1))).toBe(y);
}

/** Waits for two frames, so anything a handled event started has been drawn. */
const frames = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

describe('Censor page input rules', () => {
  it('previews a save while the keyboard focus is on its name, applies it with Enter, and leaves without a change', async () => {
    const state = stateWithLayers(1);
    const save = saveOf((state.censorConfig as Json).censorSelections[0] as Json);
    (state.censorConfig as Json).censorSelectionSaves = { Mosaic: save, 'Blue Bars': save, blurry: save };
    await open(state);
    const name = card(1).getByPlaceholder('1st Layer');
    const list = card(1).getByRole('listbox');
    const rows = () => list.locator('.row, .divider').allInnerTexts();
    const focused = () => page.evaluate(() => (document.activeElement as HTMLElement | null)?.dataset.saveName ?? document.activeElement?.tagName);
    /** The name both in the field and in the newest state the host received. */
    const expectName = async (n: string) => {
      await expect.poll(async () => layersSent((await host.setStates()).at(-1)!)[0]!.name).toBe(n);
      expect(await name.inputValue()).toBe(n);
    };

    await name.fill('blu');
    await expectName('blu');
    // Tab walks the names in list order; each one is sent as the layer's name, the order stays the typed one's.
    for (const preview of ['Blue Bars', 'blurry']) {
      await page.keyboard.press('Tab');
      expect(await focused()).toBe(preview);
      await expectName(preview);
      expect(await rows()).toEqual(['Blue Bars', 'blurry', '', 'Mosaic']);
    }
    await page.keyboard.press('Shift+Tab');
    await expectName('Blue Bars');
    // Back in the field: the typed name returns, selected, and the list stays open.
    await page.keyboard.press('Shift+Tab');
    expect(await focused()).toBe('INPUT');
    await expectName('blu');
    expect(await name.evaluate((i: HTMLInputElement) => [i.selectionStart, i.selectionEnd])).toEqual([0, 3]);
    expect(await rows()).toEqual(['Blue Bars', 'blurry', '', 'Mosaic']);

    // Enter on a focused name takes it and closes the list.
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    await expectName('blurry');
    await page.keyboard.press('Enter');
    await expect.poll(() => list.count()).toBe(0);
    await expectName('blurry');

    // Tabbing past the last name leaves the list: the typed name comes back and the list closes.
    await name.click();
    expect(await name.evaluate((i: HTMLInputElement) => [i.selectionStart, i.selectionEnd])).toEqual([0, 6]);
    await name.fill('Mo');
    await expectName('Mo');
    expect(await rows()).toEqual(['Mosaic', '', 'Blue Bars', 'blurry']);
    for (const preview of ['Mosaic', 'Blue Bars', 'blurry']) {
      await page.keyboard.press('Tab');
      await expectName(preview);
    }
    await page.keyboard.press('Tab');
    expect(await focused()).not.toBe('INPUT');
    await expect.poll(() => list.count()).toBe(0);
    await expectName('Mo');

    // Focus on the Save button closes the list too.
    await name.focus();
    await expect.poll(() => list.count()).toBe(1);
    await page.keyboard.press('Shift+Tab');
    expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Save layer 1');
    await expect.poll(() => list.count()).toBe(0);
    await expectName('Mo');
  });

  it('ignores the wheel on the layer list while the tour shows, and scrolls again after it', async () => {
    await open(stateWithLayers(8));
    await trackInput();
    const list = page.locator('.layer-list');
    const scrollTop = () => list.evaluate((el) => el.scrollTop);
    expect(await list.evaluate((el) => el.scrollHeight > el.clientHeight + 400)).toBe(true);
    const sent = (await host.setStates()).length;
    await page.getByRole('button', { name: 'Help' }).click();

    // Over each step's highlighted element, which lies inside the list, the page cancels the wheel.
    const steps = [
      ['Linking Layers', 'link'],
      ['Configuring Layers', 'pickers'],
    ] as const;
    for (const [i, [title, target]] of steps.entries()) {
      if (i > 0) await page.keyboard.press('ArrowRight');
      await page.getByRole('dialog', { name: title }).waitFor();
      const box = (await page.locator(`.layer-list .layer-slot:first-child [data-tour="${target}"]`).boundingBox())!;
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.wheel(0, 400);
      await expect.poll(wheelsSeen).toHaveLength(i + 1);
      expect((await wheelsSeen())[i]).toBe(true);
      await frames();
      expect(await scrollTop()).toBe(0);
    }
    // Over the dimmed part covering the list nothing scrolls either.
    const listBox = (await list.boundingBox())!;
    await page.mouse.move(listBox.x + listBox.width / 2, listBox.y + listBox.height - 20);
    await page.mouse.wheel(0, 400);
    await expect.poll(wheelsSeen).toHaveLength(3);
    await frames();
    expect(await scrollTop()).toBe(0);
    expect((await host.setStates()).length).toBe(sent);

    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    await page.getByRole('dialog', { name: 'Saving and Loading Layers' }).getByRole('button', { name: 'Done' }).click();
    await expect.poll(() => page.getByRole('dialog').count()).toBe(0);
    const box = (await page.locator('.layer-list .layer-slot:first-child [data-tour="pickers"]').boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.wheel(0, 400);
    await expect.poll(scrollTop).toBeGreaterThan(0);
    expect((await wheelsSeen()).at(-1)).toBe(false);
  });

  it('starts a drag only past 3 px from where the handle was pressed, and swaps exactly past a neighbour\'s centre', async () => {
    await open(stateWithLayers(3));
    await trackInput();
    const sent = (await host.setStates()).length;
    const centreOf = (id: number) =>
      card(id).evaluate((el) => {
        const r = el.getBoundingClientRect();
        return r.top + r.height / 2;
      });
    const shiftOf = (id: number) => card(id).evaluate((el) => el.style.transform);
    const order = () => page.locator('[data-layer-id]').evaluateAll((els) => els.map((e) => Number((e as HTMLElement).dataset.layerId)));
    const expanded = () => card(3).getByRole('button', { name: 'Collapse' }).count();
    const handle = (await card(3).getByRole('button', { name: 'Move layer 3', exact: true }).boundingBox())!;
    const x = Math.round(handle.x + handle.width / 2);
    const y = Math.round(handle.y + handle.height / 2);
    const centre = await centreOf(3);
    expect(y - centre).toBeGreaterThan(3); // the handle sits in the card's lower half

    await card(3).getByRole('button', { name: 'Expand' }).click();
    await page.locator('.kind-editor').waitFor();
    await frames();
    expect(await centreOf(3)).toBe(centre);

    // Within 3 px further out, or up to 3 px past the centre: a click, nothing moves or collapses.
    await page.mouse.move(x, y);
    await page.mouse.down();
    for (const to of [y + 3, Math.ceil(centre - 3), y + 1]) {
      await moveTo(x, to);
      expect(await shiftOf(3)).toBe('');
      expect(await expanded()).toBe(1);
    }
    await page.mouse.up();

    // More than 3 px further from the centre starts the drag: the expanded layer collapses, the card shifts.
    await moveTo(x, y);
    await page.mouse.down();
    await moveTo(x, y + 3);
    expect(await shiftOf(3)).toBe('');
    await moveTo(x, y + 4);
    expect(await shiftOf(3)).toBe('translateY(3px)');
    expect(await expanded()).toBe(0);
    await page.mouse.up();
    await expect.poll(() => shiftOf(3)).toBe('');
    await expect.poll(() => centreOf(3)).toBe(centre); // the shift slides back
    // The editor slides shut: the cards below rise until it has gone.
    await expect.poll(() => page.locator('.kind-editor').count()).toBe(0);

    // More than 3 px past the centre on the other side starts it too.
    await moveTo(x, y);
    await page.mouse.down();
    await moveTo(x, Math.ceil(centre - 3));
    expect(await shiftOf(3)).toBe('');
    await moveTo(x, Math.ceil(centre - 3) - 1);
    expect(await shiftOf(3)).toBe('translateY(-3px)');
    await page.mouse.up();
    expect(await order()).toEqual([3, 2, 1]);
    await expect.poll(() => centreOf(3)).toBe(centre);

    // A swap needs the pointer strictly below the centre of the card below, or above the one above.
    await moveTo(x, y);
    await page.mouse.down();
    const below = await centreOf(2);
    await moveTo(x, Math.floor(below));
    expect(await order()).toEqual([3, 2, 1]);
    await moveTo(x, Math.floor(below) + 1);
    expect(await order()).toEqual([2, 3, 1]);
    await expect.poll(async () => layersSent((await host.setStates()).at(-1)!).map((l) => l.id)).toEqual([1, 3, 2]);
    const above = await centreOf(2);
    await moveTo(x, Math.ceil(above));
    expect(await order()).toEqual([2, 3, 1]);
    await moveTo(x, Math.ceil(above) - 1);
    expect(await order()).toEqual([3, 2, 1]);
    await page.mouse.up();
    await expect.poll(async () => layersSent((await host.setStates()).at(-1)!).map((l) => l.id)).toEqual([1, 2, 3]);
    // The two swaps are all the host heard of the drags.
    expect((await host.setStates()).length).toBe(sent + 2);
  });
  it('moves a layer with Alt+Up and Alt+Down on its handle, says where it went, and undoes the move', async () => {
    await open(stateWithLayers(3));
    const sent = (await host.setStates()).length;
    const order = () => page.locator('[data-layer-id]').evaluateAll((els) => els.map((e) => Number((e as HTMLElement).dataset.layerId)));
    const said = () => page.locator('.censor-page [role="status"]').textContent();
    const focused = () => page.evaluate(() => document.activeElement?.getAttribute('aria-label'));
    const idsSent = async () => layersSent((await host.setStates()).at(-1)!).map((l) => l.id);
    await card(1).getByRole('button', { name: 'Move layer 1', exact: true }).focus();
    // Plain arrows and other modifiers leave the order alone.
    for (const key of ['ArrowUp', 'Control+Alt+ArrowUp', 'Shift+Alt+ArrowUp', 'Enter', ' ']) await page.keyboard.press(key);
    expect(await order()).toEqual([3, 2, 1]);
    for (const [key, top, words] of [
      ['Alt+ArrowUp', [3, 1, 2], 'Layer moved up, now layer 2 of 3'],
      ['Alt+ArrowUp', [1, 3, 2], 'Layer moved up, now layer 3 of 3'],
      ['Alt+ArrowUp', [1, 3, 2], 'Layer 3 of 3 is already the top layer'],
      ['Alt+ArrowDown', [3, 1, 2], 'Layer moved down, now layer 2 of 3'],
    ] as const) {
      await page.keyboard.press(key);
      expect(await order(), key).toEqual(top);
      await expect.poll(said).toBe(words);
      // The keyboard stays on the moved layer's handle, which names its new place.
      expect(await focused()).toBe(`Move layer ${3 - top.indexOf(1)}`);
      await expect.poll(idsSent).toEqual([...top].reverse());
    }
    expect((await host.setStates()).length).toBe(sent + 3);
    // Each move is one step of the page's undo, as a drag's swap is.
    await page.keyboard.press('Control+z');
    await expect.poll(order).toEqual([1, 3, 2]);
    await page.keyboard.press('Control+z');
    await expect.poll(order).toEqual([3, 1, 2]);
    await page.keyboard.press('Control+z');
    await expect.poll(order).toEqual([3, 2, 1]);
    await expect.poll(idsSent).toEqual([1, 2, 3]);
  });

  it('opens a section\'s More menu from the keyboard, moves through it, and gives the focus back', async () => {
    await open(stateWithLayers(1));
    await card(1).getByRole('button', { name: 'Expand layer 1', exact: true }).click();
    const more = page.getByRole('button', { name: 'More Area actions', exact: true });
    const focused = () => page.evaluate(() => document.activeElement?.textContent?.trim() || document.activeElement?.getAttribute('aria-label'));
    await more.focus();
    await page.keyboard.press('Enter');
    await expect.poll(focused).toBe('Copy');
    expect(await more.getAttribute('aria-expanded')).toBe('true');
    await page.keyboard.press('ArrowDown');
    expect(await focused()).toBe('Paste');
    await page.keyboard.press('ArrowDown');
    expect(await focused()).toBe('Restore');
    await page.keyboard.press('ArrowDown');
    expect(await focused()).toBe('Copy');
    await page.keyboard.press('Escape');
    await expect.poll(() => page.getByRole('menu').count()).toBe(0);
    expect(await focused()).toBe('More Area actions');
    expect(await more.getAttribute('aria-expanded')).toBe('false');
    // Space opens it too; ArrowUp on the button opens it on its last item; Enter picks that.
    await page.keyboard.press(' ');
    await expect.poll(focused).toBe('Copy');
    await page.keyboard.press('Escape');
    const sent = (await host.setStates()).length;
    await page.getByRole('spinbutton', { name: 'Area Feathering' }).or(page.getByRole('textbox', { name: 'Area Feathering' })).fill('40');
    await page.keyboard.press('Enter');
    await host.nextSetState(sent);
    await more.focus();
    await page.keyboard.press('ArrowUp');
    await expect.poll(focused).toBe('Restore');
    const before = (await host.setStates()).length;
    await page.keyboard.press('Enter');
    const area = layersSent(await host.nextSetState(before))[0]!.barCensorConfig.area as Json;
    expect(area.feathering).not.toBe(40);
    await expect.poll(() => page.getByRole('menu').count()).toBe(0);
    expect(await focused()).toBe('More Area actions');
    // Tab closes it and goes on from its button.
    await page.keyboard.press('ArrowDown');
    await expect.poll(focused).toBe('Copy');
    await page.keyboard.press('Tab');
    await expect.poll(() => page.getByRole('menu').count()).toBe(0);
    expect(await focused()).not.toBe('Copy');
    expect(await page.evaluate(() => !!document.activeElement?.closest('.kind-editor'))).toBe(true);
  });
});
