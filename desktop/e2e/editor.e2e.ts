// The editor in Debian's Chromium: typing, paste, the search panel, jumps,
// renames while typing, and outside changes made while the page is shown.
import { beforeEach, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { pageProblems } from "../tests/support/browser";
import { harnessAndBrowser } from "./support/lifecycle";
import { makeNote } from "../bench/note.mjs";

const live = harnessAndBrowser();
let page: Page;
let problems: string[];

beforeEach(async () => {
  await page?.close();
  page = await live.browser.context.newPage();
  problems = pageProblems(page);
  await page.goto(live.harness.url);
  await page.locator("body[data-ready]").waitFor({ state: "attached" });
});

type Props = Record<string, unknown>;

async function mount(id: string, props: Props) {
  await page.evaluate(([i, p]) => window.__h.set(i as string, p as Props), [id, props] as const);
  await page.locator(`[data-editor-id="${id}"] .cm-content`).waitFor();
}

function content(id: string) {
  return page.locator(`[data-editor-id="${id}"] .cm-content`);
}

/** The editor's text and main selection, read from its CodeMirror view. */
async function editorState(id: string) {
  return page.evaluate((i) => {
    const view = window.__h.view(i)!;
    return { text: view.state.doc.toString(), anchor: view.state.selection.main.anchor, head: view.state.selection.main.head };
  }, id);
}

async function lastEdit() {
  return page.evaluate(() => window.__h.edits.at(-1) ?? null);
}

async function paste(id: string, data: { text?: string; image?: boolean }) {
  await page.evaluate(
    ([i, d]) => {
      const dt = new DataTransfer();
      if (d.text !== undefined) dt.setData("text/plain", d.text);
      if (d.image) dt.items.add(new File([new Uint8Array([137, 80, 78, 71])], "shot.png", { type: "image/png" }));
      const target = document.querySelector(`[data-editor-id="${i}"] .cm-content`)!;
      target.dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
    },
    [id, data] as const,
  );
}

const frame = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));

test("typing reports every change with the whole text and the note's path", async () => {
  await mount("main", { doc: "# Title\n", currentPath: "notes/a.md" });
  await content("main").click();
  await page.keyboard.press("Control+End");
  await page.keyboard.type("Hello 世界");
  await expect.poll(lastEdit).toEqual({ id: "main", path: "notes/a.md", text: "# Title\nHello 世界" });
  // Markdown keymap: Enter continues a list item.
  await page.keyboard.press("Enter");
  await page.keyboard.type("- one");
  await page.keyboard.press("Enter");
  await page.keyboard.type("two");
  expect((await editorState("main")).text).toBe("# Title\nHello 世界\n- one\n- two");
  expect(problems).toEqual([]);
});

test("text of several lines committed as one input lands whole, with no break lost above it", async () => {
  // Similar lines over more than a screen: read back from the DOM, such an
  // input used to drop a line break dozens of lines above the cursor.
  const doc = Array.from({ length: 120 }, (_, i) => `line ${i} some words here`).join("\n");
  await mount("main", { doc, currentPath: "long.md" });
  await content("main").click();
  await page.keyboard.press("Control+End");
  for (const [input, want] of [
    ["\nfirst added\nsecond", doc + "\nfirst added\nsecond"],
    ["\r\nthird\r\n", doc + "\nfirst added\nsecond\nthird\n"],
  ] as const) {
    await page.keyboard.insertText(input);
    await expect.poll(async () => (await editorState("main")).text).toBe(want);
    await expect.poll(async () => (await lastEdit())?.text).toBe(want);
    const st = await editorState("main");
    expect(st.head).toBe(want.length);
  }
  // Over a selection in the middle: the selection is replaced, the cursor after the text.
  const at = doc.indexOf("line 60");
  await page.evaluate((a) => window.__h.view("main")!.dispatch({ selection: { anchor: a, head: a + 7 } }), at);
  await page.keyboard.insertText("x\ny");
  const mid = await editorState("main");
  expect(mid.text.slice(at - 1, at + 12)).toBe("\nx\ny some wor");
  expect(mid.text.split("\n").length).toBe(125);
  expect(mid.head).toBe(at + 3);
  // One undo step per input.
  await page.keyboard.press("Control+z");
  expect((await editorState("main")).text).toBe(doc + "\nfirst added\nsecond\nthird\n");
  expect(problems).toEqual([]);
});

