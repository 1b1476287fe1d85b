// Debian's Chromium driven by playwright-core; no browser is ever
// downloaded. Every launchBrowser() gives a fresh context, isolated from the rest.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium, type BrowserContext, type BrowserContextOptions, type Page } from "playwright-core";

export const chromiumPath = process.env.PELNIK_CHROMIUM ?? "/usr/bin/chromium";

export interface RunningBrowser {
  context: BrowserContext;
  close(): Promise<void>;
  /**
   * Quits the browser and starts it again on the same profile (its private
   * storage and local storage kept), as a user closing and reopening it;
   * `context` is the new one. Only a browser launched here, not a shared one.
   */
  restart?(): Promise<void>;
}

/** Flags for Debian's Chromium in tests: headless, no GPU, no background traffic. */
export const chromiumArgs = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  // A second host name for loopback, where a test needs an origin that is
  // not a secure context (a LAN address over plain HTTP).
  "--host-resolver-rules=MAP notes.lan.test 127.0.0.1",
];

type Device = Pick<BrowserContextOptions, "viewport" | "userAgent" | "hasTouch" | "isMobile" | "deviceScaleFactor">;

/**
 * A fresh, isolated browser context. When the browser suite's global setup
 * started one Chromium for the whole run ($PELNIK_E2E_CHROMIUM_WS), the
 * context opens on it (its own storage, cookies and permissions, nothing
 * shared with other contexts); otherwise a Chromium is launched with a fresh
 * profile folder that close() removes.
 * `device` sets the page's size, user agent and input (a phone: hasTouch, isMobile).
 */
// Waits on the page (a locator's waitFor, a click on an element still to
// come) fail after this: generous, since a busy machine only makes them wait.
const ACTION_TIMEOUT_MS = 90_000;

export async function launchBrowser(device: Device = {}): Promise<RunningBrowser> {
  const shared = process.env.PELNIK_E2E_CHROMIUM_WS;
  if (shared) {
    const browser = await chromium.connect(shared, { timeout: 120_000 });
    const context = await browser.newContext({ ...device });
    context.setDefaultTimeout(ACTION_TIMEOUT_MS);
    return {
      context,
      close: async () => {
        await context.close();
        await browser.close(); // only the connection: the shared Chromium stays
      },
    };
  }
  const profile = mkdtempSync(join(tmpdir(), "pelnik-chromium-"));
  const launch = async () => {
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: chromiumPath,
      headless: true,
      ...device,
      args: chromiumArgs,
    });
    context.setDefaultTimeout(ACTION_TIMEOUT_MS);
    return context;
  };
  const running: RunningBrowser = {
    context: await launch(),
    close: async () => {
      await running.context.close();
      rmSync(profile, { recursive: true, force: true });
    },
    restart: async () => {
      await running.context.close();
      running.context = await launch();
    },
  };
  return running;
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
