// Syntax highlighting in a long note, in Debian's Chromium: the lines on
// screen are highlighted wherever the note is scrolled, in both themes, and
// what is typed there is highlighted as it is typed.
import { expect, test } from "vitest";
import { makeNote } from "../bench/note.mjs";
import { harnessPage } from "./support/lifecycle";

const harness = harnessPage();
const page = () => harness.page;

/** The font weight of the first text on screen holding `word` (the weight of the element around it). */
const weightOf = (id: string, word: string) =>
  page().evaluate(([id, w]) => {
    const box = document.querySelector(`[data-editor-id="${id}"] .cm-scroller`)!.getBoundingClientRect();
    const walk = document.createTreeWalker(document.querySelector(`[data-editor-id="${id}"] .cm-content`)!, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      const el = n.parentElement!;
      const r = el.getBoundingClientRect();
      if (n.textContent!.includes(w) && r.bottom > box.top && r.top < box.bottom) return getComputedStyle(el).fontWeight;
    }
    return null;
  }, [id, word] as const);

test.each([["light"], ["dark"]])("a long note scrolled to its middle and typed into: highlighted (%s theme)", async (theme) => {
  const doc = makeNote(400_000);
  await page().evaluate(([d, th]) => window.__h.set(`hl-${th}`, { doc: d, currentPath: `${th}.md`, livePreviewOn: false, theme: th }), [doc, theme] as const);
  await page().locator(`[data-editor-id="hl-${theme}"] .cm-line`).first().waitFor();
  // Far down the note, past thousands of blocks.
  const at = doc.indexOf("Paragraph", Math.floor(doc.length * 0.6));
  await page().evaluate(([pos, id]) => {
    const v = window.__h.view(id)!;
    v.dispatch({ selection: { anchor: pos }, scrollIntoView: true });
    v.focus();
  }, [at, `hl-${theme}`] as const);
  await expect.poll(() => weightOf(`hl-${theme}`, "bold"), { timeout: 90_000 }).toBe("700");
  await page().keyboard.type("**zzq** ");
  await expect.poll(() => weightOf(`hl-${theme}`, "zzq"), { timeout: 90_000 }).toBe("700");
  // Plain words around it stay plain.
  await expect.poll(() => weightOf(`hl-${theme}`, " text"), { timeout: 90_000 }).not.toBe("700");
});

// Frontmatter at the top of a note is never a heading: its closing "---"
// is no heading underline, whether the note is opened or the frontmatter
// typed by hand (a long one too, beyond what a reparse starts over with), with
// live preview on or off. A "---" under text later in the note still is one.
const FRONT = "---\ntitle: 买菜清单\n# 注释 a YAML comment\ndescription: a list of what to buy at the market on Saturday morning, kept short and in the order of the stalls\ntags: 家务\n---\n";
const BODY = "\n# 标题一\n\n正文 text\n下划线标题\n---\n";
test.each([
  ["opened", true],
  ["opened", false],
  ["typed", true],
  ["typed", false],
] as const)("frontmatter is no heading (%s, live preview %s)", async (how, live) => {
  const id = `fm-${how}-${live}`;
  await page().evaluate(([id, d, lp]) => window.__h.set(id, { doc: d, currentPath: `${id}.md`, livePreviewOn: lp }), [id, how === "opened" ? FRONT + BODY : BODY, live] as const);
  await page().locator(`[data-editor-id="${id}"] .cm-line`).first().waitFor();
  if (how === "typed") {
    await page().evaluate((id) => {
      const v = window.__h.view(id)!;
      v.focus();
      v.dispatch({ selection: { anchor: 0 } });
    }, id);
    // Line by line, as a user writes it (typed text, without the editor's
    // list continuation on Enter); the closing line comes last.
    let written = "";
    for (const line of FRONT.split(/(?<=\n)/)) {
      await page().keyboard.insertText(line);
      written += line;
      await expect.poll(() => page().evaluate((id) => window.__h.view(id)!.state.doc.toString(), id)).toBe(written + BODY);
    }
  }
  await expect.poll(() => page().evaluate((id) => window.__h.view(id)!.state.doc.toString(), id)).toBe(FRONT + BODY);
  await expect.poll(() => weightOf(id, "标题一")).toBe("700");
  await expect.poll(() => weightOf(id, "下划线标题")).toBe("700");
  for (const key of ["title", "注释", "tags: 家务", "description"]) expect(await weightOf(id, key)).not.toBe("700");
  await page().evaluate((id) => window.__h.remove(id), id);
});
