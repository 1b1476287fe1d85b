// Builds the editor test page once per suite run and serves it on a free
// loopback port with Vite's preview server.
import { existsSync, writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { build, preview, type PreviewServer } from "vite";
import { freePort } from "../../tests/support/server";

const configFile = fileURLToPath(new URL("../harness/vite.config.ts", import.meta.url));
const distDir = fileURLToPath(new URL("../harness/dist/", import.meta.url));
let built: Promise<unknown> | null = null;

// Within one run of the browser suite ($PELNIK_E2E_RUN, set by its global
// setup) the page is built by the first file that needs it; the files run
// one after another, so the others find its stamp and reuse the output.
async function buildOnce(): Promise<void> {
  const run = process.env.PELNIK_E2E_RUN;
  const stamp = `${distDir}.built-${run}`;
  if (run && existsSync(stamp)) return;
  await build({ configFile, mode: "production" });
  if (run) writeFileSync(stamp, "");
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
