/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The browser build is served by pelnik-server under /app/ and is also the
// page the desktop window hosts, so every asset URL is rooted there.
export default defineConfig({
  base: "/app/",
  plugins: [react()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    sourcemap: false,
  },
  test: {
    // Logic tests run in Node; DOM tests opt in with
    // `// @vitest-environment jsdom` at the top of the file.
    environment: "node",
    include: ["tests/**/*.test.{ts,tsx}", "src/**/*.test.{ts,tsx}"],
    // Each file still gets a fresh module graph and environment, but in a
    // worker thread rather than a new process: on two cores the forks'
    // process start and module loading per file took much of the suite.
    pool: "threads",
    // Generous: CI may run on two loaded cores; a hung test still ends.
    testTimeout: 120_000,
    hookTimeout: 180_000,
    // expect.poll waits on a condition: a loaded machine only makes it wait longer.
    expect: { poll: { timeout: 30_000 } },
  },
});
