import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';
import { readFileSync } from 'node:fs';

const { version } = JSON.parse(readFileSync(new URL('./package.json', import.meta.url), 'utf8')) as { version: string };

// The page runs in WebKitGTK 2.50 on the host and in Chromium under test; both take this target.
export default defineConfig({
  plugins: [vue()],
  base: '/',
  define: { __APP_VERSION__: JSON.stringify(version) },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: ['es2020', 'safari15'],
    // Everything is served from the executable's asset table, so inlining small files saves nothing.
    assetsInlineLimit: 0,
    reportCompressedSize: false,
  },
});
