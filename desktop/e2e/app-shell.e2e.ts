// The browser build as the server serves it: /app/ loads, React renders
// the first page into #root, and the page logs no errors.
import type { Request } from "playwright-core";
import { expect, test } from "vitest";
import { pageProblems } from "../tests/support/browser";
import { serverAndBrowser } from "./support/lifecycle";

const app = serverAndBrowser();

test("GET /app/ renders the React root without console errors", async () => {
  const page = await app.browser.context.newPage();
  const problems = pageProblems(page);
  // Leaving the page cancels what it was still loading, such as a worker's
  // script while the start's listing spins it up; only a load that failed
  // on its own counts. A worker's script comes from the page's own bytes (a
  // blob: address): one the first page started as it was being left is
  // cancelled with it too.
  const firstPage = new Set<Request>();
  let leaving = false;
  page.on("request", (r) => {
    if (!leaving) firstPage.add(r);
  });
  page.on("requestfailed", (r) => {
    if (leaving && (firstPage.has(r) || r.url().startsWith("blob:")) && r.failure()?.errorText === "net::ERR_ABORTED") return;
    problems.push(`requestfailed: ${r.url()} ${r.failure()?.errorText ?? ""}`);
  });
  page.on("response", (r) => {
    if (r.status() >= 400) problems.push(`HTTP ${r.status()}: ${r.url()}`);
  });

  const res = await page.goto(`${app.server.url}/app/`);
  expect(res?.status()).toBe(200);
  await page.locator("#root [data-app-root]").waitFor({ state: "attached" });

  expect(await page.title()).toBe("Larko Note");
  expect(await page.locator("html").getAttribute("lang")).toBe("zh-CN");
  expect(await page.locator("#root").innerText()).toContain("欢迎使用 Larko Note");
  expect(await page.locator('meta[name="theme-color"]').getAttribute("content")).toBe("#F7F5EF");
  expect(await page.locator('meta[name="viewport"]').getAttribute("content")).toBe(
    "width=device-width, initial-scale=1.0, viewport-fit=cover, interactive-widget=resizes-content",
  );
  // Both icons resolve under /app/ and are PNG files (the favicon 256 x 256).
  for (const rel of ["icon", "apple-touch-icon"]) {
    const href = await page.locator(`link[rel="${rel}"]`).getAttribute("href");
    const icon = await page.request.get(new URL(href!, page.url()).href);
    expect(icon.status(), rel).toBe(200);
    expect(icon.headers()["content-type"], rel).toBe("image/png");
    if (rel === "icon") {
      const png = await icon.body();
      expect([png.readUInt32BE(16), png.readUInt32BE(20)]).toEqual([256, 256]);
    }
  }
  expect(problems.join("\n")).toBe("");
  // A client-side route gets the same entry page and renders too.
  leaving = true;
  await page.goto(`${app.server.url}/app/some/client/route`);
  await page.locator("#root [data-app-root]").waitFor({ state: "attached" });
  expect(problems.join("\n")).toBe("");
});
