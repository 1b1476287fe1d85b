import { defineConfig } from "vitest/config";

// End-to-end runs: the real pelnik-server (with this build embedded) and
// Debian's Chromium driven by playwright-core. One Chromium for the run (the
// global setup); one file at a time: two side by side were quicker, but on
// two busy cores each file's pages then waited past their deadlines.
export default defineConfig({
  test: {
    environment: "node",
    include: ["e2e/**/*.e2e.ts"],
    globalSetup: ["e2e/support/global-setup.ts"],
    // Hang guards: a test's own waits are on conditions, each with a deadline
    // generous enough for two busy cores.
    testTimeout: 300_000,
    hookTimeout: 300_000,
    // expect.poll waits on a condition: a loaded machine only makes it wait longer.
    expect: { poll: { timeout: 90_000 } },
    fileParallelism: false,
    // The files of a worker share its loaded modules (Vite, playwright-core,
    // the support code) instead of importing them afresh per file; each file
    // still starts its own server and browser contexts and stops them after.
    isolate: false,
  },
});
