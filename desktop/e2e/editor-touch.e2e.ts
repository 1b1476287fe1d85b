// The editor's context menu and finger input in Debian's Chromium: a long
// press on plain text keeps the platform's selection menu, one on a link gets
// the application's menu, a mouse click soon after a touch counts as touch,
// and the phone layout shows the menu as a sheet whose submenus open as
// further sheets.
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { launchBrowser, pageProblems, type RunningBrowser } from "../tests/support/browser";
import { startHarness, type HarnessServer } from "./support/harness";

let harness: HarnessServer;
let browser: RunningBrowser;
let page: Page;
let problems: string[];

beforeAll(async () => {
  harness = await startHarness();
  browser = await launchBrowser();
  page = await browser.context.newPage();
  problems = pageProblems(page);
  await page.goto(harness.url);
  await page.locator("body[data-ready]").waitFor({ state: "attached" });
}, 120_000);

afterAll(async () => {
  expect(problems).toEqual([]);
  await browser?.close();
  await harness?.close();
});

const DOC = "plain words here\n\nsee [the site](https://example.com/x) now\n";

/** A context-menu request as the platform sends it; answers whether the page took it over. */
function contextMenu(selector: string, pointerType: string) {
  return page.evaluate(
    ([sel, pt]) => {
      const el = document.querySelector(sel)!;
      const r = el.getBoundingClientRect();
      const ev = new PointerEvent("contextmenu", { bubbles: true, cancelable: true, pointerType: pt, clientX: r.left + 2, clientY: r.top + r.height / 2 });
      el.dispatchEvent(ev);
      return ev.defaultPrevented;
    },
    [selector, pointerType] as const,
  );
}

async function mountEditor(mobile: boolean) {
  await page.evaluate(() => window.__h.remove("t"));
  await page.evaluate(([d, m]) => window.__h.set("t", { doc: d, currentPath: "t.md", mobile: m }), [DOC, mobile] as const);
  await page.locator('[data-editor-id="t"] .cm-live-link').waitFor();
}

const PLAIN = '[data-editor-id="t"] .cm-line';
const LINK = '[data-editor-id="t"] .cm-live-link';

test("a finger on plain text keeps the platform's menu; on a link, or with a mouse, the application's menu opens", async () => {
  await mountEditor(false);
  expect(await contextMenu(PLAIN, "touch")).toBe(false);
  await page.waitForTimeout(100);
  expect(await page.locator(".ctx-menu").count()).toBe(0);

  expect(await contextMenu(LINK, "touch")).toBe(true);
  await page.locator(".ctx-menu").first().waitFor();
  expect(await page.locator(".ctx-menu .ctx-label").allTextContents()).toContain("复制链接地址");
  await page.keyboard.press("Escape");
  await page.locator(".ctx-menu").waitFor({ state: "detached" });

  expect(await contextMenu(PLAIN, "mouse")).toBe(true);
  await page.locator(".ctx-menu").first().waitFor();
  await page.keyboard.press("Escape");
  await page.locator(".ctx-menu").waitFor({ state: "detached" });

  // A mouse request within 2 s of a touch on the editor is taken as touch.
  await page.evaluate((sel) => {
    const el = document.querySelector(sel)!;
    el.dispatchEvent(new TouchEvent("touchstart", { bubbles: true, cancelable: true }));
  }, PLAIN);
  expect(await contextMenu(PLAIN, "mouse")).toBe(false);
  expect(await page.locator(".ctx-menu").count()).toBe(0);
});

test("on a phone the menu is a sheet, and a submenu entry opens its own sheet", async () => {
  await mountEditor(true);
  expect(await contextMenu(PLAIN, "mouse")).toBe(true);
  const sheet = page.locator(".m-sheet2");
  await sheet.waitFor();
  expect(await page.locator(".ctx-menu").count()).toBe(0);
  await sheet.locator(".m-sheet2-item", { hasText: "文本格式" }).click();
  await expect.poll(() => page.locator(".m-sheet2 .m-sheet2-title").textContent()).toBe("文本格式");
  expect(await page.locator(".m-sheet2 .m-sheet2-item").allTextContents()).toContain("加粗");
});
