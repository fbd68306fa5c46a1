import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { defaultConfigsJson, keybindsConfigJson, mlModelTemplateJson, scanConfigJson, shownStateJson } from '../support/fixtures';
import { artifactPath, launch, openPage, useBrowser, type Browser } from './browser';
import { hostOf, openMain, showPage, type HostHandle, type Json } from './host';

let browser: Browser;
let page: Page;
let host: HostHandle;

useBrowser((b) => (browser = b), () => page);

const scanSent = async (after: number): Promise<Json> => (await host.nextSetState(after)).scanConfig as Json;
const sends = async () => (await host.setStates()).length;
const scanPage = () => page.locator('[data-page="scan"]');
const item = (name: string) => scanPage().getByRole('option', { name });
/** A model's row: its option, and beside it its Remove button. */
const row = (name: string) => scanPage().locator('li').filter({ has: page.getByRole('option', { name }) });

describe('Scan page', () => {
  it('searches, adds, renames, sources by URL on change, pastes and removes a model, and restores the defaults', async () => {
    ({ page, host } = await openMain(browser));
    await showPage(page, 'Scan');
    // The first model by name is selected; a search keeps it listed.
    expect(await item('Legacy 320n').getAttribute('aria-selected')).toBe('true');
    await scanPage().locator('[data-field="Search"] input').fill('  QUILL ');
    await expect.poll(() => scanPage().getByRole('option').allInnerTexts()).toEqual(['Legacy 320n', 'Quillmar v2 640m', 'Quillmar v2 640s']);
    await scanPage().locator('[data-field="Search"] input').fill('');

    let n = await sends();
    await scanPage().getByRole('button', { name: 'Add model' }).click();
    let scan = await scanSent(n);
    const [newId] = Object.keys(scan.availableMlModels as Json).filter((k) => !['0', '1', '2', '3'].includes(k));
    expect((scan.availableMlModels as Json)[newId!]).toEqual(mlModelTemplateJson());
    const rename = scanPage().locator('input.rename');
    await expect.poll(() => rename.evaluate((el) => el === document.activeElement)).toBe(true);
    n = await sends();
    await page.keyboard.type('Mine');
    await page.keyboard.press('Enter');
    scan = await scanSent(n);
    expect(scan).toEqual({ availableMlModels: expect.objectContaining({ [newId!]: { ...mlModelTemplateJson(), name: 'Mine' } }) });
    // The keyboard is back on the renamed item; F2 renames it again, Escape ends that with the name kept.
    await expect.poll(() => item('Mine').evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.press('F2');
    await expect.poll(() => rename.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.type('Other');
    await page.keyboard.press('Escape');
    await expect.poll(() => rename.count()).toBe(0);
    expect(await item('Mine').evaluate((el) => el === document.activeElement)).toBe(true);
    expect(await sends()).toBe(n + 1);

    // The URL goes out once, when the field reports its change.
    await scanPage().locator('[data-field="Source"]').click();
    await page.getByRole('option', { name: 'URL' }).click();
    n = await sends();
    const url = scanPage().locator('[data-field="URL"] input');
    await url.fill('https://models.example/mine.onnx');
    expect(await sends()).toBe(n);
    await url.press('Enter');
    scan = await scanSent(n);
    expect((scan.availableMlModels as Json)[newId!].urlSource).toBe('https://models.example/mine.onnx');

    // Paste keeps the name and clears the path.
    const pasted = { ...mlModelTemplateJson(), name: 'Other', path: '/data/other.onnx', inputWidth: 320, isEditable: false };
    // The test origin is not a secure one, so the page gets a clipboard of its own.
    await page.evaluate((t) => {
      Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { readText: async () => t, writeText: async () => undefined } });
    }, JSON.stringify(pasted));
    n = await sends();
    await scanPage().locator('[data-section="Model"]').getByRole('button', { name: 'More' }).click();
    await page.getByRole('menuitem', { name: 'Paste' }).or(page.getByRole('button', { name: 'Paste' })).first().click();
    scan = await scanSent(n);
    expect((scan.availableMlModels as Json)[newId!]).toEqual({ ...pasted, name: 'Mine', path: null, isEditable: true });
    await page.screenshot({ path: artifactPath('page-scan-model-editor.png'), fullPage: true });

    n = await sends();
    await row('Mine').getByRole('button', { name: 'Remove' }).click();
    scan = await scanSent(n);
    expect(Object.keys(scan.availableMlModels as Json)).toEqual(['0', '1', '2', '3']);
    // A model that is not editable is not removed.
    n = await sends();
    const locked = row('Legacy 640m').getByRole('button', { name: 'Remove' });
    expect(await locked.getAttribute('aria-disabled')).toBe('true');
    await locked.click({ force: true });
    expect(await item('Legacy 640m').count()).toBe(1);

    await scanPage().locator('[data-field="Rate limit"] input').fill('30');
    scan = await scanSent(n);
    expect(scan).toEqual({ rateLimit: 30 });
    // Restore also drops the models the user added.
    await scanPage().getByRole('button', { name: 'Add model' }).click();
    await page.keyboard.press('Enter');
    await expect.poll(async () => Object.keys((await host.setStates()).at(-1)!.scanConfig?.availableMlModels ?? {}).length).toBe(5);
    n = await sends();
    await scanPage().getByRole('button', { name: 'Restore' }).first().click();
    scan = await scanSent(n);
    expect(scan.rateLimit).toBe(60);
    expect(scan.availableMlModels).toEqual(scanConfigJson().availableMlModels);
  });

  it('shows Columns and Rows only for fixed sectioning and picks a model file without waiting', async () => {
    ({ page, host } = await openMain(browser));
    await showPage(page, 'Scan');
    const labels = () => scanPage().locator('[data-section="Sectioning"] .field-row .label').allInnerTexts();
    expect(await labels()).toEqual(['Mode', 'Overlap']);
    const n = await sends();
    await scanPage().locator('[data-section="Sectioning"] [data-field="Mode"]').click();
    await page.getByRole('option', { name: 'Fixed' }).click();
    await expect.poll(labels).toEqual(['Mode', 'Overlap', 'Columns', 'Rows']);
    // The scan settings go out as a difference, member by member.
    expect(await scanSent(n)).toEqual({ sectioning: { mode: 0 } });
    await page.screenshot({ path: artifactPath('page-scan.png') });
    // Back to Adaptive: the rows go, their values stay (the difference holds the mode alone).
    const m = await sends();
    await scanPage().locator('[data-section="Sectioning"] [data-field="Mode"]').click();
    await page.getByRole('option', { name: 'Adaptive' }).click();
    await expect.poll(labels).toEqual(['Mode', 'Overlap']);
    expect(await scanSent(m)).toEqual({ sectioning: { mode: 1 } });

    await item('Quillmar v2 640m').click();
    await scanPage().locator('[data-field="File"]').click({ force: true });
    await expect.poll(() => host.calls('pick_file_for_ml_model_source')).toHaveLength(0);
    // The built-in model is locked; an editable one picks.
    await scanPage().getByRole('button', { name: 'Add model' }).click();
    await page.keyboard.press('Enter');
    await scanPage().locator('[data-field="File"]').click();
    await expect.poll(() => host.calls('pick_file_for_ml_model_source')).toHaveLength(1);
    const selected = await scanPage().locator('li').filter({ has: page.locator('[aria-selected="true"]') }).getAttribute('data-model-id');
    expect((await host.calls('pick_file_for_ml_model_source'))[0]!.args).toEqual({ mlModelId: Number(selected) });
  });
});

