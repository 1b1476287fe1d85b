import { defineConfig } from "vitest/config";

// End-to-end runs: the real pelnik-server (with this build embedded) and
// Debian's Chromium driven by playwright-core. One file at a time, since each
// starts its own server and browser.
export default defineConfig({
  test: {
    environment: "node",
    include: ["e2e/**/*.e2e.ts"],
    testTimeout: 180_000,
    hookTimeout: 180_000,
    // expect.poll waits on a condition: a loaded machine only makes it wait longer.
    expect: { poll: { timeout: 30_000 } },
    fileParallelism: false,
  },
});
