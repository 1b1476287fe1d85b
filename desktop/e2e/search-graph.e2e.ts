// Finding notes and seeing how they link: full-text search in Chinese and
// English with phrases and tags, a preview line that opens its note at that
// line, the tag pane, and the link graph driven with the mouse and keyboard.
import { beforeAll, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { pageProblems } from "../tests/support/browser";
import { seedBuiltinVault } from "./support/seed";
import { serverAndBrowser } from "./support/lifecycle";

let page: Page;
let problems: string[];

const NOTES: Record<string, string> = {
  "读书/笔记一.md": "# 笔记一\n\n第一行\n今天学习了中文分词的办法\n#读书 收获\n",
  "工作/plan.md": "---\ntags: [work]\n---\n# Plan\n\nThe exact phrase here\nmeeting notes\n",
  "links.md": "See [[plan]] and [[笔记一]] and [[Missing note]].\n",
};

const app = serverAndBrowser();

beforeAll(async () => {
  page = await app.browser.context.newPage();
  problems = pageProblems(page);
  await page.goto(`${app.server.url}/app/`);
  // The built-in vault lives in private storage: put the notes there, skip the welcome card.
  await seedBuiltinVault(page, NOTES, "links.md");
});

const hitPaths = () => page.locator(".sp-hit").evaluateAll((els) => els.map((e) => e.getAttribute("title")));

async function search(q: string) {
  await page.locator(".sp-input").fill(q);
  await page.locator(".sp-body:not(.stale)").waitFor();
}

test("search by Chinese word, phrase, path and tag; a preview line opens its note at that line", async () => {
  await page.getByRole("button", { name: "搜索", exact: true }).click();
  await expect.poll(() => page.locator(".sp-tip").innerText()).toContain("path:目录");
  expect(await page.evaluate(() => document.activeElement?.className)).toBe("sp-input");

  await search("分词");
  await expect.poll(hitPaths).toEqual(["读书/笔记一.md"]);
  expect(await page.locator(".sp-count").innerText()).toBe("1 篇匹配");
  const line = page.locator(".sp-line", { hasText: "分词" });
  expect(await line.getAttribute("title")).toBe("跳到第 4 行");
  await line.click();
  await page.locator(".cm-activeLine", { hasText: "今天学习了中文分词的办法" }).waitFor();
  await expect.poll(() => page.locator(".sp-hit.active").getAttribute("title")).toBe("读书/笔记一.md");

  await search('"exact phrase"');
  await expect.poll(hitPaths).toEqual(["工作/plan.md"]);
  await search("path:读书 笔");
  await expect.poll(hitPaths).toEqual(["读书/笔记一.md"]);
  await search("tag:work plan");
  await expect.poll(hitPaths).toEqual(["工作/plan.md"]);
  await search("nothing-like-this");
  await page.locator(".sp-empty", { hasText: "没有匹配的笔记" }).waitFor();
  await search('"unbalanced " tag: !!!');
  await page.locator(".sp-body:not(.stale)").waitFor();

  // The tag pane lists both tags; picking one searches for it.
  await page.getByRole("button", { name: "标签", exact: true }).click();
  expect(await page.locator(".sp-tag-name").allInnerTexts()).toEqual(["work", "读书"].sort(new Intl.Collator("zh-Hans-CN").compare));
  await page.locator(".sp-filter .sp-input").fill("#读");
  expect(await page.locator(".sp-tag-name").allInnerTexts()).toEqual(["读书"]);
  await page.getByRole("button", { name: "清空" }).click();
  await page.locator(".sp-tag", { hasText: "work" }).click();
  await expect.poll(() => page.locator(".sp-input").inputValue()).toBe("#work");
  await expect.poll(hitPaths).toEqual(["工作/plan.md"]);
  expect(problems).toEqual([]);
});

type GraphState = { camera: { x: number; y: number; k: number }; alpha: number; nodes: { path: string; virtual: boolean; x: number; y: number }[]; edges: number };
const graphState = () => page.locator("canvas.graph-canvas").evaluate((c) => (c as HTMLCanvasElement & { graphState(): unknown }).graphState() as GraphState);

async function nodeAt(path: string) {
  const box = (await page.locator("canvas.graph-canvas").boundingBox())!;
  const n = (await graphState()).nodes.find((x) => x.path === path)!;
  return { x: box.x + n.x, y: box.y + n.y };
}

async function settle() {
  await expect.poll(async () => (await graphState()).alpha, { timeout: 90_000 }).toBeLessThan(0.005);
  await page.waitForTimeout(450); // the fit after a rebuild
}

const noteStatusItems = () => page.locator(".status-bar").locator(".st-image, .st-split, .st-count").count();

test("the graph: focus switch, drag, zoom, open a note, a missing note, Escape", async () => {
  await expect.poll(noteStatusItems).toBe(3);
  await page.getByRole("button", { name: "图谱", exact: true }).click();
  await page.locator(".graph-view").waitFor();
  // The note's status items leave while the graph stands in the editor's place.
  expect(await noteStatusItems()).toBe(0);
  // A note is open, so the view starts on it and its neighbours.
  expect(await page.locator(".graph-count").innerText()).toBe("2 个节点 · 1 条连接");
  await page.getByLabel("仅当前笔记").uncheck();
  expect(await page.locator(".graph-count").innerText()).toBe("4 个节点 · 3 条连接");
  await page.getByLabel("未创建的笔记").uncheck();
  expect(await page.locator(".graph-count").innerText()).toBe("3 个节点 · 2 条连接");
  await page.getByLabel("未创建的笔记").check();
  await settle();

  // Drag a node somewhere else: it follows the pointer and stays near where it was let go.
  const from = await nodeAt("links.md");
  const box = (await page.locator("canvas.graph-canvas").boundingBox())!;
  const to = { x: box.x + 40, y: box.y + 40 };
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(to.x, to.y, { steps: 6 });
  const held = await nodeAt("links.md");
  expect(Math.hypot(held.x - to.x, held.y - to.y)).toBeLessThan(2);
  await page.mouse.up();
  expect((await graphState()).alpha).toBeGreaterThan(0.005);
  await expect.poll(async () => (await graphState()).alpha, { timeout: 90_000 }).toBeLessThan(0.005);

  // Wheel zoom about the pointer.
  const k0 = (await graphState()).camera.k;
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.wheel(0, -100);
  await expect.poll(async () => (await graphState()).camera.k).toBeCloseTo(Math.min(4, k0 * 1.12), 5);

  // A click on a note opens it and closes the graph.
  const plan = await nodeAt("工作/plan.md");
  await page.mouse.click(plan.x, plan.y);
  await page.locator(".graph-view").waitFor({ state: "detached" });
  await page.locator(".cm-content", { hasText: "The exact phrase here" }).waitFor();
  await expect.poll(noteStatusItems).toBe(3);

  // Escape closes it; a missing note's dot creates that note.
  await page.getByRole("button", { name: "图谱", exact: true }).click();
  await page.locator(".graph-view").waitFor();
  await page.keyboard.press("Escape");
  await page.locator(".graph-view").waitFor({ state: "detached" });
  await page.getByRole("button", { name: "图谱", exact: true }).click();
  await page.getByLabel("仅当前笔记").uncheck();
  await settle();
  const ghost = await nodeAt("Missing note.md");
  await page.mouse.click(ghost.x, ghost.y);
  await page.locator(".toast", { hasText: "已创建：Missing note" }).waitFor();
  await page.locator(".cm-content", { hasText: "# Missing note" }).waitFor();
  await page.getByRole("button", { name: "文件", exact: true }).click();
  await page.locator('.ft-row[data-path="Missing note.md"]').waitFor();
  expect(problems).toEqual([]);
});

test("the palette opens the graph and the trash; the ribbon shows and toggles them; a tag's search stays when its tab comes back", async () => {
  const graphButton = page.getByRole("button", { name: "图谱", exact: true });
  const palette = async (label: string) => {
    await page.keyboard.press("Control+p");
    await page.locator(".palette-input").fill(label);
    await expect.poll(rows).toEqual([label]);
    await page.keyboard.press("Enter");
    await page.locator(".palette-mask").waitFor({ state: "detached" });
  };
  const rows = () => page.locator(".palette-item .pi-title").allInnerTexts();
  await page.locator(".cm-content").first().waitFor();

  await palette("打开图谱视图");
  await page.locator(".graph-view").waitFor();
  expect(await graphButton.getAttribute("aria-pressed")).toBe("true");
  expect(await page.locator(".editor-stage").getAttribute("class")).toBe("editor-stage stage-frame");
  await graphButton.click();
  await page.locator(".graph-view").waitFor({ state: "detached" });
  expect(await graphButton.getAttribute("aria-pressed")).toBe("false");
  expect(await page.locator(".editor-stage").getAttribute("class")).toBe("editor-stage");

  await palette("打开回收站");
  await page.locator(".trash-view").waitFor();
  expect(await page.getByRole("button", { name: "回收站", exact: true }).getAttribute("class")).toBe("rb-btn on");

  // A picked tag seeds the search; the search tab shown again keeps it.
  await page.getByRole("button", { name: "标签", exact: true }).click();
  await page.locator(".sp-tag", { hasText: "work" }).click();
  await expect.poll(() => page.locator(".sp-input").inputValue()).toBe("#work");
  await page.getByRole("button", { name: "文件", exact: true }).click();
  await page.getByRole("button", { name: "搜索", exact: true }).click();
  await expect.poll(() => page.locator(".sp-input").inputValue()).toBe("#work");
  await expect.poll(hitPaths).toEqual(["工作/plan.md"]);
  expect(problems).toEqual([]);
});
