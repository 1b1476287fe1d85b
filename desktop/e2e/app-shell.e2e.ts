// The browser build as the server serves it: /app/ loads, React renders
// the first page into #root, and the page logs no errors.
import { afterAll, beforeAll, expect, test } from "vitest";
import { launchBrowser, type RunningBrowser } from "../tests/support/browser";
import { startServer, type RunningServer } from "../tests/support/server";

let server: RunningServer;
let browser: RunningBrowser;

beforeAll(async () => {
  server = await startServer();
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await server?.stop();
});

test("GET /app/ renders the React root without console errors", async () => {
  const page = await browser.context.newPage();
  const problems: string[] = [];
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(`console: ${m.text()}`);
  });
  page.on("pageerror", (e) => problems.push(`pageerror: ${e.message}`));
  page.on("requestfailed", (r) => problems.push(`requestfailed: ${r.url()}`));
  page.on("response", (r) => {
    if (r.status() >= 400) problems.push(`HTTP ${r.status()}: ${r.url()}`);
  });

  const res = await page.goto(`${server.url}/app/`);
  expect(res?.status()).toBe(200);
  await page.locator("#root [data-app-root]").waitFor({ state: "attached" });

  expect(await page.title()).toBe("Larko Note");
  expect(await page.locator("html").getAttribute("lang")).toBe("zh-CN");
  expect(await page.locator("#root").innerText()).toContain("欢迎使用 Larko Note");
  // A client-side route gets the same entry page and renders too.
  await page.goto(`${server.url}/app/some/client/route`);
  await page.locator("#root [data-app-root]").waitFor({ state: "attached" });
  expect(problems).toEqual([]);
});
