// Live preview, links, "[[" completion, image insertion and line endings in
// Debian's Chromium, through the editor test page.
import { expect, test } from "vitest";
import { harnessPage } from "./support/lifecycle";

const harness = harnessPage();

type Props = Record<string, unknown>;

async function mount(id: string, props: Props) {
  await harness.page.evaluate(([i, p]) => window.__h.set(i as string, p as Props), [id, props] as const);
  await harness.page.locator(`[data-editor-id="${id}"] .cm-content`).waitFor();
}
async function unmount(id: string) {
  await harness.page.evaluate((i) => window.__h.remove(i), id);
}
const text = (id: string) => harness.page.evaluate((i) => window.__h.view(i)!.state.doc.toString(), id);
const lastEdit = () => harness.page.evaluate(() => window.__h.edits.at(-1)?.text ?? null);
const frame = () => harness.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
/** Texts of the hidden markup spans of editor `id`. */
const hiddenTexts = (id: string) =>
  harness.page.evaluate((i) => Array.from(document.querySelectorAll(`[data-editor-id="${i}"] .cm-live-marker`)).map((e) => e.textContent), id);

const NOTE = [
  "# Title",
  "",
  "Some **bold** and **more** text with a [link](../other/Note%20B.md) and https://example.org/x.",
  "",
  "- [ ] open task",
  "- [x] done task",
  "- bullet",
  "  1. number",
  "",
  "```js",
  "**not bold**",
  "```",
  "",
  "> [!tip] Callout",
  "",
  "---",
  "[ext](javascript:void(0) [ext](javascript:alert%281%29) [mail](mailto:a@b.c)",
].join("\n");

test("markup hides away from the cursor; tasks toggle as undoable edits; links open", async () => {
  await mount("lp", { doc: NOTE, currentPath: "notes/a.md" });
  const root = harness.page.locator('[data-editor-id="lp"]');
  // Unfocused: everything rendered.
  await expect.poll(() => root.locator(".cm-live-h1").count()).toBe(1);
  expect(await root.locator(".cm-live-bold").allTextContents()).toEqual(["bold", "more"]);
  const before = await hiddenTexts("lp");
  expect(before).toEqual(expect.arrayContaining(["# ", "**", "[", "](../other/Note%20B.md)", "> [!tip] ", "---"]));
  expect(before.filter((t) => t === "**")).toHaveLength(4);
  expect(await root.locator(".cm-live-fence").count()).toBe(3);
  expect(await root.locator(".cm-live-fence .cm-live-bold").count()).toBe(0);
  expect(await root.locator(".cm-live-callout.cm-callout-tip").count()).toBe(1);
  expect(await root.locator(".cm-live-bullet").count()).toBe(1);
  expect(await root.locator(".cm-live-olmark").allTextContents()).toEqual(["1."]);
  expect(await root.locator(".cm-live-list-indent").count()).toBe(1);
  expect(await root.locator(".cm-task-checkbox").count()).toBe(2);
  expect(await root.locator(".cm-task-checked-text").allTextContents()).toEqual(["done task"]);
  expect(await root.locator(".cm-live-link").evaluateAll((els) => els.map((e) => e.getAttribute("data-href")))).toEqual([
    "../other/Note%20B.md",
    "https://example.org/x",
    "javascript:void(0",
    "javascript:alert%281%29",
    "mailto:a@b.c",
  ]);

  // Cursor inside the first bold word: its asterisks show, the other match stays rendered.
  await harness.page.evaluate(() => {
    const v = window.__h.view("lp")!;
    const at = v.state.doc.toString().indexOf("bold") + 2;
    v.focus();
    v.dispatch({ selection: { anchor: at } });
  });
  await frame();
  expect(await root.locator(".cm-live-bold").allTextContents()).toEqual(["more"]);
  expect((await hiddenTexts("lp")).filter((t) => t === "**")).toHaveLength(2);
  // One character after the construct still counts as near.
  await harness.page.evaluate(() => {
    const v = window.__h.view("lp")!;
    const s = v.state.doc.toString();
    v.dispatch({ selection: { anchor: s.indexOf("**more**") + 9 } });
  });
  await frame();
  expect(await root.locator(".cm-live-bold").allTextContents()).toEqual(["bold"]);

  // Task box: one ordinary edit, reported and undoable.
  await root.locator(".cm-task-checkbox").first().dispatchEvent("mousedown", { button: 0 });
  await expect.poll(() => text("lp")).toContain("- [x] open task");
  await expect.poll(lastEdit).toContain("- [x] open task");
  await expect.poll(() => root.locator(".cm-task-checked").count()).toBe(2);
  await root.locator(".cm-task-checkbox").nth(1).dispatchEvent("mousedown", { button: 0 });
  await expect.poll(() => text("lp")).toContain("- [ ] done task");
  await harness.page.keyboard.press("Control+z");
  await harness.page.keyboard.press("Control+z");
  await expect.poll(() => text("lp")).toBe(NOTE);

  // Links: vault paths resolve against the note; external ones go out only with a safe scheme.
  await harness.page.evaluate(() => {
    window.__opened = [];
    window.open = ((u: string) => {
      window.__opened.push(String(u));
      return null;
    }) as typeof window.open;
    window.__h.view("lp")!.contentDOM.blur();
  });
  await frame();
  for (const href of ["../other/Note%20B.md", "https://example.org/x", "javascript:void(0", "javascript:alert%281%29", "mailto:a@b.c"]) {
    await root.locator(`.cm-live-link[data-href="${href}"]`).first().dispatchEvent("mousedown", { button: 0 });
  }
  expect(await harness.page.evaluate(() => window.__h.opened)).toEqual(["other/Note B.md"]);
  expect(await harness.page.evaluate(() => window.__opened)).toEqual(["https://example.org/x", "mailto:a@b.c"]);
  expect(await text("lp")).toBe(NOTE);

  // The same links in the read view.
  await harness.page.evaluate(() => window.__h.set("lp", { mode: "read", onModeChange: () => undefined }));
  const preview = root.locator(".md-preview");
  await preview.locator("a", { hasText: "link" }).click();
  await preview.locator("a", { hasText: "ext" }).click().catch(() => undefined);
  expect(await harness.page.evaluate(() => window.__h.opened)).toEqual(["other/Note B.md", "other/Note B.md"]);
  expect(await harness.page.evaluate(() => window.__opened)).toEqual(["https://example.org/x", "mailto:a@b.c"]);
  await unmount("lp");
});

