// Drives Debian's Chromium (never a downloaded browser) over the built page, with the fake host
// installed before any page script runs.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { buildSync } from 'esbuild';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, expect } from 'vitest';
import type { FakeHostOptions } from '../support/fake_host';

const webDir = resolve(fileURLToPath(import.meta.url), '../../..');
export const distDir = process.env.TESSALY_WEB_DIST ?? join(webDir, 'dist');
export const artifactsDir = process.env.TESSALY_WEB_ARTIFACTS ?? join(webDir, 'test-artifacts');
const chromiumPath = process.env.TESSALY_CHROMIUM ?? '/usr/bin/chromium';

/** The page's origin under test; the host serves the same files from its own scheme. */
export const kOrigin = 'http://tessaly.test';

const mimeTypes: Record<string, string> = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.json': 'application/json',
  '.woff2': 'font/woff2',
};

let fakeHostScript: string | undefined;
function fakeHostBundle(): string {
  fakeHostScript ??= buildSync({
    entryPoints: [join(webDir, 'tests/support/fake_host_browser.ts')],
    bundle: true,
    format: 'iife',
    target: 'es2020',
    write: false,
  }).outputFiles[0]!.text;
  return fakeHostScript;
}

export interface Browser {
  context: BrowserContext;
  close(): Promise<void>;
}

export async function launch(): Promise<Browser> {
  if (!existsSync(join(distDir, 'index.html'))) {
    throw new Error(`No built page in ${distDir}: run "npm run build" in web/ first`);
  }
  if (!existsSync(chromiumPath)) throw new Error(`Chromium not found at ${chromiumPath}`);
  const profile = mkdtempSync(join(tmpdir(), 'tessaly-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    viewport: { width: 1180, height: 720 },
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
  await context.route(`${kOrigin}/**`, async (route) => {
    // Like the host's asset scheme: a path without a file is answered with the document.
    const path = normalize(decodeURIComponent(new URL(route.request().url()).pathname));
    let file = join(distDir, path);
    if (!file.startsWith(distDir) || !existsSync(file) || !statSync(file).isFile()) file = join(distDir, 'index.html');
    await route.fulfill({
      status: 200,
      contentType: mimeTypes[extname(file)] ?? 'application/octet-stream',
      body: readFileSync(file),
    });
  });
  // Nothing else may be reached.
  await context.route((url) => !url.href.startsWith(kOrigin), (route) => route.abort());
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/**
 * One browser for the test file, handed to setBrowser once launched. After each test the current
 * page must have had no script error, and is closed.
 */
export function useBrowser(setBrowser: (browser: Browser) => void, currentPage: () => Page | undefined): void {
  let browser: Browser | undefined;
  beforeAll(async () => {
    browser = await launch();
    setBrowser(browser);
  });
  afterAll(async () => {
    await browser?.close();
  });
  afterEach(async () => {
    const page = currentPage();
    if (page) expect(pageScriptErrors(page)).toEqual([]);
    await page?.close();
  });
}

const scriptErrors = new WeakMap<Page, string[]>();

/** Uncaught errors of the page's scripts so far. */
export function pageScriptErrors(page: Page): string[] {
  return scriptErrors.get(page) ?? [];
}

/** Opens a page at path with a fresh fake host; setup runs on the new page before it loads (a fake clock). */
export async function openPage(
  browser: Browser,
  path = '/',
  options: FakeHostOptions = {},
  setup?: (page: Page) => Promise<void>,
): Promise<Page> {
  const page = await browser.context.newPage();
  await setup?.(page);
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(e.message));
  scriptErrors.set(page, errors);
  await page.addInitScript((o) => {
    (window as unknown as { __fakeHostOptions: unknown }).__fakeHostOptions = o;
  }, options);
  await page.addInitScript({ content: fakeHostBundle() });
  await page.goto(`${kOrigin}${path}`);
  return page;
}

export function artifactPath(name: string): string {
  mkdirSync(artifactsDir, { recursive: true });
  return join(artifactsDir, name);
}
