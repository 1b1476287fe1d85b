// The file tree draws only the rows in view: these helpers scroll it as a
// person would to see every row, or to reach one far down.
import type { Page } from "playwright-core";

/** Every row path of the tree, in order, collected by scrolling it from top to bottom. */
export async function treePaths(page: Page): Promise<string[]> {
  return page.evaluate(async () => {
    const box = document.querySelector(".file-tree") as HTMLElement;
    const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const seen = new Map<number, string>();
    const take = () => {
      for (const r of box.querySelectorAll(".ft-row")) seen.set(Number(r.getAttribute("data-row")), r.getAttribute("data-path") ?? "");
    };
    const keep = box.scrollTop;
    box.scrollTop = 0;
    await frame();
    for (;;) {
      take();
      if (box.scrollTop + box.clientHeight >= box.scrollHeight - 1) break;
      box.scrollTop += Math.max(28, box.clientHeight - 28);
      await frame();
    }
    box.scrollTop = keep;
    // The scroll event of that restore comes a frame later and closes any menu
    // open by then: let it pass before the caller goes on.
    await frame();
    return [...seen.entries()].sort((a, b) => a[0] - b[0]).map((e) => e[1]);
  });
}

/** Scrolls the tree down page by page until the row of `path` is drawn. */
export async function scrollToRow(page: Page, path: string): Promise<void> {
  const found = await page.evaluate(async (path) => {
    const drawn = () => document.querySelector(`.ft-row[data-path="${CSS.escape(path)}"]`);
    if (drawn()) return true;
    // The desktop's tree scrolls itself; the phone's drawer scrolls its body.
    const box = (document.querySelector(".file-tree") ?? document.querySelector(".m-drawer-body")) as HTMLElement | null;
    if (!box) return false;
    const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    box.scrollTop = 0;
    await frame();
    while (!drawn()) {
      if (box.scrollTop + box.clientHeight >= box.scrollHeight - 1) return false;
      box.scrollTop += Math.max(28, box.clientHeight - 28);
      await frame();
    }
    return true;
  }, path);
  if (!found) throw new Error("no row for " + path);
}

/**
 * Clicks the row of `path` as a person would: scrolls to it and clicks it,
 * and does both again while a listing that lands meanwhile redraws the tree
 * and takes the row away, until `timeoutMs` has passed.
 */
export async function clickRow(page: Page, path: string, timeoutMs = 90_000): Promise<void> {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      await scrollToRow(page, path);
      await page.locator(`.ft-row[data-path="${path.replace(/["\\]/g, "\\$&")}"]`).click({ timeout: 5_000 });
      return;
    } catch (e) {
      if (Date.now() > deadline) throw e;
      await page.waitForTimeout(250);
    }
  }
}
