import { defineConfig } from 'vite';

export default defineConfig({
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Every file must stay a real file of the build output: the native side serves the icon
    // from the asset table, so it must never be inlined as a data URL.
    assetsInlineLimit: 0,
    // The pages run only in the platform web view; a sourcemap would only grow the program.
    sourcemap: false,
    modulePreload: false,
    target: 'es2020',
  },
});
