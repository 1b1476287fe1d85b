// A big folder in the file tree as a user drives it: only a screenful of rows
// exists, yet a far note is reached by scrolling and opens, the keyboard walks
// and opens rows, a renamed far note and a new note in the same folder are
// scrolled into view, and a far row still moves by drag and drop.
import { expect, test } from "vitest";
import type { Page } from "playwright-core";
import { pageProblems } from "../tests/support/browser";
import { serverAndBrowser } from "./support/lifecycle";
import { storedText } from "./support/stored";
import { scrollToRow, treePaths } from "./support/tree";
import { until } from "./support/wait";

const app = serverAndBrowser();
const N = 1500;

const row = (page: Page, path: string) => page.locator(`.ft-row[data-path="${path}"]`);
const drawn = (page: Page) => page.locator(".ft-row").count();
const name = (i: number) => `big/n${String(i).padStart(4, "0")}.md`;

async function answerPrompt(page: Page, text: string, ok: string) {
  const dlg = page.locator(".dlg-card[role=dialog]");
  await dlg.locator(".dlg-input").fill(text);
  await dlg.getByRole("button", { name: ok, exact: true }).click();
  await dlg.waitFor({ state: "detached" });
}

test("a folder of 1500 notes: scroll to a far note, keyboard, rename then new note, drag", async () => {
  const page = await app.browser.context.newPage();
  const problems = pageProblems(page);
  await page.goto(`${app.server.url}/app/`);
  await page.evaluate(async (n) => {
    localStorage.setItem("pelnik.welcomed", "1");
    const vault = await (await navigator.storage.getDirectory()).getDirectoryHandle("vault--1", { create: true });
    await vault.getDirectoryHandle("dest", { create: true }).then(async (d) => {
      const w = await (await d.getFileHandle("keep.md", { create: true })).createWritable();
      await w.write("# keep\n");
      await w.close();
    });
    const big = await vault.getDirectoryHandle("big", { create: true });
    let next = 0;
    const worker = async () => {
      while (next < n) {
        const i = next++;
        const w = await (await big.getFileHandle(`n${String(i).padStart(4, "0")}.md`, { create: true })).createWritable();
        await w.write(`# n${i}\n\ntext of note ${i}\n`);
        await w.close();
      }
    };
    await Promise.all(Array.from({ length: 8 }, worker));
  }, N);
  await page.reload();
  await row(page, "big").waitFor({ timeout: 60_000 });

  // The folder's walk lists the notes as it finds them: wait for all of them.
  const all = await until(
    "every note of the folder in the tree",
    async () => {
      const paths = await treePaths(page);
      return paths.filter((p) => p.startsWith("big/")).length === N && paths;
    },
    120_000,
  );
  // A screenful of rows, not 1500.
  expect(await drawn(page)).toBeLessThan(100);
  expect(all).toEqual(["big", ...Array.from({ length: N }, (_, i) => name(i)), "dest", "dest/keep.md"]);

  // Scrolled to the far end, the last note opens with a click.
  await scrollToRow(page, name(N - 2));
  await row(page, name(N - 2)).click();
  await page.locator(".cm-content", { hasText: `text of note ${N - 2}` }).waitFor({ timeout: 90_000 });
  await row(page, name(N - 2)).and(page.locator(".active")).waitFor();
  expect(await drawn(page)).toBeLessThan(100);

  // The keyboard: Home goes to the first row, arrows walk, End to the last, Enter opens.
  await page.locator(".file-tree").focus();
  await page.keyboard.press("Home");
  await row(page, "big").and(page.locator(".focused")).waitFor();
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowDown");
  await row(page, name(1)).and(page.locator(".focused")).waitFor();
  await page.keyboard.press("Enter");
  await page.locator(".cm-content", { hasText: "text of note 1" }).waitFor({ timeout: 90_000 });
  await page.locator(".file-tree").focus();
  await page.keyboard.press("End");
  // The last row, far below, is drawn and focused.
  await row(page, "dest/keep.md").and(page.locator(".focused")).waitFor();
  await page.keyboard.press("ArrowLeft");
  await row(page, "dest").and(page.locator(".focused")).waitFor();
  await page.keyboard.press("ArrowLeft");
  await row(page, "dest").and(page.locator('[aria-expanded="false"]')).waitFor();
  await page.keyboard.press("ArrowRight");
  await row(page, "dest").and(page.locator('[aria-expanded="true"]')).waitFor();
  await page.keyboard.press("Home");
  await page.keyboard.press("ArrowLeft");
  await row(page, "big").and(page.locator('[aria-expanded="false"]')).waitFor();
  expect(await drawn(page)).toBeLessThan(10);
  await page.keyboard.press("Enter");
  await row(page, "big").and(page.locator('[aria-expanded="true"]')).waitFor();

  // Rename a far note from its context menu (its row moves to the top), then a
  // new note in the same folder: its row comes into view as it opens, and nothing is lost.
  await scrollToRow(page, name(N - 1));
  await row(page, name(N - 1)).click({ button: "right" });
  await page.locator(".ctx-item", { hasText: "重命名…" }).click();
  await answerPrompt(page, "aaa first", "重命名");
  await expect.poll(async () => (await treePaths(page))[1], { timeout: 90_000 }).toBe("big/aaa first.md");
  // The folder's row keeps the keyboard focus, so it is drawn even while off
  // screen: bring it into view first, or the scroll's event, which comes a
  // frame later, shuts the menu the click opens.
  await row(page, "big").scrollIntoViewIfNeeded();
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await row(page, "big").click({ button: "right" });
  await page.locator(".ctx-item", { hasText: "在此新建笔记" }).click();
  await row(page, "big/untitled.md").and(page.locator(".active")).waitFor({ timeout: 90_000 });
  await page.waitForFunction(() => !!document.activeElement?.closest(".cm-content"), null, { timeout: 90_000 });
  await page.keyboard.insertText("fresh words");
  const after = await treePaths(page);
  expect(after.filter((p) => p.startsWith("big/"))).toHaveLength(N + 1);
  expect(after).toContain("big/aaa first.md");
  expect(after).not.toContain(name(N - 1));

  // Dragging a far row onto the other folder moves it.
  await scrollToRow(page, name(N - 3));
  await row(page, name(N - 3)).dragTo(row(page, "dest"));
  await row(page, "dest/" + name(N - 3).slice(4)).waitFor({ timeout: 90_000 });
  const saved = () => storedText(page, "big/untitled.md");
  await expect.poll(saved, { timeout: 90_000 }).toContain("fresh words");
  expect(problems).toEqual([]);
}, 300_000);
