// A large Obsidian import as a user meets it: the tree shows the notes while
// the import still runs, the user keeps typing in an open note meanwhile and
// loses nothing, every imported note arrives once, and search finds one.
import { expect, test } from "vitest";
import type { Page } from "playwright-core";
import { pageProblems } from "../tests/support/browser";
import { seedBuiltinVault } from "./support/seed";
import { serverAndBrowser } from "./support/lifecycle";
import { storedText } from "./support/stored";
import { treePaths } from "./support/tree";

const app = serverAndBrowser();
const N = 400;

const row = (page: Page, path: string) => page.locator(`.ft-row[data-path="${path}"]`);

test("imported notes show in the tree as they land, typing meanwhile is kept, search finds them", async () => {
  await app.browser.context.addInitScript(() => {
    (window as unknown as { showDirectoryPicker: () => Promise<FileSystemDirectoryHandle> }).showDirectoryPicker = async () =>
      (await navigator.storage.getDirectory()).getDirectoryHandle("import-large-src");
    // Counts the reads of imported notes asked of the storage worker: the
    // import hands their texts on, so nothing should read them back.
    const w = window as unknown as { __importedReads: number };
    w.__importedReads = 0;
    const post = Worker.prototype.postMessage;
    Worker.prototype.postMessage = function (this: Worker, msg: unknown, ...rest: unknown[]) {
      const ops = (msg as { ops?: { k: string; path?: string }[] } | null)?.ops;
      if (Array.isArray(ops)) for (const op of ops) if (op.k === "read" && /^f\d\//.test(op.path ?? "")) w.__importedReads++;
      return (post as (...a: unknown[]) => void).call(this, msg, ...rest);
    } as typeof Worker.prototype.postMessage;
  });
  const page = await app.browser.context.newPage();
  const problems = pageProblems(page);
  await page.goto(`${app.server.url}/app/`);
  // The source folder: N notes in ten folders, each with a word of its own.
  await page.evaluate(async (n) => {
    const top = await (await navigator.storage.getDirectory()).getDirectoryHandle("import-large-src", { create: true });
    for (let f = 0; f < 10; f++) {
      const dir = await top.getDirectoryHandle(`f${f}`, { create: true });
      for (let i = f; i < n; i += 10) {
        const w = await (await dir.getFileHandle(`m${i}.md`, { create: true })).createWritable();
        await w.write(`# M${i}\n\nbody of note ${i} word${i}x\n` + "filler line\n".repeat(40));
        await w.close();
      }
    }
  }, N);
  await seedBuiltinVault(page, { "typing.md": "# typing\n\nstart\n" }, "typing.md");
  await row(page, "typing.md").click();
  const editor = page.locator(".cm-content");
  await expect.poll(() => editor.innerText(), { timeout: 90_000 }).toContain("start");

  // Record, on every change of the page, whether imported rows are shown
  // while the progress bar is still there, and every toast shown: the one
  // that says the import is done goes away after a few seconds, which a busy
  // machine can spend before the test looks for it.
  await page.evaluate(() => {
    const w = window as unknown as { __landedWhileImporting: number; __toasts: string[] };
    w.__landedWhileImporting = 0;
    w.__toasts = [];
    new MutationObserver(() => {
      for (const t of document.querySelectorAll(".toast")) {
        const text = (t as HTMLElement).innerText;
        if (!w.__toasts.includes(text)) w.__toasts.push(text);
      }
      if (!document.querySelector(".import-progress")) return;
      const rows = document.querySelectorAll('.ft-row.ft-file[data-path^="f"]').length;
      w.__landedWhileImporting = Math.max(w.__landedWhileImporting, rows);
    }).observe(document.body, { childList: true, subtree: true });
  });
  await page.locator(".vault-btn").click();
  await page.getByRole("menuitem", { name: "从 Obsidian 导入…" }).click();
  await page.locator(".import-progress").waitFor({ timeout: 90_000 });
  // Typing while the import runs.
  await editor.click();
  await page.keyboard.press("Control+End");
  await page.keyboard.type(" typed during import", { delay: 20 });
  // Searching while notes still land: the pane follows them.
  await page.getByRole("button", { name: "搜索", exact: true }).click();
  await page.getByLabel("搜索全部笔记").fill("word3x");
  await page.locator(".sp-title", { hasText: "m3" }).waitFor({ timeout: 120_000 });
  await page.getByRole("button", { name: "文件", exact: true }).click();
  const toasts = () => page.evaluate(() => (window as unknown as { __toasts: string[] }).__toasts);
  await expect.poll(async () => (await toasts()).some((t) => t.includes(`已从 Obsidian 导入 ${N} 个笔记`)), { timeout: 120_000 }).toBe(true);
  await page.locator(".import-progress").waitFor({ state: "detached", timeout: 90_000 });

  expect(await page.evaluate(() => (window as unknown as { __landedWhileImporting: number }).__landedWhileImporting)).toBeGreaterThan(0);
  // Every imported note has its row (drawn when scrolled to).
  await expect.poll(async () => (await treePaths(page)).filter((p) => /^f\d\/m\d+\.md$/.test(p)).length, { timeout: 90_000 }).toBe(N);
  // The typing reached the disk (after its save), the imported notes too, each once.
  const stored = await page.evaluate(async () => {
    const vault = await (await navigator.storage.getDirectory()).getDirectoryHandle("vault--1");
    const read = async (d: FileSystemDirectoryHandle, name: string) => (await (await d.getFileHandle(name)).getFile()).text();
    const names: string[] = [];
    for (let f = 0; f < 10; f++) {
      const d = await vault.getDirectoryHandle(`f${f}`);
      for await (const [name] of (d as unknown as { entries(): AsyncIterable<[string, FileSystemHandle]> }).entries()) names.push(`f${f}/${name}`);
    }
    return { typing: await read(vault, "typing.md"), names, m7: await read(await vault.getDirectoryHandle("f7"), "m7.md") };
  });
  await expect
    .poll(() => storedText(page, "typing.md"), {
      timeout: 90_000,
    })
    .toContain("typed during import");
  expect(stored.names).toHaveLength(N);
  expect(new Set(stored.names).size).toBe(N);
  expect(stored.m7).toContain("word7x");

  // Search finds an imported note by a word of its own.
  await page.getByRole("button", { name: "搜索", exact: true }).click();
  await page.getByLabel("搜索全部笔记").fill("word123x");
  await page.locator(".sp-title", { hasText: "m123" }).waitFor({ timeout: 60_000 });
  expect(await page.evaluate(() => (window as unknown as { __importedReads: number }).__importedReads)).toBe(0);
  expect(problems).toEqual([]);
}, 300_000);