describe('Scan page models', () => {
  it('toggles an output content number between 0 and null, and removes the active model leaving no name shown', async () => {
    ({ page, host } = await openMain(browser));
    await showPage(page, 'Scan');
    let n = await sends();
    await scanPage().getByRole('button', { name: 'Add model' }).click();
    await page.keyboard.type('Mine');
    await page.keyboard.press('Enter');
    let scan = await scanSent(n);
    const [id] = Object.keys(scan.availableMlModels as Json).filter((k) => !['0', '1', '2', '3'].includes(k));
    await expect.poll(async () => ((await host.setStates()).at(-1)!.scanConfig?.availableMlModels as Json)?.[id!]?.name).toBe('Mine');
    const mapping = async () => ((await host.setStates()).at(-1)!.scanConfig.availableMlModels as Json)[id!].outputContentMapping as Json;

    // Add gives the kind the number 0; Remove keeps its key with null.
    const eye = scanPage().locator('.content-grid [data-kind="20"]');
    await eye.getByRole('button', { name: 'Add' }).click();
    await expect.poll(mapping).toEqual({ '20': 0 });
    expect(await eye.locator('input').inputValue()).toBe('0');
    await eye.getByRole('button', { name: 'Remove' }).click();
    await expect.poll(mapping).toEqual({ '20': null });
    expect(await eye.innerText()).toContain('None');

    const choice = scanPage().locator('[data-field="ML Model"]');
    const description = scanPage().locator('.field-row', { has: page.locator('[data-field="ML Model"]') }).locator('.description');
    n = await sends();
    // A scroll closes the option list: bring the field into view first, and click once that scroll is over.
    await choice.scrollIntoViewIfNeeded();
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await choice.click();
    await page.locator('.option-list').getByRole('option', { name: 'Mine' }).click();
    expect((await scanSent(n)).mlModel).toBe(Number(id));
    expect(await choice.innerText()).toBe('Mine');
    expect(await description.innerText()).toBe('The ML model to use for scanning.\nMine:');

    n = await sends();
    await row('Mine').getByRole('button', { name: 'Remove' }).click();
    scan = await scanSent(n);
    expect(Object.keys(scan.availableMlModels as Json)).toEqual(['0', '1', '2', '3']);
    // mlModel keeps naming the removed model: only the models went out.
    expect(Object.keys(scan)).toEqual(['availableMlModels']);
    await expect.poll(() => choice.innerText()).toBe('');
    expect(await description.innerText()).toBe('The ML model to use for scanning.\n:');
    // The removed model was the selected one: the editor is empty.
    expect(await scanPage().locator('.content-grid').count()).toBe(0);
  });
});

