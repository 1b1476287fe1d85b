import { defineConfig } from "vitest/config";

// End-to-end runs: the real pelnik-server (with this build embedded) and
// Debian's Chromium driven by playwright-core. One file at a time, since each
// starts its own server and browser.
export default defineConfig({
  test: {
    environment: "node",
    include: ["e2e/**/*.e2e.ts"],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