test("Enter, joins and pasted lines in a scrolled long note redecorate as a full build would", async () => {
  const block = (i: number) =>
    [`## Part ${i}`, "", `Text **b${i}** and *i* with [l](u${i}).`, "- item", "  - nested", `- [ ] task ${i}`, "", "> quote", "", "| a | b |", "| - | - |", "| 1 | 2 |", ""].join("\n");
  const doc = Array.from({ length: 400 }, (_, i) => block(i)).join("\n");
  await mount("lines", { doc, currentPath: "lines.md" });
  const page = harness.page;
  // The cursor in the middle of the note, on a line of text: lines above and below it are off screen.
  await page.evaluate(() => {
    const v = window.__h.view("lines")!;
    const at = v.state.doc.toString().indexOf("Text **b200**");
    v.dispatch({ selection: { anchor: at + 5 }, scrollIntoView: true });
    v.focus();
  });
  await frame();
  const diff = () => page.evaluate(() => window.__h.decorationDiff("lines"));
  const steps: [string, () => Promise<void>][] = [
    ["Enter mid-line", () => page.keyboard.press("Enter")],
    ["Backspace joins the lines again", () => page.keyboard.press("Backspace")],
    ["Enter at the end of a list item", async () => {
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("End");
      await page.keyboard.press("Enter");
    }],
    ["several lines typed", async () => {
      await page.keyboard.type("- new item");
      await page.keyboard.press("Enter");
      await page.keyboard.type("**x**");
      await page.keyboard.press("Enter");
    }],
    ["a fence opened on a new line", async () => {
      await page.keyboard.type("```");
      await page.keyboard.press("Enter");
    }],
    ["lines deleted from the keyboard", async () => {
      for (let i = 0; i < 8; i++) await page.keyboard.press("Shift+ArrowUp");
      await page.keyboard.press("Delete");
    }],
    ["Enter at the bottom of the screen", async () => {
      await page.evaluate(() => {
        const v = window.__h.view("lines")!;
        const line = v.state.doc.lineAt(v.viewport.to - 1);
        v.dispatch({ selection: { anchor: line.from } });
      });
      await page.keyboard.press("Enter");
      await page.keyboard.press("Enter");
    }],
  ];
  for (const [what, step] of steps) {
    await step();
    await frame();
    expect(await diff(), what).toEqual([]);
  }
  // Undo takes every step back: the note is as it was.
  for (let i = 0; i < 40 && (await text("lines")) !== doc; i++) await page.keyboard.press("Control+z");
  expect(await text("lines")).toBe(doc);
  expect(await diff()).toEqual([]);
  await unmount("lines");
});

