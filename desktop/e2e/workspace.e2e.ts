// The desktop workspace as a new user meets it: the welcome card, a note
// created from the title bar, typed and found again after a reload, renamed,
// moved by drag and drop with undo, deleted and restored from the trash, and
// the workspace's keyboard shortcuts.
import { expect, test } from "vitest";
import type { Page } from "playwright-core";
import { pageProblems } from "../tests/support/browser";
import { serverAndBrowser } from "./support/lifecycle";

const app = serverAndBrowser();

const row = (page: Page, path: string) => page.locator(`.ft-row[data-path="${path}"]`);
const toast = (page: Page, text: string) => page.locator(".toast", { hasText: text }).first().waitFor({ timeout: 90_000 });
const treePaths = (page: Page) => page.locator(".ft-row").evaluateAll((els) => els.map((e) => e.getAttribute("data-path")));

async function answerPrompt(page: Page, text: string, ok: string) {
  const dlg = page.locator(".dlg-card[role=dialog]");
  await dlg.locator(".dlg-input").fill(text);
  await dlg.getByRole("button", { name: ok, exact: true }).click();
  await dlg.waitFor({ state: "detached" });
}

test("a new user writes, renames, moves, deletes and restores a note", async () => {
  const page = await app.browser.context.newPage();
  const problems = pageProblems(page);
  await page.goto(`${app.server.url}/app/`);

  // The welcome card greets the first run; skipping it lands in the empty workspace.
  await page.getByRole("heading", { name: "欢迎使用 Larko Note" }).waitFor();
  expect(await page.locator(".welcome-item .wi-title").allInnerTexts()).toEqual(["打开本地文件夹", "从 Obsidian 导入", "新建空白库"]);
  // The card stands over an empty frame: no workspace behind it, and its keys do nothing.
  expect(await page.locator(".ribbon, .sidebar, .status-bar").count()).toBe(0);
  await page.keyboard.press("Control+k");
  await page.keyboard.press("Control+p");
  expect(await page.locator(".palette-card").count()).toBe(0);
  await page.getByRole("button", { name: "跳过，先随便看看" }).click();
  await page.locator(".side-empty", { hasText: "还没有笔记" }).waitFor();
  expect(await page.locator(".tb-empty").innerText()).toBe("Larko Note");
  // The ribbon's foot: settings, then the theme; the daily button's name.
  const ribbonTitles = await page.locator(".ribbon .rb-btn").evaluateAll((els) => els.map((e) => e.getAttribute("title")));
  expect(ribbonTitles.slice(-2)[0]).toBe("设置（Ctrl+,）");
  expect(ribbonTitles.slice(-2)[1]).toMatch(/^切换(深|浅)色$/);
  await page.getByRole("button", { name: "今日日记", exact: true }).waitFor();

  // A note from the title bar takes the focus: typing lands in it at once.
  await page.getByRole("button", { name: "新建笔记", exact: true }).click();
  await row(page, "untitled.md").waitFor();
  await page.waitForFunction(() => !!document.activeElement?.closest(".cm-content"), null, { timeout: 90_000 });
  await page.keyboard.insertText("# Groceries\n\n- milk\n- eggs\n\n- [ ] bread\n");
  await toast(page, "已按标题重命名：untitled.md → Groceries.md");
  await row(page, "Groceries.md").waitFor();
  expect(await page.locator(".st-count").innerText()).toMatch(/词 · \d+ 字符/);

  await page.reload();
  await row(page, "Groceries.md").click();
  await page.locator(".cm-content", { hasText: "bread" }).waitFor();
  // Live preview draws a task box in place of "- [ ] ".
  expect(await page.locator(".cm-content").innerText()).toContain("bread");
  expect(await page.locator(".cm-content .cm-task-checkbox").count()).toBe(1);
  await page.locator(".tb-tab.on", { hasText: "Groceries" }).waitFor();

  // Rename from the tree's context menu: the heading follows the name.
  await row(page, "Groceries.md").click({ button: "right" });
  await page.locator(".ctx-item", { hasText: "重命名…" }).click();
  await answerPrompt(page, "Shopping", "重命名");
  await toast(page, "已重命名：Groceries → Shopping");
  await page.locator(".cm-content", { hasText: "# Shopping" }).waitFor();

  // A folder from the title bar, then the note dragged into it.
  await page.getByRole("button", { name: "新建文件夹", exact: true }).click();
  await answerPrompt(page, "Archive", "创建");
  await row(page, "Archive").waitFor();
  await row(page, "Shopping.md").dragTo(row(page, "Archive"));
  await toast(page, "已移动到「Archive」，Ctrl+Z 可撤销");
  await row(page, "Archive/Shopping.md").waitFor();
  expect(await page.locator(".tb-tab.on").getAttribute("title")).toBe("Archive/Shopping.md");

  // Ctrl+Z inside the editor belongs to the editor; outside it undoes the move.
  await page.locator(".cm-content").click();
  await page.keyboard.press("Control+z");
  // An empty spot of the ribbon, below its buttons.
  const ribbon = (await page.locator(".ribbon").boundingBox())!;
  await page.locator(".ribbon").click({ position: { x: 20, y: ribbon.height - 90 } });
  expect(await row(page, "Archive/Shopping.md").count()).toBe(1);
  await page.keyboard.press("Control+z");
  await toast(page, "已撤销移动");
  await row(page, "Shopping.md").waitFor();
  expect(await treePaths(page)).toEqual(["Archive", "Shopping.md"]);

  // Delete with confirmation, then restore from the trash.
  await row(page, "Shopping.md").hover();
  await row(page, "Shopping.md").getByRole("button", { name: "删除" }).click();
  const confirm = page.locator(".dlg-card[role=alertdialog]");
  expect(await confirm.locator(".dlg-desc").innerText()).toBe("「Shopping.md」将移入回收站，可在回收站恢复。");
  await confirm.getByRole("button", { name: "删除" }).click();
  await row(page, "Shopping.md").waitFor({ state: "detached" });
  expect(await page.locator(".cm-content").count()).toBe(0);
  await page.getByRole("button", { name: "回收站", exact: true }).click();
  await page.locator('.trash-item[title="Shopping.md"]').getByRole("button", { name: "恢复到原位置" }).click();
  await toast(page, "已恢复：Shopping.md");
  await page.getByRole("button", { name: "文件", exact: true }).click();
  await row(page, "Shopping.md").click();
  await page.locator(".cm-content", { hasText: "milk" }).waitFor();

  expect(problems).toEqual([]);
});