describe('Scan page model file', () => {
  it('shows the file of a model only while the model has one', async () => {
    const state = shownStateJson();
    const models = (state.scanConfig as Json).availableMlModels as Json;
    models['7'] = { ...mlModelTemplateJson(), name: 'Mine' };
    ({ page, host } = await openMain(browser, { state }));
    await showPage(page, 'Scan');
    await item('Mine').click();
    const file = scanPage().locator('[data-field="File"]');
    await expect.poll(() => file.innerText()).toBe('ML Model File');

    // A pasted model keeps the name of the file it was made from, but no file of its own.
    const pasted = { ...mlModelTemplateJson(), name: 'Red', path: '/data/ml_models/red_640.onnx', fileSource: 'red_640.onnx' };
    await page.evaluate((t) => {
      Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { readText: async () => t, writeText: async () => undefined } });
    }, JSON.stringify(pasted));
    const n = await sends();
    await scanPage().locator('[data-section="Model"]').getByRole('button', { name: 'More' }).click();
    await page.getByRole('menuitem', { name: 'Paste' }).click();
    const sent = ((await scanSent(n)).availableMlModels as Json)['7'] as Json;
    expect([sent.path, sent.fileSource]).toEqual([null, 'red_640.onnx']);
    expect(await file.innerText()).toBe('ML Model File');
    expect(await file.locator('.dim').count()).toBe(1);

    // Once the host has stored a picked file, the button names it.
    await host.emit('state_set', { scanConfig: { availableMlModels: { ...models, 7: { ...sent, path: '/data/ml_models/7.onnx' } } } });
    await expect.poll(() => file.innerText()).toBe('red_640.onnx');
  });
});

