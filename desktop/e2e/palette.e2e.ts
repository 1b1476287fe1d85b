// The command palette as a user drives it: Ctrl+P runs a command, Ctrl+K
// searches the vault, Ctrl+O switches notes by recency and by fuzzy text, and
// a folder moves through the move dialog and comes back with Ctrl+Z.
import { beforeAll, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { pageProblems } from "../tests/support/browser";
import { seedBuiltinVault } from "./support/seed";
import { serverAndBrowser } from "./support/lifecycle";

let page: Page;
let problems: string[];

const NOTES: Record<string, string> = {
  "projects/roadmap.md": "# Roadmap\n\n季度目标与里程碑\n",
  "projects/budget.md": "# Budget\n\nnumbers\n",
  "inbox/ideas.md": "# Ideas\n\n一个关于里程碑的想法\n",
  "archive/old.md": "# Old\n",
};

const app = serverAndBrowser();

beforeAll(async () => {
  page = await app.browser.context.newPage();
  problems = pageProblems(page);
  await page.goto(`${app.server.url}/app/`);
  // The built-in vault lives in private storage: put the notes there, skip the welcome card.
  await seedBuiltinVault(page, NOTES, "archive");
});

const rows = () => page.locator(".palette-item .pi-title").allInnerTexts();
const row = (path: string) => page.locator(`.ft-row[data-path="${path}"]`);
const toast = (text: string) => page.locator(".toast", { hasText: text }).first().waitFor({ timeout: 90_000 });

test("Ctrl+P runs a command; Ctrl+K searches; Ctrl+O switches by recency and fuzzy text", async () => {
  // Commands: the tag panel opens from the palette.
  await page.keyboard.press("Control+p");
  await page.locator(".palette-input[placeholder='输入命令名…']").waitFor();
  expect((await rows())[0]).toBe("新建笔记");
  await page.keyboard.type("标签");
  expect(await rows()).toEqual(["打开标签面板"]);
  await page.keyboard.press("Enter");
  await page.locator(".palette-mask").waitFor({ state: "detached" });
  await page.locator(".sp-tags").waitFor();

  // Search: a Chinese word through the full-text index, with its line.
  await page.keyboard.press("Control+k");
  await page.locator(".palette-input").fill("里程碑");
  await expect.poll(async () => (await rows()).sort()).toEqual(["inbox / ideas", "projects / roadmap"]);
  expect(await page.locator(".pi-preview").allInnerTexts()).toContain("季度目标与里程碑");
  await page.locator(".palette-item", { hasText: "inbox / ideas" }).click();
  await page.locator(".cm-content", { hasText: "一个关于里程碑的想法" }).waitFor();

  // Switching mode from inside the palette; then the switcher with recency first.
  await page.keyboard.press("Control+k");
  await page.keyboard.press("Control+o");
  await page.locator(".palette-input[placeholder='输入笔记名快速切换…']").waitFor();
  expect((await rows())[0]).toBe("inbox / ideas");
  expect(await page.locator(".palette-item").first().locator(".pi-preview").innerText()).toBe("最近打开");
  await page.keyboard.type("prbud");
  expect(await rows()).toEqual(["projects / budget"]);
  expect(await page.locator(".pi-hit").allInnerTexts()).toEqual(["pr", "bud"]);
  await page.keyboard.press("Enter");
  await page.locator(".cm-content", { hasText: "numbers" }).waitFor();
  await page.keyboard.press("Control+o");
  expect((await rows()).slice(0, 2)).toEqual(["projects / budget", "inbox / ideas"]);
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Enter");
  await page.locator(".cm-content", { hasText: "一个关于里程碑的想法" }).waitFor();
  // Escape closes; a press on the mask too.
  await page.keyboard.press("Control+o");
  await page.keyboard.press("Escape");
  await page.locator(".palette-mask").waitFor({ state: "detached" });
  await page.keyboard.press("Control+p");
  await page.mouse.click(5, 5);
  await page.locator(".palette-mask").waitFor({ state: "detached" });
  expect(problems).toEqual([]);
});

test("a folder moves through the move dialog and Ctrl+Z brings it back", async () => {
  await page.getByRole("button", { name: "文件", exact: true }).click();
  await row("projects").click({ button: "right" });
  await page.locator(".ctx-item", { hasText: "移动到…" }).click();
  const dlg = page.locator(".move-card");
  expect(await dlg.locator(".dlg-title").innerText()).toBe("移动「projects」到…");
  const names = await dlg.locator(".move-item-name").allInnerTexts();
  expect(names).toContain("库根目录");
  expect(names).not.toContain("projects");
  expect(await dlg.locator(".move-item.here .move-item-name").innerText()).toBe("库根目录");
  await dlg.locator(".move-item", { hasText: "archive" }).click();
  await toast("已移动 2 个文件到「archive」，Ctrl+Z 可撤销");
  await row("archive/projects/roadmap.md").waitFor({ state: "attached" });
  // An empty spot of the ribbon, below its buttons.
  const ribbon = (await page.locator(".ribbon").boundingBox())!;
  await page.locator(".ribbon").click({ position: { x: 20, y: ribbon.height - 90 } });
  await page.keyboard.press("Control+z");
  await toast("已撤销移动（2 个文件）");
  await row("projects/roadmap.md").waitFor({ state: "attached" });
  // Escape cancels the dialog.
  await row("inbox/ideas.md").click({ button: "right" });
  await page.locator(".ctx-item", { hasText: "移动到…" }).click();
  await page.keyboard.press("Escape");
  await dlg.waitFor({ state: "detached" });
  expect(problems).toEqual([]);
});

test("a vault is created from the vault menu and deleted again; its notes stay apart", async () => {
  await page.locator(".vault-btn").click();
  await page.locator(".ctx-item", { hasText: "新建笔记库（选择文件夹）…" }).click();
  const dlg = page.locator(".dlg-card[role=dialog]");
  await dlg.locator(".dlg-input").fill("旅行");
  await dlg.getByRole("button", { name: "创建", exact: true }).click();
  await toast("已创建本地笔记库「旅行」");
  await expect.poll(() => page.locator(".vault-name").innerText()).toBe("旅行");
  await page.locator(".side-empty", { hasText: "还没有笔记" }).waitFor();
  // Ctrl+O in the new vault finds nothing of the other one.
  await page.keyboard.press("Control+o");
  await page.locator(".palette-empty", { hasText: "无结果" }).waitFor();
  await page.keyboard.press("Escape");

  await page.locator(".vault-btn").click();
  expect(await page.locator(".ctx-item", { hasText: "绑定本地文件夹…" }).count()).toBe(1);
  await page.locator(".ctx-item", { hasText: "删除这个笔记库…" }).click();
  const confirm = page.locator(".dlg-card[role=alertdialog]");
  expect(await confirm.locator(".dlg-desc").innerText()).toContain("它存在应用内部存储里，删除后这份内容就没有了。");
  await confirm.getByRole("button", { name: "删除" }).click();
  await toast("已删除笔记库「旅行」");
  await expect.poll(() => page.locator(".vault-name").innerText()).toBe("我的笔记");
  await row("inbox/ideas.md").waitFor();
  expect(problems).toEqual([]);
});
