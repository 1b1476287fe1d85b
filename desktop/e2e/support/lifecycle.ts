// What a test file starts before its tests and stops after them: the real
// server with one browser, or the editor harness with one browser (and, for
// files that share one, a page on it). Call at the top of the file; the fields are set once the hooks ran.
import { afterAll, beforeAll, expect } from "vitest";
import type { Page } from "playwright-core";
import { launchBrowser, pageProblems, type RunningBrowser } from "../../tests/support/browser";
import { startServer, type RunningServer, type StartOptions } from "../../tests/support/server";
import { startHarness, type HarnessServer } from "./harness";

export interface ServerAndBrowser {
  readonly server: RunningServer;
  readonly browser: RunningBrowser;
}

/** The real server (with `opts`) and one browser for the file's tests. */
export function serverAndBrowser(opts: StartOptions = {}): ServerAndBrowser {
  const live = {} as { server: RunningServer; browser: RunningBrowser };
  beforeAll(async () => {
    live.server = await startServer(opts);
    live.browser = await launchBrowser();
  });
  afterAll(async () => {
    await live.browser?.close();
    await live.server?.stop();
  });
  return live;
}

export interface HarnessAndBrowser {
  readonly harness: HarnessServer;
  readonly browser: RunningBrowser;
}

/** The editor harness and one browser, for files that open their own pages. */
export function harnessAndBrowser(): HarnessAndBrowser {
  const live = {} as { harness: HarnessServer; browser: RunningBrowser };
  beforeAll(async () => {
    live.harness = await startHarness();
    live.browser = await launchBrowser();
  }, 120_000);
  afterAll(async () => {
    await live.browser?.close();
    await live.harness?.close();
  });
  return live;
}

export interface HarnessPage {
  readonly harness: HarnessServer;
  readonly browser: RunningBrowser;
  /** The harness page, loaded and ready. */
  readonly page: Page;
  /** What the page logged as errors; the file fails when any is left after its tests. */
  readonly problems: string[];
}

/** The editor harness with one browser and its page; `permissions` are granted to the harness origin first. */
export function harnessPage(opts: { permissions?: string[] } = {}): HarnessPage {
  const live = {} as { harness: HarnessServer; browser: RunningBrowser; page: Page; problems: string[] };
  beforeAll(async () => {
    live.harness = await startHarness();
    live.browser = await launchBrowser();
    if (opts.permissions) await live.browser.context.grantPermissions(opts.permissions, { origin: new URL(live.harness.url).origin });
    live.page = await live.browser.context.newPage();
    live.problems = pageProblems(live.page);
    await live.page.goto(live.harness.url);
    await live.page.locator("body[data-ready]").waitFor({ state: "attached" });
  }, 120_000);
  afterAll(async () => {
    expect(live.problems).toEqual([]);
    await live.browser?.close();
    await live.harness?.close();
  });
  return live;
}
