// A big vault on a phone-sized screen: the drawer draws a screenful of rows,
// a finger scrolls to a far note and opens it, folding a folder shortens the
// list, and the drawer's search finds a far note's word once its index is
// built (saying it is building meanwhile, never "no match").
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { launchBrowser, pageProblems, type RunningBrowser } from "../tests/support/browser";
import { startServer, type RunningServer } from "../tests/support/server";
import { seedBuiltinVault } from "./support/seed";

const PHONE_UA =
  "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0.0.0 Mobile Safari/537.36";
const N = 2000;
const FOLDERS = 4;

let server: RunningServer;
let phone: RunningBrowser;

beforeAll(async () => {
  server = await startServer();
  phone = await launchBrowser({ viewport: { width: 390, height: 844 }, userAgent: PHONE_UA, hasTouch: true, isMobile: true });
});

afterAll(async () => {
  await phone?.close();
  await server?.stop();
});

const name = (i: number) => `d${i % FOLDERS}/n${String(i).padStart(4, "0")}.md`;
const drawnRows = (page: Page) => page.locator(".m-drawer .m-tree [role=treeitem]").count();

test("phone: a big vault's drawer draws a screenful, scrolls to a far note and opens it; search finds a far word", async () => {
  const page = await phone.context.newPage();
  const problems = pageProblems(page);
  await page.goto(`${server.url}/app/`);
  const notes: Record<string, string> = {};
  for (let i = 0; i < N; i++) notes[name(i)] = `# n${i}\n\nword${i}qz in note ${i}\n` + "filler text of a note\n".repeat(30);
  await seedBuiltinVault(page, notes, name(0));
  await page.locator(".m-shell").waitFor();

  await page.getByRole("button", { name: "打开文件列表" }).tap();
  await page.locator(".m-drawer.open").waitFor();
  await expect.poll(() => page.locator(".m-count").innerText(), { timeout: 60_000 }).toBe(`${N} 个文件，${FOLDERS} 个文件夹`);
  const drawn = await drawnRows(page);
  expect(drawn).toBeGreaterThan(10);
  expect(drawn).toBeLessThan(100);

  // The last note of the last folder: scroll the drawer's body to the end, as a finger would.
  const far = name(N - 1);
  const body = page.locator(".m-drawer-body");
  await expect
    .poll(
      async () => {
        await body.evaluate((el) => {
          el.scrollTop = el.scrollHeight;
        });
        return page.locator(`.m-drawer .ft-row[data-path="${far}"]`).count();
      },
      { timeout: 90_000 },
    )
    .toBe(1);
  expect(await drawnRows(page)).toBeLessThan(100);
  await page.locator(`.m-drawer .ft-row[data-path="${far}"]`).tap();
  await page.locator(".m-drawer.open").waitFor({ state: "detached" });
  await expect.poll(() => page.locator(".cm-content").innerText(), { timeout: 90_000 }).toContain(`word${N - 1}qz`);

  // Folding the first folder takes its notes out of the list: its neighbour folder follows it.
  await page.getByRole("button", { name: "打开文件列表" }).tap();
  await page.locator(".m-drawer.open").waitFor();
  await body.evaluate((el) => {
    el.scrollTop = 0;
  });
  await page.locator('.m-drawer .ft-row[data-path="d0"]').tap();
  await expect.poll(() => page.locator('.m-drawer .ft-row[data-path="d1"]').getAttribute("data-row"), { timeout: 90_000 }).toBe("1");
  expect(await drawnRows(page)).toBeLessThan(100);

  // Search for a word of a far note: the drawer says it is building while it is, then lists the note.
  await page.evaluate(() => {
    const w = window as unknown as { __shown: string[] };
    w.__shown = [];
    const body = document.querySelector(".m-drawer-body")!;
    new MutationObserver(() => {
      const t = (body.querySelector(".m-drawer-empty") as HTMLElement | null)?.innerText;
      if (t && w.__shown[w.__shown.length - 1] !== t) w.__shown.push(t);
    }).observe(body, { childList: true, subtree: true, characterData: true });
  });
  await page.getByLabel("搜索笔记").fill(`word${N - 7}qz`);
  await page.locator(".m-hit .m-hit-title", { hasText: `n${N - 7}` }).waitFor({ timeout: 60_000 });
  const shown = await page.evaluate(() => (window as unknown as { __shown: string[] }).__shown);
  expect(shown.filter((t) => t !== "正在建立索引…")).toEqual([]);
  await page.locator(".m-hit").first().tap();
  await expect.poll(() => page.locator(".cm-content").innerText(), { timeout: 90_000 }).toContain(`word${N - 7}qz`);
  expect(problems).toEqual([]);
  await page.close();
});