test("paste: text, a URL over a selection, an image to the owner's store", async () => {
  await mount("main", { doc: "see here\n", currentPath: "dir/n.md" });
  await content("main").click();
  await page.keyboard.press("Control+End");
  await paste("main", { text: "pasted text" });
  await expect.poll(async () => (await editorState("main")).text).toBe("see here\npasted text");

  // Select "here" and paste a URL: it becomes a Markdown link.
  await page.evaluate(() => {
    window.__h.view("main")!.dispatch({ selection: { anchor: 4, head: 8 } });
  });
  await paste("main", { text: "https://example.org/x" });
  await expect.poll(async () => (await editorState("main")).text).toBe("see [here](https://example.org/x)\npasted text");

  // An image never enters the text as data: it goes to onPasteImage and is linked relative to the note.
  await page.evaluate(() => {
    window.__h.view("main")!.dispatch({ selection: { anchor: 0 } });
  });
  await paste("main", { image: true, text: "ignored" });
  await expect.poll(async () => (await editorState("main")).text).toBe(
    "![](../Attachments/pasted%20image.png)see [here](https://example.org/x)\npasted text",
  );
  expect(await page.evaluate(() => window.__h.pasted)).toEqual([{ name: "shot.png", type: "image/png", notePath: "dir/n.md" }]);
  expect(problems).toEqual([]);
});

test("search panel: opens at the top with Chinese phrases and finds matches", async () => {
  await mount("main", { doc: "alpha beta\ngamma beta\n", currentPath: "s.md" });
  await content("main").click();
  await page.keyboard.press("Control+f");
  const panel = page.locator('[data-editor-id="main"] .cm-panels-top .cm-search');
  await panel.waitFor();
  expect(await panel.locator("input[name=search]").getAttribute("placeholder")).toBe("查找");
  expect(await panel.locator("input[name=replace]").getAttribute("placeholder")).toBe("替换");
  expect(await panel.locator("button[name=next]").innerText()).toBe("下一个");
  expect(await panel.locator("button[name=replaceAll]").innerText()).toBe("全部替换");
  await panel.locator("input[name=search]").click();
  await page.keyboard.type("beta");
  await page.keyboard.press("Enter");
  let s = await editorState("main");
  expect([s.anchor, s.head]).toEqual([6, 10]);
  await page.keyboard.press("Enter");
  s = await editorState("main");
  expect([s.anchor, s.head]).toEqual([17, 21]);
  await page.keyboard.press("Escape");
  await panel.waitFor({ state: "detached" });
});

test("pelnik-jump moves only the editor showing the named note", async () => {
  const text = "# A\n\nline two\n\n## B\nmore\n";
  await mount("main", { doc: text, currentPath: "a.md" });
  await mount("split", { doc: text.replace("A", "Z"), currentPath: "b.md" });
  await content("main").click();
  const before = await editorState("main");

  await page.evaluate(() => window.__h.requestJump({ path: "b.md", offset: 14 }));
  await expect.poll(async () => (await editorState("split")).head).toBe(14);
  expect(await editorState("main")).toEqual(before);
  expect(await page.evaluate(() => !!document.activeElement?.closest('[data-editor-id="split"]'))).toBe(true);

  // By editor id, and an offset past the end moves nothing.
  await page.evaluate(() => window.__h.requestJump({ editorId: "main", offset: 6 }));
  await expect.poll(async () => (await editorState("main")).head).toBe(6);
  expect((await editorState("split")).head).toBe(14);
  await page.evaluate(() => window.__h.requestJump({ path: "a.md", offset: 9999 }));
  await frame();
  expect((await editorState("main")).head).toBe(6);

  // The bare-number form moves the focused editor only.
  await page.evaluate(() => window.dispatchEvent(new CustomEvent("pelnik-jump", { detail: 3 })));
  await expect.poll(async () => (await editorState("main")).head).toBe(3);
  expect((await editorState("split")).head).toBe(14);

  // jumpTo {path, line}: the start of the line, clamped to the last line.
  await page.evaluate(() => window.__h.set("main", { jumpTo: { path: "a.md", line: 3 } }));
  await expect.poll(async () => (await editorState("main")).head).toBe(5);
  await page.evaluate(() => window.__h.set("main", { jumpTo: { path: "a.md", line: 99 } }));
  await expect.poll(async () => (await editorState("main")).head).toBe(text.length);
  await page.evaluate(() => window.__h.set("split", { jumpTo: { path: "a.md", line: 1 } }));
  await frame();
  expect((await editorState("split")).head).toBe(14);

  // A jump switches a read view back to editing.
  await page.evaluate(() => window.__h.set("split", { mode: "read", onModeChange: undefined }));
  await page.keyboard.press("Escape");
  await page.locator('[data-editor-id="split"]').click();
  await page.keyboard.press("Control+e");
  await page.locator('[data-editor-id="split"] .md-preview').waitFor();
  await page.evaluate(() => window.__h.requestJump({ path: "b.md", offset: 2 }));
  await page.locator('[data-editor-id="split"] .md-preview').waitFor({ state: "detached" });
  await expect.poll(async () => (await editorState("split")).head).toBe(2);
});

