// Once per browser-suite run: one Debian Chromium that every test file
// connects to (each launchBrowser() opens its own isolated context on it),
// instead of a browser started and torn down per file.
import { chromium } from "playwright-core";
import { chromiumArgs, chromiumPath } from "../../tests/support/browser";

export default async function setup(): Promise<() => Promise<void>> {
  const server = await chromium.launchServer({ executablePath: chromiumPath, headless: true, args: chromiumArgs, timeout: 120_000 });
  // Test workers start after this and inherit the environment.
  process.env.PELNIK_E2E_CHROMIUM_WS = server.wsEndpoint();
  // Lets the editor harness be built once per run (see harness.ts).
  process.env.PELNIK_E2E_RUN = `${process.pid}-${Date.now()}`;
  return async () => {
    delete process.env.PELNIK_E2E_CHROMIUM_WS;
    await server.close();
  };
}