describe('Scan page built-in model', () => {
  it('shows a built-in model read-only: typing, choosing and switching by keyboard change nothing', async () => {
    ({ page, host } = await openMain(browser));
    await showPage(page, 'Scan');
    expect(await item('Legacy 320n').getAttribute('aria-selected')).toBe('true');
    const editor = scanPage().locator('[data-section="Model"]');
    const inputName = editor.locator('[data-field="Input name"] input');
    const width = editor.locator('[data-field="Input width"] input');
    for (const input of [inputName, width]) {
      expect(await input.getAttribute('readonly')).not.toBeNull();
      const before = await input.inputValue();
      await input.focus();
      await page.keyboard.type('12');
      await page.keyboard.press('Enter');
      expect(await input.inputValue()).toBe(before);
    }
    const source = editor.locator('[data-field="Source"]');
    expect(await source.getAttribute('aria-readonly')).toBe('true');
    await source.focus();
    await page.keyboard.press('Enter');
    expect(await page.locator('.option-list').count()).toBe(0);
    const e2e = editor.getByRole('switch', { name: 'E2E' });
    expect(await e2e.getAttribute('aria-readonly')).toBe('true');
    await e2e.focus();
    await page.keyboard.press('Space');
    expect(await e2e.getAttribute('aria-checked')).toBe('false');
    const toggles = editor.locator('.content-grid button');
    expect(await toggles.count()).toBe(26);
    expect(await toggles.evaluateAll((bs) => bs.every((b) => (b as HTMLButtonElement).disabled))).toBe(true);
    expect(await host.setStates()).toEqual([]);
  });
});

describe('without usable defaults', () => {
  it('adds no model, restores nothing, and leaves a new kind without a configuration or editor', async () => {
    ({ page, host } = await openMain(browser, { state: shownStateJson(), defaults: { ...defaultConfigsJson(), mlModel: { name: 3 } } }));
    await showPage(page, 'Scan');
    let n = await sends();
    await scanPage().locator('[data-field="Rate limit"] input').fill('30');
    expect(await scanSent(n)).toEqual({ rateLimit: 30 });
    n = await sends();
    await scanPage().getByRole('button', { name: 'Add model' }).click();
    await scanPage().getByRole('button', { name: 'Restore' }).first().click();
    // The next edit's difference shows that neither the models nor the rate limit changed meanwhile.
    await scanPage().locator('[data-field="Rate limit"] input').fill('35');
    expect(await scanSent(n)).toEqual({ rateLimit: 35 });
    expect(await scanPage().getByRole('option').count()).toBe(4);

    await showPage(page, 'Censor');
    const card = page.locator('[data-layer-id]').first();
    n = await sends();
    await card.locator('[data-picker="Style"]').getByRole('button', { name: 'Blur', exact: true }).click();
    const layer = ((await host.nextSetState(n)).censorConfig as Json).censorSelections[0] as Json;
    expect([layer.censorKind, layer.blurCensorConfig]).toEqual([2, null]);
    await card.getByRole('button', { name: 'Expand' }).click();
    await card.getByRole('button', { name: 'Collapse' }).waitFor();
    expect(await page.locator('.kind-editor').count()).toBe(0);
  });
});

describe('Keybinds page', () => {
  const field = (name: string) => page.locator('[data-page="keybinds"]').getByRole('button', { name, exact: true });
  const caps = (name: string) => field(name).locator('kbd').allInnerTexts();
  const ctrlShiftS = { modifiers: { ctrl: true, meta: false, alt: false, shift: true }, key: 31 };

  it('records, unbinds the same again, keeps it on Escape, ignores Ctrl+Z while recording, and stops on blur', async () => {
    ({ page, host } = await openMain(browser));
    await showPage(page, 'Keybinds');
    expect(await caps('Screenshot')).toEqual(['ALT', 'SHIFT', 'S']);

    await field('Screenshot').click();
    await expect.poll(() => host.answers('start_keybind_recording')).toBe(1);
    let n = await sends();
    await host.emit('keybind_recorded', ctrlShiftS);
    expect((await host.nextSetState(n)).keybindsConfig).toEqual({ ...keybindsConfigJson(), screenshot: ctrlShiftS });
    await expect.poll(() => host.calls('stop_keybind_recording')).toHaveLength(1);
    expect(await caps('Screenshot')).toEqual(['CTRL', 'SHIFT', 'S']);

    await field('Screenshot').click();
    await expect.poll(() => host.answers('start_keybind_recording')).toBe(2);
    await page.screenshot({ path: artifactPath('page-keybinds-recording.png') });
    // Ctrl+Z while recording never undoes the page's change.
    n = await sends();
    await page.keyboard.press('Control+z');
    expect(await caps('Screenshot')).toEqual(['CTRL', 'SHIFT', 'S']);
    await host.emit('keybind_recorded', ctrlShiftS);
    const unbound = { modifiers: { ctrl: false, meta: false, alt: false, shift: false }, key: 0 };
    expect((await host.nextSetState(n)).keybindsConfig.screenshot).toEqual(unbound);
    expect(await caps('Screenshot')).toEqual(['']);

    await field('Exit').click();
    await expect.poll(() => host.answers('start_keybind_recording')).toBe(3);
    n = await sends();
    await host.emit('keybind_recorded', null);
    await expect.poll(() => host.calls('stop_keybind_recording')).toHaveLength(3);
    expect(await sends()).toBe(n);

    await field('Open screenshots folder').click();
    await expect.poll(() => host.answers('start_keybind_recording')).toBe(4);
    await page.locator('[data-page="keybinds"] .page-header h1').click();
    await expect.poll(() => host.calls('stop_keybind_recording')).toHaveLength(4);
    expect(await sends()).toBe(n);

    await page.locator('[data-page="keybinds"]').getByRole('button', { name: 'Restore' }).click();
    expect((await host.nextSetState(n)).keybindsConfig).toEqual(keybindsConfigJson());
    await page.screenshot({ path: artifactPath('page-keybinds.png') });
  });
});

