// Builds the editor test page once per suite run and serves it on a free
// loopback port with Vite's preview server.
import { closeSync, existsSync, openSync, rmSync, writeFileSync } from "node:fs";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";
import { build, preview, type PreviewServer } from "vite";
import { freePort } from "../../tests/support/server";

const configFile = fileURLToPath(new URL("../harness/vite.config.ts", import.meta.url));
const distDir = fileURLToPath(new URL("../harness/dist/", import.meta.url));
let built: Promise<unknown> | null = null;

// Within one run of the browser suite ($PELNIK_E2E_RUN, set by its global
// setup) the page is built by the first file that needs it and the others
// reuse the output. A lock file says who builds, should two files run side by
// side: the rest wait for the stamp (the hook's timeout bounds the wait).
async function buildOnce(): Promise<void> {
  const run = process.env.PELNIK_E2E_RUN;
  if (!run) {
    await build({ configFile, mode: "production" });
    return;
  }
  const stamp = `${distDir}.built-${run}`;
  const lock = fileURLToPath(new URL(`../harness/.building-${run}`, import.meta.url));
  for (;;) {
    if (existsSync(stamp)) return;
    try {
      closeSync(openSync(lock, "wx"));
    } catch {
      await sleep(250);
      continue;
    }
    try {
      if (!existsSync(stamp)) {
        await build({ configFile, mode: "production" });
        writeFileSync(stamp, "");
      }
    } finally {
      rmSync(lock, { force: true });
    }
  }
}

export interface HarnessServer {
  /** URL of the editor page. */
  url: string;
  close(): Promise<void>;
}

export async function startHarness(): Promise<HarnessServer> {
  built ??= buildOnce();
  await built;
  const port = await freePort();
  const server: PreviewServer = await preview({
    configFile,
    preview: { host: "127.0.0.1", port, strictPort: true, open: false },
  });
  return {
    url: `http://127.0.0.1:${port}/editor.html`,
    close: () => server.close(),
  };
}