test("a rename while typing keeps the cursor and the undo history; another note replaces them", async () => {
  await mount("main", { doc: "start\n", currentPath: "Old.md", noteKey: "note-1" });
  await content("main").click();
  await page.keyboard.press("Control+End");
  await page.keyboard.type("abc");
  await page.evaluate(() => window.__h.set("main", { currentPath: "New name.md" }));
  await page.keyboard.type("def");
  const s = await editorState("main");
  expect(s.text).toBe("start\nabcdef");
  expect(s.head).toBe(12);
  expect(await lastEdit()).toEqual({ id: "main", path: "New name.md", text: "start\nabcdef" });
  expect(await page.evaluate(() => document.activeElement?.closest(".cm-editor") !== null)).toBe(true);
  // Undo reaches back across the rename to the original text.
  for (let i = 0; i < 6; i++) await page.keyboard.press("Control+z");
  expect((await editorState("main")).text).toBe("start\n");

  // A different note: fresh state, nothing to undo.
  await page.keyboard.type("x");
  await page.evaluate(() => window.__h.set("main", { currentPath: "Other.md", noteKey: "note-2", doc: "other" }));
  await frame();
  await content("main").click();
  await page.keyboard.press("Control+z");
  expect((await editorState("main")).text).toBe("other");
});

test("changes made while the page is shown are not overwritten by the next keystroke", async () => {
  await mount("main", { doc: "- [ ] one\n- [ ] two\n", currentPath: "t.md" });
  await content("main").click();
  await page.keyboard.press("Control+e");
  const preview = page.locator('[data-editor-id="main"] .md-preview');
  await preview.waitFor();
  await preview.locator("input[type=checkbox]").nth(1).click();
  await expect.poll(lastEdit).toEqual({ id: "main", path: "t.md", text: "- [ ] one\n- [x] two\n" });
  await expect.poll(() => preview.locator("input[type=checkbox]").nth(1).isChecked()).toBe(true);

  // A pulled version arrives while reading (the owner sets the text, no edit).
  await page.evaluate(() => window.__h.set("main", { doc: "- [ ] one\n- [x] two\n- [ ] three\n" }));
  await expect.poll(() => preview.locator("input[type=checkbox]").count()).toBe(3);

  await page.keyboard.press("Control+e");
  await preview.waitFor({ state: "detached" });
  await content("main").click();
  await page.keyboard.press("Control+End");
  await page.keyboard.type("!");
  expect(await lastEdit()).toEqual({ id: "main", path: "t.md", text: "- [ ] one\n- [x] two\n- [ ] three\n!" });
  // The tick is an undoable edit, the pulled text is not.
  await page.keyboard.press("Control+z");
  await page.keyboard.press("Control+z");
  expect((await editorState("main")).text).toBe("- [ ] one\n- [ ] two\n- [ ] three\n");
  expect(problems).toEqual([]);
});

