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
