// The editor's context menu in Debian's Chromium: formatting from the menu,
// inserting a table, the clipboard entries with permissions granted, and the
// short menu of the read view.
import { readFileSync } from "node:fs";
import { beforeAll, expect, test } from "vitest";
import { harnessPage } from "./support/lifecycle";

const harness = harnessPage({ permissions: ["clipboard-read", "clipboard-write"] });
// The editor's test page carries no stylesheet of the workspace, where the
// menu's own rules live: without them the items flow in a row, the menu's
// first item opens right under the pointer that opened it, and its submenu
// lands on top of the next item. The menu is laid out here as users see it.
beforeAll(async () => {
  const css = readFileSync(new URL("../src/workspace/workspace.css", import.meta.url), "utf8");
  const menuRules = css.split("\n").filter((line) => line.startsWith(".ctx-"));
  expect(menuRules.length).toBeGreaterThan(3);
  await harness.page.addStyleTag({ content: menuRules.join("\n") });
});

const text = () => harness.page.evaluate(() => window.__h.view("m")!.state.doc.toString());
const select = (from: number, to: number) =>
  harness.page.evaluate(([a, b]) => {
    const v = window.__h.view("m")!;
    v.focus();
    v.dispatch({ selection: { anchor: a, head: b } });
  }, [from, to] as const);
const item = (label: string) => harness.page.locator(".ctx-item", { has: harness.page.locator(".ctx-label", { hasText: new RegExp(`^${label}$`) }) });
async function menuAt(selector: string) {
  await harness.page.locator(selector).first().click({ button: "right" });
  await harness.page.locator(".ctx-menu").first().waitFor();
}
async function choose(...path: string[]) {
  for (const label of path.slice(0, -1)) {
    await item(label).first().hover();
    await item(path[path.length - 1]).first().waitFor().catch(() => undefined);
  }
  await item(path[path.length - 1]).first().click();
  await harness.page.locator(".ctx-menu").first().waitFor({ state: "detached" }).catch(() => undefined);
}
/** Right-click on the text at `pos` (inside the selection, as a user does). */
async function menuAtPos(pos: number) {
  const at = await harness.page.evaluate((p) => {
    const r = window.__h.view("m")!.coordsAtPos(p)!;
    return { x: r.left + 1, y: (r.top + r.bottom) / 2 };
  }, pos);
  await harness.page.mouse.click(at.x, at.y, { button: "right" });
  await harness.page.locator(".ctx-menu").first().waitFor();
}
const clipboard = () => harness.page.evaluate(() => navigator.clipboard.readText());

test("format, insert and clipboard entries work from the context menu", async () => {
  await harness.page.evaluate(() => window.__h.set("m", { doc: "hello world\n", currentPath: "m.md", livePreviewOn: false }));
  await harness.page.locator('[data-editor-id="m"] .cm-content').waitFor();

  await select(0, 5);
  await menuAtPos(2);
  await choose("文本格式", "加粗");
  await expect.poll(text).toBe("**hello** world\n");

  await select(2, 7);
  await menuAtPos(4);
  await choose("复制");
  await expect.poll(clipboard).toBe("hello");
  await menuAtPos(4);
  await choose("剪切");
  await expect.poll(text).toBe("**** world\n");
  expect(await clipboard()).toBe("hello");

  await harness.page.evaluate(() => navigator.clipboard.writeText("**plain** [t](u)"));
  await menuAtPos(0);
  await choose("以纯文本形式粘贴");
  await expect.poll(text).toMatch(/^plain t/);
  await menuAtPos(0);
  await choose("粘贴");
  await expect.poll(text).toContain("**plain** [t](u)");

  // Paragraph settings and a heading level.
  await menuAtPos(0);
  await choose("段落设置", "标题 2");
  await expect.poll(text).toMatch(/^## /);
});

// Wherever the table lands (an empty note, the start of a line, the middle
// of one, the end of the text) it is a grid at once with its first header
// cell focused and selected, so typing replaces "列 1".
test.each([
  ["an empty note", "", 0, "| 名字 | 列 2 |\n| --- | --- |\n|  |  |\n"],
  ["the start of a line", "abc\n", 4, "abc\n| 名字 | 列 2 |\n| --- | --- |\n|  |  |\n"],
  ["the start of a middle line", "x\n\ny", 2, "x\n| 名字 | 列 2 |\n| --- | --- |\n|  |  |\n\ny"],
  ["the end of a line", "abc", 3, "abc\n| 名字 | 列 2 |\n| --- | --- |\n|  |  |\n"],
])("an inserted table is a grid at once: %s", async (_name, doc, pos, typed) => {
  await harness.page.evaluate(() => window.__h.remove("m"));
  await harness.page.evaluate((d) => window.__h.set("m", { doc: d, currentPath: "m.md" }), doc);
  await harness.page.locator('[data-editor-id="m"] .cm-content').waitFor();
  await select(pos, pos);
  await menuAtPos(pos);
  await choose("插入", "表格");
  await harness.page.locator('[data-editor-id="m"] .cm-live-tbl').waitFor();
  await expect
    .poll(() => harness.page.evaluate(() => [document.activeElement?.getAttribute("data-r"), document.activeElement?.getAttribute("data-c"), document.getSelection()?.toString()]))
    .toEqual(["0", "0", "列 1"]);
  await harness.page.keyboard.type("名字");
  await expect.poll(text).toBe(typed);
});

test("inserting a table from the menu selects its first header cell; read view has the short menu", async () => {
  await harness.page.evaluate(() => window.__h.remove("m"));
  await harness.page.evaluate(() => window.__h.set("m", { doc: "ab", currentPath: "m.md" }));
  await harness.page.locator('[data-editor-id="m"] .cm-content').waitFor();
  await menuAtPos(1);
  await choose("插入", "表格");
  await expect.poll(text).toBe("a\n| 列 1 | 列 2 |\n| --- | --- |\n|  |  |\nb");
  await expect.poll(() => harness.page.evaluate(() => [document.activeElement?.getAttribute("data-r"), document.getSelection()?.toString()])).toEqual(["0", "列 1"]);
  await harness.page.keyboard.type("名字");
  await expect.poll(text).toBe("a\n| 名字 | 列 2 |\n| --- | --- |\n|  |  |\nb");

  // The cell's menu holds the table operations.
  await menuAt('[data-editor-id="m"] .cm-live-tbl [data-r="1"][data-c="1"]');
  await choose("列", "删除列");
  await expect.poll(text).toBe("a\n| 名字 |\n| --- |\n|  |\nb");

  await harness.page.evaluate(() => window.__h.set("m", { mode: "read", onModeChange: () => undefined }));
  await harness.page.locator('[data-editor-id="m"] .md-preview table').waitFor();
  await menuAt('[data-editor-id="m"] .md-preview');
  const labels = await harness.page.locator(".ctx-menu").first().locator(".ctx-label").allTextContents();
  expect(labels).toEqual(["复制", "全选"]);
  await harness.page.keyboard.press("Escape");
});
