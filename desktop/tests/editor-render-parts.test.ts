// @vitest-environment jsdom
import { describe, expect, test } from "vitest";
import { makeNote } from "../bench/note.mjs";
import { markdownParts, renderMarkdown, renderPart } from "../src/editor/render";
import { growth } from "./support/growth";

const href = (t: string) => "#/wiki/" + encodeURIComponent(t);

describe("long notes render in parts", () => {
  test("the parts together render exactly as the whole note", () => {
    const note = "---\ntags: a\n---\n" + makeNote(90_000) + "\n- [ ] last task\n";
    const { parts } = markdownParts(note);
    expect(parts.length).toBeGreaterThan(5);
    expect(parts.map((p) => p.text).join("")).toBe(note.slice(note.indexOf("## Section")));
    const body = note.slice(note.indexOf("## Section"));
    const whole = renderPart({ text: body, line: 3 }, href, false);
    const chunked = renderMarkdown(note, href);
    expect(chunked.slice(chunked.indexOf("<h2"))).toBe(whole);
    // Task boxes keep their source lines, also from the cache after an edit above them.
    const lines = note.split("\n");
    const last = lines.indexOf("- [ ] last task");
    expect(chunked).toContain(`data-task-line="${last}"`);
    const edited = "x\n\n" + note.slice(note.indexOf("## Section"));
    const out = renderMarkdown(edited, href);
    expect(out.match(/data-task-line="\d+"/g)!.at(-1)).toBe(`data-task-line="${last - 3 + 2}"`);
  });

  test.each([
    ["reference definitions", "[a]: https://x.org\n"],
    ["comments across blank lines", "<!--\n\n-->\n"],
    ["short notes", ""],
  ])("%s keep the note in one piece", (_name, extra) => {
    const note = extra + (extra ? makeNote(100_000) : makeNote(30_000));
    expect(markdownParts(note).parts).toHaveLength(1);
  });

  test("parts are never cut inside a fence or before a list item", () => {
    const block = "para\n\n```\n" + "code\n\nmore\n".repeat(3000) + "```\n\n- a\n\n- b\n\n";
    const { parts } = markdownParts(block.repeat(3));
    for (const p of parts.slice(1)) {
      expect(p.text.startsWith("para") || p.text.startsWith("```")).toBe(true);
    }
  });
});

describe("== highlight", () => {
  test.each([
    ["==a==", "<mark>a</mark>"],
    ["==a b== c", "<mark>a b</mark>"],
    ["== a==", "== a=="],
    ["==a ==b==", "<mark>a ==b</mark>"],
    ["===x==", "<mark>=x</mark>"],
  ])("%j", (src, want) => expect(renderMarkdown(src)).toContain(want));

  test("100,000 unclosed markers render in linear time", () => {
    expect(renderMarkdown("==a ".repeat(100_000))).not.toContain("<mark>");
    expect(growth((k) => renderMarkdown("==a ".repeat(k)), 100_000 / 64, 8)).toBeLessThan(24);
  });
});