describe('Keybinds page by keyboard', () => {
  const keybinds = () => page.locator('[data-page="keybinds"]');
  const focusedLabel = () => page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? null);

  it('reaches every keybind field with Tab, records on Enter, and keeps the 2 px recording border under the pointer', async () => {
    ({ page, host } = await openMain(browser));
    await showPage(page, 'Keybinds');
    // Tab from the page header's Restore button walks the three fields in order, starting nothing.
    await keybinds().getByRole('button', { name: 'Restore' }).focus();
    const reached: (string | null)[] = [];
    for (let i = 0; i < 3; i++) {
      await page.keyboard.press('Tab');
      reached.push(await focusedLabel());
    }
    expect(reached).toEqual(['Exit', 'Open screenshots folder', 'Screenshot']);
    expect(await host.calls('start_keybind_recording')).toHaveLength(0);

    await page.keyboard.press('Enter');
    await expect.poll(() => host.answers('start_keybind_recording')).toBe(1);
    await host.emit('keybind_recorded', null);
    await expect.poll(() => host.calls('stop_keybind_recording')).toHaveLength(1);
    // The focus comes back to the field, so that the keyboard user goes on from there.
    expect(await focusedLabel()).toBe('Screenshot');

    // A click leaves the pointer over the field: the recording border must win over the hover one.
    const field = keybinds().getByRole('button', { name: 'Exit', exact: true });
    await field.hover();
    const cap = field.locator('kbd').first();
    const hoverBorder = await cap.evaluate((el) => getComputedStyle(el).borderTopColor);
    await field.click();
    await expect.poll(() => host.calls('start_keybind_recording')).toHaveLength(2);
    const accent = await page.evaluate(() => {
      const probe = document.createElement('div');
      probe.style.color = 'var(--accent)';
      document.body.append(probe);
      const color = getComputedStyle(probe).color;
      probe.remove();
      return color;
    });
    expect(accent).not.toBe(hoverBorder);
    const border = await cap.evaluate((el) => ({ width: getComputedStyle(el).borderTopWidth, color: getComputedStyle(el).borderTopColor }));
    expect(border).toEqual({ width: '2px', color: accent });
    await page.screenshot({ path: artifactPath('page-keybinds-recording-hovered.png') });
  });
});

