// Typing right before the tab closes: the last words are still there when
// the app opens again, and typing a closed page left behind is merged into a
// note that changed meanwhile instead of overwriting it.
import type { Page } from "playwright-core";
import { expect, test } from "vitest";
import { seedBuiltinVault } from "./support/seed";
import { serverAndBrowser } from "./support/lifecycle";
import { storedText } from "./support/stored";
import { until } from "./support/wait";

const app = serverAndBrowser();

/** The text of a note in the built-in vault's private storage, or null. */
const readNote = (page: Page, path: string) => storedText(page, path);

/** A page on the app with nothing stored yet (earlier tests of the file share the origin). */
async function freshPage(): Promise<Page> {
  const page = await app.browser.context.newPage();
  await page.goto(`${app.server.url}/app/`);
  await page.evaluate(async () => {
    localStorage.clear();
    const root = await navigator.storage.getDirectory();
    for await (const name of (root as unknown as { keys(): AsyncIterable<string> }).keys()) await root.removeEntry(name, { recursive: true });
  });
  await page.reload();
  return page;
}

const listNotes = (page: Page) =>
  page.evaluate(async () => {
    const vault = await (await navigator.storage.getDirectory()).getDirectoryHandle("vault--1");
    const out: string[] = [];
    for await (const [name, h] of (vault as unknown as { entries(): AsyncIterable<[string, FileSystemHandle]> }).entries()) if (h.kind === "file") out.push(name);
    return out.sort();
  });

// A long note (past 64 KiB) reports its text in idle time, not per keystroke:
// closing the page before, during or after that read loses nothing either.
const LONG = "# keep\n\n" + "a filler line of a long note\n".repeat(3000) + "first line";

test.each([
  { delay: 200, layout: "desktop", body: "short" },
  { delay: 500, layout: "desktop", body: "short" },
  { delay: 300, layout: "phone", body: "short" },
  { delay: 100, layout: "desktop", body: "long" },
  { delay: 400, layout: "desktop", body: "long" },
])("a line typed $delay ms before the tab closes is in the note when the app opens again ($layout layout, $body note)", async ({ delay, layout, body }) => {
  let page = await freshPage();
  const start = body === "long" ? LONG : "# keep\n\nfirst line";
  try {
    await seedBuiltinVault(page, { "keep.md": start }, "keep.md");
    await page.locator('.ft-row[data-path="keep.md"]').click();
    const editor = page.locator(".cm-content");
    // A long note's last line is drawn only once scrolled to: start at its heading.
    const line = body === "long" ? "keep" : "first line";
    await editor.locator(".cm-line", { hasText: line }).waitFor();
    if (layout === "phone") {
      await page.setViewportSize({ width: 400, height: 800 });
      await page.locator(".m-shell").waitFor();
      await editor.locator(".cm-line", { hasText: line }).waitFor();
    }
    await editor.locator(".cm-line", { hasText: line }).click();
    await page.keyboard.press(body === "long" ? "Control+End" : "End");
    if (body === "long") await editor.locator(".cm-line", { hasText: "first line" }).waitFor();
    if (body === "long") {
      // Enter as a key: a "\n" inside inserted text is read back from the page
      // wrongly by CodeMirror far down a long note (a line break elsewhere lost).
      await page.keyboard.press("Enter");
      await page.keyboard.insertText("last words before closing");
    } else await page.keyboard.insertText("\nlast words before closing");
    await new Promise((r) => setTimeout(r, delay));
    await page.close({ runBeforeUnload: true });
    await until("the page to close", async () => page.isClosed());

    page = await app.browser.context.newPage();
    await page.goto(`${app.server.url}/app/`);
    const text = await until("the note with the last words", async () => {
      const t = await readNote(page, "keep.md");
      return t?.includes("last words before closing") ? t : null;
    });
    expect(text).toBe(start + "\nlast words before closing");
    // The note opens at its top: a long one's last line is not drawn there.
    await page.locator(".cm-content", { hasText: body === "long" ? "a filler line" : "last words before closing" }).waitFor();
    // Merged once: nothing waits any more.
    await until("the journal to empty", async () => (await page.evaluate(() => localStorage.getItem("pelnik.unsavedEdits"))) === null);
    expect(await listNotes(page)).toEqual(["keep.md"]);
  } finally {
    if (!page.isClosed()) await page.close();
  }
});

test.each([
  {
    name: "a change elsewhere in the note is merged with the typing",
    disk: "changed on disk\nb\nc\n",
    expected: "changed on disk\nb\nc\ntyped at the end\n",
    conflict: false,
  },
  {
    name: "a change of the same line keeps the typing and the other text in a conflict copy",
    disk: "a\nb\nc changed on disk\n",
    expected: "a\nb\nc typed at the end\n",
    conflict: true,
  },
])("typing a closed page left behind: $name", async ({ disk, expected, conflict }) => {
  const page = await freshPage();
  try {
    // The note as it is on disk now, and the typing a page put down before
    // it went away, made on the text the note had then.
    await seedBuiltinVault(page, { "n.md": disk, "other.md": "x" }, "n.md");
    await page.evaluate(
      ({ base, text }) =>
        localStorage.setItem("pelnik.unsavedEdits", JSON.stringify([{ vault: -1, path: "n.md", text, base, at: Date.now() }])),
      { base: "a\nb\nc\n", text: conflict ? "a\nb\nc typed at the end\n" : "a\nb\nc\ntyped at the end\n" },
    );
    await page.reload();
    const text = await until("the merged note", async () => {
      const t = await readNote(page, "n.md");
      return t !== null && t !== disk ? t : null;
    });
    expect(text).toBe(expected);
    const names = await until("the journal to empty", async () =>
      (await page.evaluate(() => localStorage.getItem("pelnik.unsavedEdits"))) === null ? listNotes(page) : null,
    );
    const copies = names.filter((n) => n.includes(".conflict-"));
    expect(copies.length).toBe(conflict ? 1 : 0);
    if (conflict) expect(await readNote(page, copies[0])).toContain("c changed on disk");
  } finally {
    if (!page.isClosed()) await page.close();
  }
});
