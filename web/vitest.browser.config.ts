import { defineConfig } from 'vitest/config';

// The built pages driven in Debian's Chromium; one browser at a time on this small machine.
export default defineConfig({
  test: {
    include: ['tests/browser/**/*.test.ts'],
    environment: 'node',
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