describe('choice fields and the model list by keyboard', () => {
  it('opens a choice field with Enter, moves with the arrows, picks with Enter, and closes with Escape', async () => {
    ({ page, host } = await openMain(browser));
    await showPage(page, 'Scan');
    // Named by its row's label, not by its value (the first is the scan's own mode).
    const mode = scanPage().getByRole('combobox', { name: 'Mode', exact: true }).first();
    const before = await mode.innerText();
    await mode.focus();
    await page.keyboard.press('Enter');
    const list = page.getByRole('listbox').filter({ has: page.getByRole('option', { name: before }) });
    await expect.poll(() => list.count()).toBe(1);
    expect(await mode.getAttribute('aria-expanded')).toBe('true');
    const options = await list.getByRole('option').allInnerTexts();
    const at = options.indexOf(before);
    const target = at + 1 < options.length ? at + 1 : at - 1;
    await page.keyboard.press(target > at ? 'ArrowDown' : 'ArrowUp');
    const active = await mode.getAttribute('aria-activedescendant');
    expect(await page.locator(`[id="${active}"]`).innerText()).toBe(options[target]);
    const n = await sends();
    await page.keyboard.press('Enter');
    expect((await scanSent(n)).mode).toBeDefined();
    await expect.poll(() => mode.innerText()).toBe(options[target]);
    await expect.poll(() => list.count()).toBe(0);
    expect(await page.evaluate(() => document.activeElement?.getAttribute('data-field'))).toBe('Mode');

    // Escape closes without a change; an arrow opens it again.
    const sent = await sends();
    await page.keyboard.press('ArrowDown');
    await expect.poll(() => mode.getAttribute('aria-expanded')).toBe('true');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Escape');
    await expect.poll(() => mode.getAttribute('aria-expanded')).toBe('false');
    expect(await mode.innerText()).toBe(options[target]);
    expect(await sends()).toBe(sent);
  });

  it('focuses the model list items with Tab and the arrows, selecting as it moves', async () => {
    ({ page, host } = await openMain(browser));
    await showPage(page, 'Scan');
    const search = scanPage().locator('[data-field="Search"] input');
    await search.focus();
    await page.keyboard.press('Tab'); // the Add button
    await page.keyboard.press('Tab');
    const focused = () => page.evaluate(() => document.activeElement?.textContent ?? null);
    expect(await focused()).toBe('Legacy 320n');
    await page.keyboard.press('ArrowDown');
    await expect.poll(focused).not.toBe('Legacy 320n');
    const second = await focused();
    expect(await item(second!).getAttribute('aria-selected')).toBe('true');
    expect(await item('Legacy 320n').getAttribute('aria-selected')).toBe('false');
    await page.keyboard.press('Home');
    await expect.poll(focused).toBe('Legacy 320n');
    expect(await item('Legacy 320n').getAttribute('aria-selected')).toBe('true');
  });
});

