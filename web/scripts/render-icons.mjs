// Renders the button pictograms (icons/buttons/*.svg) into the PNGs the page serves from /buttons/.
// Uses Debian's Chromium through playwright-core, the same browser the page's tests drive.
//
//   node scripts/render-icons.mjs            (from web/; writes public/buttons/*.png)

import { mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { basename, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const kSize = 64;
const webDir = resolve(fileURLToPath(import.meta.url), '../..');
const sourceDir = join(webDir, 'icons/buttons');
const outDir = join(webDir, 'public/buttons');
const chromiumPath = process.env.TESSALY_CHROMIUM ?? '/usr/bin/chromium';

mkdirSync(outDir, { recursive: true });
const browser = await chromium.launch({
  executablePath: chromiumPath,
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking'],
});
try {
  const page = await browser.newPage({ viewport: { width: kSize, height: kSize }, deviceScaleFactor: 1 });
  const files = readdirSync(sourceDir).filter((f) => f.endsWith('.svg')).sort();
  for (const file of files) {
    const svg = readFileSync(join(sourceDir, file), 'utf8');
    await page.setContent(
      `<html><body style="margin:0;background:transparent">${svg.replace('<svg ', `<svg style="display:block" `)}</body></html>`,
    );
    const png = await page.screenshot({ omitBackground: true, clip: { x: 0, y: 0, width: kSize, height: kSize } });
    writeFileSync(join(outDir, `${basename(file, '.svg')}.png`), png);
  }
  console.log(`Rendered ${files.length} icons into ${outDir}`);
} finally {
  await browser.close();
}