test("Ctrl+E toggles only the focused editor; theme change keeps the undo history", async () => {
  await mount("main", { doc: "m", currentPath: "m.md" });
  await mount("split", { doc: "s", currentPath: "s.md" });
  await content("split").click();
  await page.keyboard.press("Control+e");
  expect(await page.getAttribute('[data-editor-id="split"]', "data-mode")).toBe("read");
  expect(await page.getAttribute('[data-editor-id="main"]', "data-mode")).toBe("edit");

  // Focus outside both editors: only the first one in the page toggles.
  await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
  await page.keyboard.press("Control+e");
  expect(await page.getAttribute('[data-editor-id="main"]', "data-mode")).toBe("read");
  expect(await page.getAttribute('[data-editor-id="split"]', "data-mode")).toBe("read");
  await page.keyboard.press("Control+e");
  expect(await page.getAttribute('[data-editor-id="main"]', "data-mode")).toBe("edit");

  await content("main").click();
  await page.keyboard.press("End");
  await page.keyboard.type("ore");
  await page.evaluate(() => window.__h.set("main", { theme: "dark" }));
  await frame();
  expect(await page.locator('[data-editor-id="main"] .cm-editor').evaluate((e) => getComputedStyle(e).backgroundColor)).toBe(
    "rgb(40, 44, 52)",
  );
  await content("main").click();
  await page.keyboard.press("Control+z");
  expect((await editorState("main")).text).toBe("m");
});

test("typing in the middle of a 1 MB note re-parses no further than past the screen, and the whole text is reported", async () => {
  const doc = makeNote(1_000_000);
  await page.evaluate(() => (window.__h.maxEdits = 1));
  await mount("big", { doc, currentPath: "big.md" });
  const mid = doc.indexOf("\n", doc.length >> 1);
  // A jump into the middle, as an outline entry or a search hit makes.
  await page.evaluate((offset) => window.__h.requestJump({ offset, editorId: "big" }), mid);
  await expect.poll(() => page.evaluate(() => window.__h.view("big")!.state.selection.main.head)).toBe(mid);
  const parse = () => page.evaluate(() => window.__h.parse("big"));
  // At rest, the tree covers the screen and a margin past it, not the rest of the note.
  await expect.poll(async () => (await parse()).running, { timeout: 120_000 }).toBe(false);
  const rest = await parse();
  expect(rest.tree).toBeGreaterThanOrEqual(rest.viewportTo);
  expect(rest.tree).toBeLessThan(rest.length - 200_000);
  for (const key of ["KeyX", "KeyY", "KeyZ"]) {
    await page.keyboard.press(key);
    const now = await parse();
    expect(now.tree).toBeLessThan(now.length - 200_000);
  }
  // What the owner gets is the whole text with the keys in place.
  const want = doc.slice(0, mid) + "xyz" + doc.slice(mid);
  await expect.poll(async () => (await page.evaluate(() => window.__h.edits.at(-1)?.text.length ?? 0)), { timeout: 60_000 }).toBe(want.length);
  expect(await page.evaluate((w) => window.__h.edits.at(-1)!.text === w, want)).toBe(true);
  expect(problems).toEqual([]);
});

test("a lone cursor is the browser's caret; a selected range is drawn, typed over, and undone", async () => {
  await mount("main", { doc: "alpha beta\ngamma delta\n", currentPath: "c.md" });
  await content("main").click();
  await page.keyboard.press("Control+Home");
  const look = () =>
    page.evaluate(() => {
      const box = document.querySelector('[data-editor-id="main"]')!;
      const content = box.querySelector(".cm-content")!;
      return {
        caret: getComputedStyle(content).caretColor,
        cursors: box.querySelectorAll(".cm-cursorLayer .cm-cursor").length,
        ranges: box.querySelectorAll(".cm-selectionLayer .cm-selectionBackground").length,
      };
    });
  const transparent = "rgba(0, 0, 0, 0)";
  // One cursor: the caret is visible and nothing is drawn over the text.
  const plain = await look();
  expect(plain.caret).not.toBe(transparent);
  expect([plain.cursors, plain.ranges]).toEqual([0, 0]);
  // A range across a line break: its background and the drawn cursor, the native caret hidden.
  await page.keyboard.press("Shift+ArrowDown");
  await page.keyboard.press("Shift+End");
  await expect.poll(look).toMatchObject({ caret: transparent, cursors: 1 });
  expect((await look()).ranges).toBeGreaterThan(0);
  await page.keyboard.type("X");
  expect((await editorState("main")).text).toBe("X\n");
  await expect.poll(look).toEqual(plain);
  await page.keyboard.press("Control+z");
  expect((await editorState("main")).text).toBe("alpha beta\ngamma delta\n");
  await expect.poll(async () => (await look()).ranges).toBeGreaterThan(0);
  await page.keyboard.press("ArrowRight");
  await expect.poll(look).toEqual(plain);
  await page.keyboard.type("!");
  expect((await editorState("main")).text).toBe("alpha beta\ngamma delta!\n");
  expect(problems).toEqual([]);
});