describe('update banner and dialog', () => {
  const feature = (title: string, main = true) => ({ title: { en: title }, desc: { en: `About ${title}.` }, isMainFeature: main });
  const updates = [
    { version: '1.5.2', localizedFeatures: [feature('Faster scans'), feature('Minor fix', false)] },
    { version: '1.4.1', localizedFeatures: [feature('Old')] },
    { version: '1.5.0', localizedFeatures: [feature('New captions')] },
    { version: '2.0.0', localizedFeatures: [] },
    { version: '1.4.0', localizedFeatures: [feature('Older')] },
    { version: '1.5.1', localizedFeatures: [feature('Sticker packs')] },
  ];

  it('cycles the main features every 7500 ms and opens the grouped dialog', async () => {
    // The fake clock belongs to the whole browser context, so this flow has a browser of its own.
    const own = await launch();
    try {
      await cycleAndOpen(own);
    } finally {
      await page.close();
      await own.close();
    }
  });

  async function cycleAndOpen(own: Browser): Promise<void> {
    // The page's clock stands still from the start; every step of time below is the test's.
    page = await openPage(own, '/', { state: shownStateJson(), updates }, async (p) => {
      const t0 = Date.now();
      await p.clock.install({ time: t0 });
      await p.clock.pauseAt(t0 + 60_000);
    });
    host = hostOf(page);
    const banner = page.locator('.update-banner');
    for (let i = 0; i < 400 && (await banner.count()) === 0; i++) await page.clock.runFor(25);
    await banner.waitFor();
    const title = () => banner.locator('.title').last().innerText();
    expect(await banner.locator('.announcement').textContent()).toBe('Tessaly 2.0.0 is out for everyone! \u2014\u00a0');
    expect(await title()).toBe('Faster scans');
    // Step until the first change: from there each title stays 7500 ms.
    for (let i = 0; i < 100 && (await title()) === 'Faster scans'; i++) await page.clock.runFor(100);
    await expect.poll(title).toBe('Sticker packs');
    for (const next of ['New captions', 'Faster scans']) {
      await page.clock.runFor(7400);
      expect(await title()).not.toBe(next);
      await page.clock.runFor(100);
      await expect.poll(title).toBe(next);
    }
    await page.clock.resume();
    await page.screenshot({ path: artifactPath('update-banner.png') });

    await banner.click();
    const dialog = page.getByRole('dialog', { name: 'Update' });
    await dialog.waitFor();
    expect(await dialog.locator('h2').allInnerTexts()).toEqual(['Tessaly 2.0.0', 'Tessaly 1.5.0 - 1.5.2']);
    // 2.0.0 lists no features: a heading with nothing under it.
    expect(await dialog.locator('.group').evaluateAll((gs) => gs.map((g) => g.querySelectorAll('.feature').length))).toEqual([0, 4]);
    const text = await dialog.locator('.list').innerText();
    expect(text.indexOf('Faster scans')).toBeLessThan(text.indexOf('Sticker packs'));
    expect(text.indexOf('Sticker packs')).toBeLessThan(text.indexOf('New captions'));
    expect(text).not.toContain('Older');
    expect(await page.locator('.modal-cover').count()).toBe(1);
    await page.screenshot({ path: artifactPath('update-dialog.png') });

    await dialog.getByRole('button', { name: 'Update' }).click();
    await expect.poll(() => host.calls('open_url')).toHaveLength(1);
    expect((await host.calls('open_url'))[0]!.args).toEqual({ url: 'https://tessaly.invalid/site/tessaly/download' });
    await page.keyboard.press('Escape');
    await expect.poll(() => dialog.count()).toBe(0);
    await banner.click();
    await dialog.waitFor();
    await page.mouse.click(20, 400);
    await expect.poll(() => dialog.count()).toBe(0);
    expect(await page.locator('.modal-cover').count()).toBe(0);
  }

  it.each<[string, Json, string]>([
    ['no newer version', { updates: [{ version: '1.4.1', localizedFeatures: [] }] }, ''],
    ['an answer that fails validation', { updates: [{ version: 3 }] }, 'Failed to parse update info: '],
    ['a failed call', { failures: { get_available_updates_info: 'Unknown error' } }, ''],
  ])('shows no banner for %s', async (_name, options, logged) => {
    ({ page, host } = await openMain(browser, options));
    await expect.poll(() => host.commands()).toContain('get_available_updates_info');
    await page.getByRole('button', { name: 'Censor a Window' }).waitFor();
    const errors = (await host.logs()).filter((l) => l.level === 5).map((l) => l.message);
    if (logged) await expect.poll(async () => (await host.logs()).filter((l) => l.level === 5).length).toBe(1);
    else expect(errors).toEqual([]);
    if (logged) expect((await host.logs()).find((l) => l.level === 5)!.message.startsWith(logged)).toBe(true);
    expect(await page.locator('.update-banner').count()).toBe(0);
  });
});

describe('Theme, Workshop and every page', () => {
  it('sends nothing on the Restore of Theme and Workshop, and keeps a screenshot of every page', async () => {
    ({ page, host } = await openMain(browser));
    for (const name of ['Theme', 'Workshop']) {
      await showPage(page, name);
      const n = await sends();
      await page.locator(`[data-page="${name.toLowerCase()}"]`).getByRole('button', { name: 'Restore' }).click();
      await page.locator(`[data-page="${name.toLowerCase()}"]`).getByText(`The ${name.toLowerCase()} page is not yet available`).waitFor();
      expect(await sends()).toBe(n);
    }
    for (const name of ['Instances', 'Censor', 'Scan', 'Keybinds', 'Theme', 'Debug', 'Workshop']) {
      await showPage(page, name);
      await page.locator(`[data-page="${name.toLowerCase()}"] h1`).waitFor();
      await page.screenshot({ path: artifactPath(`page-${name.toLowerCase()}.png`) });
    }
  });
});
