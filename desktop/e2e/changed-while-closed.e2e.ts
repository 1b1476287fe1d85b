// The app opened again in a vault another program changed while it was
// closed: the tree first shows what it knew, then what is on disk. The note
// added meanwhile appears and opens, the one deleted meanwhile goes away and
// is never written back, the text typed before closing is kept, a new note
// made right away lands beside the others, and nothing else changes.
import type { Page } from "playwright-core";
import { expect, test } from "vitest";
import { pageProblems } from "../tests/support/browser";
import { seedBuiltinVault } from "./support/seed";
import { serverAndBrowser } from "./support/lifecycle";
import { clickRow, scrollToRow, treePaths } from "./support/tree";
import { until } from "./support/wait";

const app = serverAndBrowser();
const N = 300;

/**
 * Every file of the built-in vault's private storage with its text (the
 * interface's own folders apart). A file the app moves or removes between the
 * listing and the read makes the walk start over, so the answer is always one
 * whole listing, never a half of one.
 */
const disk = (page: Page) =>
  page.evaluate(async () => {
    const walk = async (dir: FileSystemDirectoryHandle, prefix: string, out: Record<string, string>) => {
      for await (const [name, h] of (dir as unknown as { entries(): AsyncIterable<[string, FileSystemHandle]> }).entries()) {
        if (prefix === "" && (name === ".larko" || name === ".trash")) continue;
        // A save's temporary file is not a note.
        if (name.startsWith(".larko-tmp-")) continue;
        if (h.kind === "directory") await walk(h as FileSystemDirectoryHandle, prefix + name + "/", out);
        else out[prefix + name] = await (await (h as FileSystemFileHandle).getFile()).text();
      }
      return out;
    };
    for (let attempt = 0; ; attempt++) {
      try {
        return await walk(await (await navigator.storage.getDirectory()).getDirectoryHandle("vault--1"), "", {});
      } catch (e) {
        if ((e as DOMException).name !== "NotFoundError" || attempt >= 50) throw e;
        await new Promise((r) => setTimeout(r, 50));
      }
    }
  });

/** The paths of the listing the app saved for its next start, or null. */
const savedListing = (page: Page) =>
  page.evaluate(async () => {
    try {
      const vault = await (await navigator.storage.getDirectory()).getDirectoryHandle("vault--1");
      const cache = await (await vault.getDirectoryHandle(".larko")).getDirectoryHandle("cache");
      return (JSON.parse(await (await (await cache.getFileHandle("paths.json")).getFile()).text()) as { paths: string[] }).paths;
    } catch {
      return null;
    }
  });

test("opened again in a vault changed behind its back: the added note appears, the deleted one goes away, nothing else is lost", async () => {
  const page = await app.browser.context.newPage();
  const problems = pageProblems(page);
  await page.goto(`${app.server.url}/app/`);
  const notes: Record<string, string> = { "keep/open.md": "# open\n\nfirst line", "d1/gone.md": "# gone\n\nto be deleted elsewhere" };
  for (let i = 0; i < N - 2; i++) notes[`d${i % 4}/n${String(i).padStart(3, "0")}.md`] = `# n${i}\n\ntext ${i}\n`;
  await seedBuiltinVault(page, notes, "keep/open.md");

  // The deleted-to-be note was open last; then the kept one, typed in.
  await clickRow(page, "d1/gone.md");
  await page.locator(".cm-content", { hasText: "to be deleted elsewhere" }).waitFor({ timeout: 90_000 });
  await clickRow(page, "keep/open.md");
  const editor = page.locator(".cm-content", { hasText: "first line" });
  await editor.waitFor({ timeout: 90_000 });
  await editor.click();
  await page.keyboard.press("Control+End");
  await page.keyboard.type(" and more");
  await until("the typed text saved", async () => (await disk(page))["keep/open.md"]?.endsWith("first line and more"), 120_000);
  await until("the listing saved for the next start", async () => (await savedListing(page))?.includes("d1/gone.md"), 120_000);
  const before = await disk(page);
  expect(Object.keys(before)).toHaveLength(N);

  // The app closed; another program adds one note and deletes another.
  await page.goto(`${app.server.url}/app/favicon.png`);
  await page.evaluate(async () => {
    const vault = await (await navigator.storage.getDirectory()).getDirectoryHandle("vault--1");
    const keep = await vault.getDirectoryHandle("keep");
    const w = await (await keep.getFileHandle("added.md", { create: true })).createWritable();
    await w.write("# added\n\nwritten by another program");
    await w.close();
    await (await vault.getDirectoryHandle("d1")).removeEntry("gone.md");
  });

  // Opened again: what is on disk shows without a reload.
  await page.goto(`${app.server.url}/app/`);
  await until("the added note in the tree", () => scrollToRow(page, "keep/added.md").then(() => true, () => false), 120_000);
  await until("the deleted note gone from the tree", async () => !(await treePaths(page)).includes("d1/gone.md"), 60_000, async () =>
    (await treePaths(page)).filter((p) => p.startsWith("d1/g")),
  );
  const rows = await treePaths(page);
  expect(rows.filter((p) => p.endsWith(".md"))).toHaveLength(N);

  await page.locator('.ft-row[data-path="keep/added.md"]').click();
  await page.locator(".cm-content", { hasText: "written by another program" }).waitFor({ timeout: 90_000 });

  // A new note at once, in the folder that gained one.
  await page.locator('.ft-row[data-path="keep"]').click({ button: "right" });
  await page.getByText("在此新建笔记", { exact: true }).click();
  await until("the new note on disk", async () => Object.keys(await disk(page)).filter((p) => p.startsWith("keep/")).length === 3, 120_000);

  // Nothing else changed on disk; the deleted note did not come back.
  const after = await disk(page);
  expect(after["d1/gone.md"]).toBeUndefined();
  expect(after["keep/open.md"]).toBe("# open\n\nfirst line and more");
  expect(after["keep/added.md"]).toBe("# added\n\nwritten by another program");
  const made = Object.keys(after).filter((p) => p.startsWith("keep/") && p !== "keep/open.md" && p !== "keep/added.md");
  expect(made).toHaveLength(1);
  const rest = (files: Record<string, string>) => Object.entries(files).filter(([p]) => !p.startsWith("keep/") && p !== "d1/gone.md");
  expect(rest(after)).toEqual(rest(before));
  await until("the new note in the tree", () => scrollToRow(page, made[0]).then(() => true, () => false), 120_000);
  // The next start's listing knows the vault as it is now.
  await until("the saved listing brought up to date", async () => {
    const l = await savedListing(page);
    return !!l && l.includes("keep/added.md") && l.includes(made[0]) && !l.includes("d1/gone.md");
  }, 60_000);
  // The picture page the vault was changed from has no favicon of its own.
  expect(problems.filter((p) => !/favicon\.ico/.test(p))).toEqual([]);
  await page.close();
}, 300_000);
