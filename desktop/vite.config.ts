/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import { readdirSync, readFileSync } from "node:fs";
import { availableParallelism } from "node:os";
import { join, relative } from "node:path";
import { fileURLToPath } from "node:url";

// Files that measure how work grows with its input time it in the process's
// CPU time, which in a worker thread also counts every other file running in
// the same process: they run in their own processes instead.
function filesMeasuringGrowth(): string[] {
  const root = fileURLToPath(new URL(".", import.meta.url));
  const found: string[] = [];
  const walk = (dir: string) => {
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      const p = join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (/\.test\.tsx?$/.test(e.name) && readFileSync(p, "utf8").includes("support/growth")) found.push(relative(root, p));
    }
  };
  walk(join(root, "tests"));
  return found;
}
const growthFiles = filesMeasuringGrowth();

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
    // Tab messages stay within the test file's worker.
    setupFiles: ["tests/support/local-broadcast.ts"],
    // Each file still gets a fresh module graph and environment, but in a
    // worker thread rather than a new process: on two cores the forks'
    // process start and module loading per file took much of the suite.
    pool: "threads",
    // At least three files at once. The default (one worker per core but one)
    // is a single worker on two cores, and then every file that waits on a
    // server process or a timer leaves the cores to whatever else runs there.
    maxWorkers: Math.max(3, availableParallelism() - 1),
    projects: [
      { extends: true, test: { name: "unit", include: ["tests/**/*.test.{ts,tsx}", "src/**/*.test.{ts,tsx}"], exclude: growthFiles } },
      { extends: true, test: { name: "growth", include: growthFiles, pool: "forks" } },
    ],
    // Generous: CI may run on two loaded cores; a hung test still ends.
    testTimeout: 120_000,
    hookTimeout: 180_000,
    // expect.poll waits on a condition: a loaded machine only makes it wait longer.
    expect: { poll: { timeout: 30_000 } },
  },
});
