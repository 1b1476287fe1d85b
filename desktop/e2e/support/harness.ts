// Builds the editor test page once per process and serves it on a free
// loopback port with Vite's preview server.
import { fileURLToPath } from "node:url";
import { build, preview, type PreviewServer } from "vite";
import { freePort } from "../../tests/support/server";

const configFile = fileURLToPath(new URL("../harness/vite.config.ts", import.meta.url));
let built: Promise<unknown> | null = null;

export interface HarnessServer {
  /** URL of the editor page. */
  url: string;
  close(): Promise<void>;
}

export async function startHarness(): Promise<HarnessServer> {
  built ??= build({ configFile, mode: "production" });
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