test("[[ completion offers matching titles and inserts the whole link", async () => {
  const wikiTitles = ["Alpha", "Beta", "alphabet soup", "Gamma"].map((t) => ({ title: t, path: `n/${t}.md` }));
  await mount("wc", { doc: "See ", currentPath: "n/x.md", wikiTitles });
  await harness.page.locator('[data-editor-id="wc"] .cm-content').click();
  await harness.page.keyboard.press("Control+End");
  await harness.page.keyboard.type("[[ALP");
  const options = harness.page.locator(".cm-tooltip-autocomplete li");
  await expect.poll(() => options.allTextContents()).toEqual(["Alphan/Alpha.md", "alphabet soupn/alphabet soup.md"]);
  await harness.page.waitForTimeout(120); // the list takes keys after its interaction delay
  await harness.page.keyboard.press("ArrowDown");
  await harness.page.keyboard.press("Enter");
  await expect.poll(() => text("wc")).toBe("See [[alphabet soup]]");
  expect(await harness.page.evaluate(() => window.__h.view("wc")!.state.selection.main.head)).toBe("See [[alphabet soup]]".length);
  await harness.page.keyboard.type(" [[zz");
  await frame();
  expect(await options.count()).toBe(0);
  await unmount("wc");
});

test("images: shown inline, pasted and dropped by the attach modes", async () => {
  const png =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";
  await harness.page.evaluate((u) => (window.__h.images = { "a/b/Attachments/x 1.png": u }), png);
  await mount("im", {
    doc: "![one](Attachments/x%201.png)\n\ntext ![[missing.png]] end\n",
    currentPath: "a/b/n.md",
    withImages: true,
  });
  const root = harness.page.locator('[data-editor-id="im"]');
  await expect.poll(() => root.locator("img.cm-live-img.alone").count()).toBe(1);
  expect(await root.locator("img.cm-live-img").getAttribute("data-src")).toBe("Attachments/x%201.png");
  await expect.poll(() => root.locator(".cm-live-img-missing").allTextContents()).toEqual(["图片未找到：missing.png"]);

  async function pasteImage(name: string) {
    await harness.page.evaluate((n) => {
      const dt = new DataTransfer();
      dt.items.add(new File([new Uint8Array([137, 80, 78, 71])], n, { type: "image/png" }));
      document.querySelector('[data-editor-id="im"] .cm-content')!.dispatchEvent(
        new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }),
      );
    }, name);
  }
  const cases: [string, string, string][] = [
    ["subfolder", "a#1 (2).png", "![](Attachments/a%231%20%282%29.png)"],
    ["beside", "100%.png", "![](100%25.png)"],
    ["vault", "q?.png", "![](../../Attachments/q%3F.png)"],
  ];
  for (const [mode, name, link] of cases) {
    await harness.page.evaluate((m) => {
      window.__h.attachMode = m;
      const v = window.__h.view("im")!;
      v.focus();
      v.dispatch({ selection: { anchor: v.state.doc.length } });
    }, mode);
    await pasteImage(name);
    await expect.poll(() => text("im")).toContain(link);
  }
  // Dropped at a position.
  await harness.page.evaluate(() => (window.__h.attachMode = "subfolder"));
  const box = (await root.locator(".cm-line").first().boundingBox())!;
  await harness.page.evaluate(
    ([x, y]) => {
      const dt = new DataTransfer();
      dt.items.add(new File([new Uint8Array([1])], "drop.png", { type: "image/png" }));
      const target = document.querySelector('[data-editor-id="im"] .cm-content')!;
      target.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, clientX: x, clientY: y, bubbles: true, cancelable: true }));
    },
    [box.x + 1, box.y + box.height / 2] as const,
  );
  await expect.poll(() => text("im")).toContain("![](Attachments/drop.png)");
  // The editor's own drop handling (the file's bytes as text) never runs for an image.
  expect(await text("im")).not.toContain("\u0001");
  expect(await harness.page.evaluate(() => window.__h.pasted.map((p) => p.notePath))).toEqual(Array(4).fill("a/b/n.md"));
  await unmount("im");
});

test("a CRLF note keeps its line endings after an edit", async () => {
  await mount("crlf", { doc: "# A\r\n\r\nline one\r\nline two\r\n", currentPath: "c.md" });
  await harness.page.evaluate(() => {
    const v = window.__h.view("crlf")!;
    v.focus();
    v.dispatch({ selection: { anchor: v.state.doc.line(3).to } });
  });
  await harness.page.keyboard.type("!");
  await harness.page.keyboard.press("Enter");
  await harness.page.keyboard.type("new");
  await expect.poll(lastEdit).toBe("# A\r\n\r\nline one!\r\nnew\r\nline two\r\n");
  await unmount("crlf");
  // An LF note stays LF.
  await mount("lf", { doc: "a\nb\n", currentPath: "l.md" });
  await harness.page.evaluate(() => {
    const v = window.__h.view("lf")!;
    v.focus();
    v.dispatch({ selection: { anchor: 1 } });
  });
  await harness.page.keyboard.press("Enter");
  await expect.poll(lastEdit).toBe("a\n\nb\n");
  await unmount("lf");
});

declare global {
  interface Window {
    __opened: string[];
  }
}
