// The phone layout as a finger drives it: the drawer opened by its button and
// by a swipe from the left edge, a long press on a note and on a folder for
// their sheets, formatting from the strip while the editor keeps the focus,
// one back closing every overlay; and, on a desktop, the layout following the
// window's width live without losing the open note or what was typed.
import { afterAll, beforeAll, expect, test } from "vitest";
import type { CDPSession, Page } from "playwright-core";
import { launchBrowser, pageProblems, type RunningBrowser } from "../tests/support/browser";
import { startServer, type RunningServer } from "../tests/support/server";
import { seedBuiltinVault } from "./support/seed";

const PHONE_UA =
  "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0.0.0 Mobile Safari/537.36";

let server: RunningServer;
let phone: RunningBrowser;
let desk: RunningBrowser;

const NOTES: Record<string, string> = {
  "Projects/plan.md": "# Plan\n\n## Goals\n\nShip the phone layout.\n\n## Steps\n\nSee [[ideas]].\n",
  "ideas.md": "# Ideas\n\nword\n",
  "manual.pdf": "%PDF-1.4\n%%EOF\n",
};

beforeAll(async () => {
  server = await startServer();
  phone = await launchBrowser({ viewport: { width: 390, height: 844 }, userAgent: PHONE_UA, hasTouch: true, isMobile: true });
  desk = await launchBrowser({ viewport: { width: 1200, height: 800 } });
});

afterAll(async () => {
  await phone?.close();
  await desk?.close();
  await server?.stop();
});

const row = (page: Page, path: string) => page.locator(`.m-drawer .ft-row[data-path="${path}"]`);
const drawer = (page: Page) => page.locator(".m-drawer.open");
/** The drawer open and done sliding in, so that touches land where its rows are. */
async function drawerIn(page: Page) {
  await drawer(page).waitFor();
  await expect.poll(() => page.locator(".m-drawer").evaluate((el) => Math.round(el.getBoundingClientRect().left)), { timeout: 90_000 }).toBe(0);
}
const sheet = (page: Page) => page.locator(".m-sheet2[role=dialog]");
const hash = (page: Page) => page.evaluate(() => location.hash);

/** A one-finger touch through the browser's input pipeline: start, moves, end. */
async function touchPath(cdp: CDPSession, points: { x: number; y: number }[]) {
  const [first, ...rest] = points;
  await cdp.send("Input.dispatchTouchEvent", { type: "touchStart", touchPoints: [first] });
  for (const p of rest) await cdp.send("Input.dispatchTouchEvent", { type: "touchMove", touchPoints: [p] });
  await cdp.send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
}

