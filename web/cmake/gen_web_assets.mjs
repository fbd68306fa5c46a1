// Writes the C++ table of the built page: every file under the page build's output folder (web/dist of
// the build directory) as a byte array with its path (relative, '/'-separated) and MIME type, sorted by
// path so lookups can bisect.
//   node gen_web_assets.mjs <dist folder> <output .cpp>

import { mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { dirname, extname, join, relative, sep } from 'node:path';

const [distDir, outFile] = process.argv.slice(2);
if (!distDir || !outFile) {
  console.error('usage: gen_web_assets.mjs <dist folder> <output .cpp>');
  process.exit(2);
}

const mimeTypes = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.mjs': 'text/javascript',
  '.css': 'text/css',
  '.json': 'application/json',
  '.map': 'application/json',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.jpeg': 'image/jpeg',
  '.gif': 'image/gif',
  '.svg': 'image/svg+xml',
  '.ico': 'image/x-icon',
  '.webp': 'image/webp',
  '.woff': 'font/woff',
  '.woff2': 'font/woff2',
  '.ttf': 'font/ttf',
  '.txt': 'text/plain',
  '.wasm': 'application/wasm',
};

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const full = join(dir, name);
    return statSync(full).isDirectory() ? walk(full) : [full];
  });
}

let files;
try {
  files = walk(distDir);
} catch (e) {
  console.error(`gen_web_assets: cannot read ${distDir}: ${e.message}`);
  process.exit(1);
}
const assets = files
  .map((full) => ({ path: relative(distDir, full).split(sep).join('/'), full }))
  .sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
if (!assets.some((a) => a.path === 'index.html')) {
  console.error(`gen_web_assets: ${distDir} has no index.html; the page build did not finish`);
  process.exit(1);
}

/** A C++ string literal for a path: printable ASCII only, escaped. */
function cppString(s) {
  if (!/^[\x20-\x7e]*$/.test(s)) throw new Error(`unsupported character in asset path ${JSON.stringify(s)}`);
  return `"${s.replace(/\\/g, '\\\\').replace(/"/g, '\\"')}"`;
}

const out = [];
out.push('// Generated from the built page by gen_web_assets.mjs; do not edit.');
out.push('#include "web_assets/web_assets.hpp"');
out.push('');
out.push('#include <array>');
out.push('');
out.push('namespace tessaly::web_assets {');
out.push('namespace {');
out.push('');
assets.forEach((a, i) => {
  const bytes = readFileSync(a.full);
  if (bytes.length === 0) return;
  out.push(`// ${a.path}`);
  out.push(`constexpr std::uint8_t kBytes${i}[${bytes.length}] = {`);
  const per = 40;
  for (let o = 0; o < bytes.length; o += per) {
    out.push(Array.from(bytes.subarray(o, o + per)).join(',') + ',');
  }
  out.push('};');
  out.push('');
});
out.push(`constexpr std::array<Asset, ${assets.length}> kAssets{{`);
assets.forEach((a, i) => {
  const size = statSync(a.full).size;
  const mime = mimeTypes[extname(a.path).toLowerCase()] ?? 'application/octet-stream';
  const span = size === 0 ? 'std::span<const std::uint8_t>{}' : `std::span<const std::uint8_t>{kBytes${i}}`;
  out.push(`    Asset{${cppString(a.path)}, ${span}, ${cppString(mime)}},`);
});
out.push('}};');
out.push('');
out.push('}  // namespace');
out.push('');
out.push('std::span<const Asset> all_assets() { return kAssets; }');
out.push('');
out.push('}  // namespace tessaly::web_assets');
out.push('');

mkdirSync(dirname(outFile), { recursive: true });
writeFileSync(outFile, out.join('\n'));