test("keyboard shortcuts, pins and folding", async () => {
  const page = await app.browser.context.newPage();
  await page.goto(`${app.server.url}/app/`);
  // The first test answered the welcome card and left Archive and Shopping.md.
  await row(page, "Shopping.md").waitFor();
  expect(await page.locator(".welcome-card").count()).toBe(0);

  // Ctrl+\ folds the sidebar away and back; its width variable follows.
  await page.keyboard.press("Control+\\");
  await page.locator(".sidebar.collapsed").waitFor({ state: "attached" });
  expect(await page.evaluate(() => document.documentElement.style.getPropertyValue("--side-w"))).toBe("0px");
  await page.keyboard.press("Control+\\");
  await row(page, "Shopping.md").waitFor();
  expect(await page.evaluate(() => document.documentElement.style.getPropertyValue("--side-w"))).toBe("264px");

  // A note in the folder from the row action; folding hides it.
  await row(page, "Archive").hover();
  await row(page, "Archive").getByRole("button", { name: "在此新建笔记" }).click();
  await row(page, "Archive/untitled.md").waitFor();
  await row(page, "Archive").click();
  await row(page, "Archive/untitled.md").waitFor({ state: "detached" });
  await row(page, "Archive").click();
  await row(page, "Archive/untitled.md").waitFor();

  // Pinning the note puts it above the folder.
  await row(page, "Shopping.md").click({ button: "right" });
  await page.locator(".ctx-item", { hasText: "置顶" }).click();
  expect((await treePaths(page))[0]).toBe("Shopping.md");
  expect(JSON.parse((await page.evaluate(() => localStorage.getItem("pelnik.pinned")))!)).toEqual(["Shopping.md"]);

  // Ctrl+E switches the editor to the reading view and back.
  await row(page, "Shopping.md").click();
  await page.locator(".cm-content").click();
  await page.keyboard.press("Control+e");
  await page.locator(".md-preview h1", { hasText: "Shopping" }).waitFor();
  expect(await page.locator(".md-preview input[type=checkbox]").count()).toBe(1);
  await page.keyboard.press("Control+e");
  await page.locator(".cm-content").waitFor();

  // A wiki target outside the vault is refused, nothing is written.
  await page.locator(".cm-content").click();
  await page.keyboard.press("Control+End");
  await page.keyboard.insertText("\n[[../escape]]\n");
  await page.keyboard.press("Control+e");
  await page.locator(".md-preview a", { hasText: "../escape" }).click();
  await toast(page, "无法创建「../escape」");
  expect(await treePaths(page)).not.toContain("escape.md");
});
