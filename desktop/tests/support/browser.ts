// Debian's Chromium driven by playwright-core; no browser is ever
// downloaded. Each launch gets a fresh profile folder that close() removes.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium, type BrowserContext, type BrowserContextOptions, type Page } from "playwright-core";

export const chromiumPath = process.env.PELNIK_CHROMIUM ?? "/usr/bin/chromium";

export interface RunningBrowser {
  context: BrowserContext;
  close(): Promise<void>;
}

/** `device` sets the page's size, user agent and input (a phone: hasTouch, isMobile). */
export async function launchBrowser(device: Pick<BrowserContextOptions, "viewport" | "userAgent" | "hasTouch" | "isMobile" | "deviceScaleFactor"> = {}): Promise<RunningBrowser> {
  const profile = mkdtempSync(join(tmpdir(), "pelnik-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    ...device,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** Collects the page's script errors and console errors; the list fills as they come. */
export function pageProblems(page: Page): string[] {
  const problems: string[] = [];
  page.on("console", (m) => {
    if (m.type() !== "error") return;
    // A blob probe answered 404 is the server saying "not uploaded yet"
    // (the sync engine asks before uploading); the browser logs it anyway.
    if (/status of 404/.test(m.text()) && /\/api\/v1\/blobs\/[0-9a-f]{64}$/.test(m.location().url)) return;
    problems.push(`console: ${m.text()} ${m.location().url}`);
  });
  page.on("pageerror", (e) => problems.push(`pageerror: ${e.message}`));
  return problems;
}