async function center(page: Page, selector: string) {
  const box = await page.locator(selector).first().boundingBox();
  if (!box) throw new Error("not shown: " + selector);
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

/** A finger held on a row until its sheet shows, as a person holds it: a busy page may take longer than the press's half second. */
async function longPress(page: Page, cdp: CDPSession, path: string) {
  const at = await center(page, `.m-drawer .ft-row[data-path="${path}"]`);
  await cdp.send("Input.dispatchTouchEvent", { type: "touchStart", touchPoints: [at] });
  await sheet(page).waitFor();
  await cdp.send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
}

test("phone: drawer by button and by swipe, long-press sheets, one back closes everything", async () => {
  const page = await phone.context.newPage();
  const problems = pageProblems(page);
  const cdp = await phone.context.newCDPSession(page);
  await page.goto(`${server.url}/app/`);
  await seedBuiltinVault(page, NOTES, "ideas.md");
  await page.locator(".m-shell").waitFor();
  expect(await page.locator(".ribbon").count()).toBe(0);
  expect(await page.locator(".m-empty").innerText()).toContain("左上角打开文件列表，或新建一篇");

  // The button opens the drawer; the count line counts files and folders.
  await page.getByRole("button", { name: "打开文件列表" }).tap();
  await drawer(page).waitFor();
  expect(await page.locator(".m-count").innerText()).toBe("3 个文件，1 个文件夹");
  expect(await hash(page)).toBe("#drawer");
  // The mask closes it and the fragment goes back to the plain location.
  await page.mouse.click(380, 400);
  await drawer(page).waitFor({ state: "detached" });
  expect(await hash(page)).toBe("");

  // A swipe from the left edge opens it; one that starts 60 px in does not.
  const main = await page.locator(".m-main").boundingBox();
  const y = main!.y + 300;
  await touchPath(cdp, [{ x: 60, y }, { x: 120, y: y + 2 }, { x: 200, y: y + 4 }]);
  await page.waitForTimeout(200);
  expect(await drawer(page).count()).toBe(0);
  // The browser takes no edge swipe as a back navigation (it would close the drawer just opened).
  expect(await page.evaluate(() => getComputedStyle(document.documentElement).overscrollBehaviorX)).toBe("none");
  await touchPath(cdp, [{ x: 8, y }, { x: 60, y: y + 2 }, { x: 150, y: y + 4 }]);
  await drawerIn(page);
  expect(await hash(page)).toBe("#drawer");

  // A long press on a note opens its sheet; the lifting finger opens nothing.
  await longPress(page, cdp, "ideas.md");
  await sheet(page).waitFor();
  expect(await page.locator(".m-sheet2-title").innerText()).toBe("ideas.md");
  expect(await page.locator(".m-sheet2-item .m-sheet2-label").allInnerTexts()).toEqual(["打开", "重命名", "置顶", "移动到…", "删除"]);
  expect(await page.locator(".cm-content").count()).toBe(0);
  expect(await hash(page)).toBe("#sheet");

  // Back once: the sheet and the drawer close together.
  await page.evaluate(() => history.back());
  await sheet(page).waitFor({ state: "detached" });
  await drawer(page).waitFor({ state: "detached" });
  await expect.poll(() => hash(page)).toBe("");

  // A folder's sheet has no delete; a PDF's has the file entries.
  await page.getByRole("button", { name: "打开文件列表" }).tap();
  await drawerIn(page);
  await longPress(page, cdp, "Projects");
  await sheet(page).waitFor();
  expect(await page.locator(".m-sheet2-item .m-sheet2-label").allInnerTexts()).toEqual(["在此新建笔记", "在此新建子文件夹", "重命名", "置顶", "把这个文件夹移动到…"]);
  await page.locator(".m-sheet2-item", { hasText: "置顶" }).tap();
  await sheet(page).waitFor({ state: "detached" });
  await row(page, "Projects").locator(".ft-pin").waitFor();
  await longPress(page, cdp, "manual.pdf");
  await sheet(page).waitFor();
  expect(await page.locator(".m-sheet2-item .m-sheet2-label").allInnerTexts()).toEqual(["打开", "置顶", "移动到…", "删除"]);
  await page.evaluate(() => history.back());
  await drawer(page).waitFor({ state: "detached" });

  // A fragment typed by hand opens nothing and breaks nothing.
  await page.evaluate(() => (location.hash = "#sheet"));
  await page.waitForTimeout(200);
  expect(await sheet(page).count()).toBe(0);
  await page.getByRole("button", { name: "打开文件列表" }).tap();
  await drawerIn(page);

  // A tap on a note opens it and closes the drawer; the title shows folder and name.
  await row(page, "Projects/plan.md").tap();
  await drawer(page).waitFor({ state: "detached" });
  await page.locator(".cm-content", { hasText: "Ship the phone layout." }).waitFor();
  expect(await page.locator(".m-title-text").innerText()).toBe("Projects/plan");
  // Its backlinks would be listed under the text; the outline sheet lists its headings.
  await page.getByRole("button", { name: "大纲" }).tap();
  await sheet(page).waitFor();
  expect(await page.locator(".m-outline-item").allInnerTexts()).toEqual(["Plan", "Goals", "Steps"]);
  await page.locator(".m-outline-item", { hasText: "Steps" }).tap();
  await sheet(page).waitFor({ state: "detached" });

  // The note that is linked lists its backlink under the text.
  await page.getByRole("button", { name: "打开文件列表" }).tap();
  await drawerIn(page);
  await row(page, "ideas.md").tap();
  await page.locator(".m-backlinks-head", { hasText: "1 条反向链接" }).waitFor();
  await page.locator(".m-backlink", { hasText: "Projects/plan.md" }).tap();
  await page.locator(".m-title-text", { hasText: "Projects/plan" }).waitFor();

  // The search button opens the drawer with the focus in its field; a hit opens its note.
  await page.getByRole("button", { name: "搜索", exact: true }).tap();
  await drawerIn(page);
  await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("搜索笔记");
  await page.keyboard.insertText("phone");
  expect(await page.locator(".m-hits-count").innerText()).toBe("1 篇匹配");
  await page.locator(".m-hit", { hasText: "Ship the phone layout." }).tap();
  await drawer(page).waitFor({ state: "detached" });
  await page.locator(".m-title-text", { hasText: "Projects/plan" }).waitFor();

  // The note menu, and the assistant's menu it leads to.
  const labels = () => page.locator(".m-sheet2-item .m-sheet2-label").evaluateAll((els) => els.map((e) => e.firstChild?.textContent ?? ""));
  await page.getByRole("button", { name: "更多" }).tap();
  await sheet(page).waitFor();
  expect(await labels()).toEqual(["大纲", "文件历史", "今日日记", "AI 助手", "重命名", "移动到…", "删除", "设置"]);
  await page.locator(".m-sheet2-item", { hasText: "AI 助手" }).tap();
  await page.locator(".m-sheet2-title", { hasText: "AI 助手" }).waitFor();
  expect((await labels()).at(-1)).toBe("整理排版");
  // Actions that replace text say that they need a selection.
  expect(await page.locator(".m-sheet2-sub", { hasText: "要先选中一段文字" }).count()).toBeGreaterThan(0);
  await page.waitForTimeout(400);
  await page.locator(".m-sheet-mask").click({ position: { x: 20, y: 20 } });
  await sheet(page).waitFor({ state: "detached" });

  // Signed out, the app menu offers the login; its trash entry opens the trash sheet.
  await page.getByRole("button", { name: "打开文件列表" }).tap();
  await drawerIn(page);
  await page.locator(".m-drawer").getByRole("button", { name: "设置" }).tap();
  await page.locator(".m-sheet2-title", { hasText: "应用与账号" }).waitFor();
  expect(await labels()).toEqual(["登录后可同步", "深色主题", "设置", "回收站", "检查更新", "登录同步"]);
  await page.locator(".m-sheet2-item", { hasText: "回收站" }).tap();
  await page.locator(".m-sheet2-title", { hasText: "回收站" }).waitFor();
  expect(await hash(page)).toBe("#trash");
  await page.evaluate(() => history.back());
  await sheet(page).waitFor({ state: "detached" });
  await drawer(page).waitFor({ state: "detached" });

  // Renaming from a long press: the rename sheet holds the name without ".md".
  await page.getByRole("button", { name: "打开文件列表" }).tap();
  await drawerIn(page);
  // The search text stays until cleared; clearing brings the tree back.
  expect(await page.getByRole("searchbox", { name: "搜索笔记" }).inputValue()).toBe("phone");
  await page.getByRole("button", { name: "清空" }).tap();
  await longPress(page, cdp, "ideas.md");
  await page.locator(".m-sheet2-item", { hasText: "重命名" }).tap();
  const input = page.getByRole("textbox", { name: "新名字" });
  expect(await input.inputValue()).toBe("ideas");
  await input.fill("  Sparks ");
  await input.press("Enter");
  await page.locator(".toast", { hasText: "已重命名" }).first().waitFor();
  await row(page, "Sparks.md").waitFor({ state: "attached" });

  expect(problems).toEqual([]);
  await page.close();
});

test("phone: the format strip formats while the editor keeps the focus; a picture opens over the note", async () => {
  const page = await phone.context.newPage();
  const problems = pageProblems(page);
  await page.goto(`${server.url}/app/`);
  const svg = '<svg xmlns="http://www.w3.org/2000/svg" width="20" height="10"><rect width="20" height="10" fill="red"/></svg>';
  await seedBuiltinVault(page, { "ideas.md": NOTES["ideas.md"], "pic.svg": svg }, "ideas.md");
  await page.locator(".m-shell").waitFor();
  await page.getByRole("button", { name: "打开文件列表" }).tap();
  await drawerIn(page);
  await row(page, "ideas.md").tap();
  await page.locator(".cm-content", { hasText: "word" }).waitFor();
  const strip = page.getByRole("toolbar", { name: "格式" });
  expect(await strip.count()).toBe(0);

  // Focus in the text shows the strip.
  await page.locator(".cm-line", { hasText: "word" }).tap();
  await strip.waitFor();
  await page.keyboard.press("End");
  for (let i = 0; i < 4; i++) await page.keyboard.press("Shift+ArrowLeft");
  await strip.getByRole("button", { name: "复制" }).waitFor();
  await strip.getByRole("button", { name: "加粗" }).tap();
  await page.locator(".cm-content", { hasText: "**word**" }).waitFor();
  expect(await page.evaluate(() => !!document.activeElement?.closest(".cm-content"))).toBe(true);
  await page.keyboard.press("End");
  await page.keyboard.insertText(" more");
  await page.locator(".cm-content", { hasText: " more" }).waitFor();

  // Leaving the text hides the strip; coming back shows it again.
  await page.locator(".m-title").tap();
  await strip.waitFor({ state: "detached" });
  await page.locator(".cm-line", { hasText: "more" }).tap();
  await strip.waitFor();

  // Read mode hides the strip; the mode button shows as pressed.
  await page.getByRole("button", { name: "切换到阅读视图" }).tap();
  await strip.waitFor({ state: "detached" });
  expect(await page.getByRole("button", { name: "切换到编辑视图" }).getAttribute("aria-pressed")).toBe("true");
  await page.locator(".md-preview strong", { hasText: "word" }).waitFor();
  expect(await page.locator(".md-preview").innerText()).toContain("word more");
  await page.getByRole("button", { name: "切换到编辑视图" }).tap();
  // Signed out, the sync button offers the login.
  await page.getByRole("button", { name: "登录后同步" }).waitFor();

  // A picture opens over everything with its path and leaves the note open beneath; a tap closes it.
  await page.getByRole("button", { name: "打开文件列表" }).tap();
  await drawerIn(page);
  await row(page, "pic.svg").tap();
  await page.locator(".m-picture-path", { hasText: "pic.svg" }).waitFor();
  await expect.poll(() => page.locator(".m-picture img").evaluate((img: HTMLImageElement) => img.naturalWidth)).toBe(20);
  await page.locator(".m-picture").tap();
  await page.locator(".m-picture").waitFor({ state: "detached" });
  await page.locator(".cm-content", { hasText: "more" }).waitFor();

  // A phone keeps its layout however wide the window gets.
  await page.setViewportSize({ width: 1200, height: 800 });
  await page.waitForTimeout(200);
  expect(await page.locator(".m-shell").count()).toBe(1);
  expect(await page.locator(".ribbon").count()).toBe(0);

  expect(problems).toEqual([]);
  await page.close();
});

test("desktop: the layout follows the window's width live, keeping the note, the typed text and no stuck overlay", async () => {
  const page = await desk.context.newPage();
  const problems = pageProblems(page);
  await page.goto(`${server.url}/app/`);
  await seedBuiltinVault(page, { "Journal.md": "# Journal\n\nfirst line\n", "other.md": "other\n" }, "Journal.md");
  await page.locator(`.ft-row[data-path="Journal.md"]`).click();
  await page.locator(".cm-content", { hasText: "first line" }).waitFor();
  expect(await page.locator(".m-shell").count()).toBe(0);

  // Typing, then narrowing at once: the phone layout shows the same note with the text.
  await page.locator(".cm-line", { hasText: "first line" }).click();
  await page.keyboard.press("End");
  await page.keyboard.insertText(" typed before narrowing");
  await page.setViewportSize({ width: 700, height: 800 });
  await page.locator(".m-shell").waitFor();
  await page.locator(".cm-content", { hasText: "first line typed before narrowing" }).waitFor();
  expect(await page.locator(".m-title-text").innerText()).toBe("Journal");

  // Typing in the phone layout, then widening with the drawer and a sheet open.
  await page.locator(".cm-line", { hasText: "typed before narrowing" }).click();
  await page.keyboard.press("End");
  await page.keyboard.insertText(" and after");
  await page.getByRole("button", { name: "打开文件列表" }).click();
  await drawer(page).waitFor();
  await page.locator(`.m-drawer .ft-row[data-path="other.md"]`).click({ button: "right" });
  await sheet(page).waitFor();
  await page.setViewportSize({ width: 1100, height: 800 });
  await page.locator(".ribbon").waitFor();
  expect(await page.locator(".m-sheet-mask, .m-drawer-mask, .m-shell").count()).toBe(0);
  expect(await hash(page)).toBe("");
  await page.locator(".cm-content", { hasText: "first line typed before narrowing and after" }).waitFor();

  // A prompt opened in the phone layout survives the switch and still answers.
  await page.setViewportSize({ width: 600, height: 800 });
  await page.getByRole("button", { name: "打开文件列表" }).click();
  await page.getByRole("button", { name: "新建文件夹" }).click();
  await page.locator(".dlg-card[role=dialog]").waitFor();
  await page.setViewportSize({ width: 1100, height: 800 });
  await page.locator(".ribbon").waitFor();
  await page.locator(".dlg-card[role=dialog]").getByRole("button", { name: "取消" }).click();
  await page.locator(".dlg-mask").waitFor({ state: "detached" });

  // Saved: after a reload the note holds everything typed in both layouts.
  await page.waitForTimeout(1200);
  await page.reload();
  await page.locator(`.ft-row[data-path="Journal.md"]`).click();
  await page.locator(".cm-content", { hasText: "first line typed before narrowing and after" }).waitFor();

  expect(problems).toEqual([]);
  await page.close();
});

test("phone: the first run greets with the welcome card laid out for the phone; skipping lands in the phone layout", async () => {
  const page = await phone.context.newPage();
  const problems = pageProblems(page);
  await page.goto(`${server.url}/app/`);
  await page.evaluate(() => localStorage.removeItem("pelnik.welcomed"));
  await page.reload();
  await page.locator(".welcome-mask.phone .welcome-card").waitFor();
  // No desktop frame squeezed behind it.
  expect(await page.locator(".ribbon, .sidebar, .status-bar, .m-shell").count()).toBe(0);
  // The three choices stand one under another, each within the screen's width.
  const boxes = await page.locator(".welcome-item").evaluateAll((els) => els.map((e) => e.getBoundingClientRect().toJSON() as DOMRect));
  expect(boxes).toHaveLength(3);
  for (const b of boxes) expect(b.left >= 0 && b.right <= 390).toBe(true);
  expect(boxes[0].bottom <= boxes[1].top && boxes[1].bottom <= boxes[2].top).toBe(true);
  await page.getByRole("button", { name: "跳过，先随便看看" }).tap();
  await page.locator(".m-shell").waitFor();
  expect(await page.locator(".welcome-card").count()).toBe(0);
  expect(await page.evaluate(() => localStorage.getItem("pelnik.welcomed"))).toBe("1");
  expect(problems).toEqual([]);
  await page.close();
});
