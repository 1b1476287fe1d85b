// @vitest-environment jsdom
import "./support/jsdom-layout";
import { EditorState } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { undo, history } from "@codemirror/commands";
import { describe, expect, test } from "vitest";
import { applyFormat } from "../src/editor/commands/apply";
import {
  clearFormat,
  externalLink,
  formatActions,
  headingCycle,
  headingLevel,
  insertBlock,
  linePrefixToggle,
  numberingToggle,
  snippet,
  snippetCommand,
  stripMarkdown,
  taskToggle,
  wikiLink,
  wrapToggle,
  type TextSel,
} from "../src/editor/commands/text";

/** "«" and "»" mark the selection in these texts ("¦" a caret). */
function parse(marked: string): TextSel {
  const caret = marked.indexOf("¦");
  if (caret >= 0) return { text: marked.replace("¦", ""), from: caret, to: caret };
  const from = marked.indexOf("«");
  const to = marked.indexOf("»") - 1;
  return { text: marked.replace("«", "").replace("»", ""), from, to };
}
function show(s: TextSel): string {
  if (s.from === s.to) return s.text.slice(0, s.from) + "¦" + s.text.slice(s.from);
  return s.text.slice(0, s.from) + "«" + s.text.slice(s.from, s.to) + "»" + s.text.slice(s.to);
}
const run = (cmd: (s: TextSel) => TextSel, marked: string) => show(cmd(parse(marked)));

describe("text commands", () => {
  test.each([
    ["bold wraps", wrapToggle("**"), "a «b» c", "a **«b»** c"],
    ["bold unwraps a selection with its markers", wrapToggle("**"), "a «**b**» c", "a «b» c"],
    ["bold removes markers just outside", wrapToggle("**"), "a **«b»** c", "a «b» c"],
    ["bold at a caret", wrapToggle("**"), "a ¦ c", "a **¦** c"],
    ["a lone marker pair is too short to unwrap", wrapToggle("**"), "«**»", "**«**»**"],
    ["code", wrapToggle("`"), "«x»", "`«x»`"],
    ["highlight", wrapToggle("=="), "x «y»", "x ==«y»=="],
    ["marker at text start", wrapToggle("*"), "«a»*", "*«a»**"],
    ["bullets on", linePrefixToggle("- "), "«a\n\nb»", "«- a\n\n- b»"],
    ["bullets off", linePrefixToggle("- "), "- a\n- ¦b", "- a\n«b»"],
    ["bullets off over a block", linePrefixToggle("- "), "«- a\n- b»", "«a\nb»"],
    ["bullets not doubled", linePrefixToggle("- "), "«- a\nb»", "«- a\n- b»"],
    ["quote", linePrefixToggle("> "), "x\na¦b\ny", "x\n«> ab»\ny"],
    ["heading from none", headingCycle, "ti¦tle", "«# title»"],
    ["heading 1 → 2", headingCycle, "# t¦", "«## t»"],
    ["heading 2 → 3", headingCycle, "## t¦", "«### t»"],
    ["heading 3 → none", headingCycle, "### t¦", "«t»"],
    ["heading 4 → none", headingCycle, "#### t¦", "«t»"],
    ["heading 6 → none", headingCycle, "###### t¦", "«t»"],
    ["numbering with a blank line", numberingToggle, "«a\n\nc»", "«1. a\n\n3. c»"],
    ["numbering replaces numbers", numberingToggle, "«7. a\nb»", "«1. a\n2. b»"],
    ["numbering off", numberingToggle, "«1. a\n2. b»", "«a\nb»"],
    ["task from bullets", taskToggle, "«- a\n- b»", "«- [ ] a\n- [ ] b»"],
    ["task off", taskToggle, "«- [ ] a\n- [x] b»", "«a\nb»"],
    ["task on plain", taskToggle, "«a\n\nb»", "«- [ ] a\n\n- [ ] b»"],
    ["external link of a selection", externalLink, "see «this» now", "see [this](«https://») now"],
    ["heading level 2", headingLevel(2), "#### a¦\nb", "«## a»\nb"],
    ["heading level 0", headingLevel(0), "«# a\n### b»", "«a\nb»"],
    ["wiki link", wikiLink, "a «b» c", "a [[«b»]] c"],
    ["clear format", clearFormat, "«# **b** ![alt](x.png \"t\") [l](u) ==m== `c` *i* ~~s~~\n- [ ] t\n1. n\n> q»", "«b alt l m c i s\nt\nn\nq»"],
    ["clear format without a selection", clearFormat, "**a¦**", "**a¦**"],
    ["block in mid-line", insertBlock("X\n", 1), "ab¦cd", "ab\nX¦\ncd"],
    ["block at a line start", insertBlock("X\n"), "ab\n¦cd", "ab\nX\n¦cd"],
  ])("%s", (_name, cmd, input, want) => {
    expect(run(cmd, input)).toBe(want);
  });

  test("external link without a selection uses a placeholder", () => {
    const out = externalLink(parse("¦"));
    expect(out.text).toBe("[链接文字](https://)");
    expect(out.text.slice(out.from, out.to)).toBe("https://");
  });

  test("stripMarkdown", () => {
    expect(stripMarkdown("## **Hi** [a](b) ![i](j)\n- [x] done")).toBe("Hi a i\ndone");
  });
});

describe("snippets", () => {
  const now = new Date(2026, 0, 5, 7, 8);
  test.each([
    ["date", "x¦", "x2026-01-05¦"],
    ["time", "¦", "07:08¦"],
    ["hr", "a¦", "a\n\n---\n\n¦"],
    ["codeblock", "¦", "```\n¦\n```\n"],
    ["table", "ab¦", "ab\n| ¦列 1 | 列 2 |\n| --- | --- |\n|  |  |\n"],
    ["callout", "¦", "> [!note] 提示\n> ¦\n"],
  ])("%s", (kind, input, want) => {
    expect(run(snippetCommand(kind as "date", now), input)).toBe(want);
  });

  test("the callout caret lands after \"> \" on the second line", () => {
    const s = snippet("callout");
    expect(s.text.slice(0, s.caret!)).toBe("> [!note] 提示\n> ");
  });
});

describe("applyFormat in an editor", () => {
  test("each action is one change and one undo step; unknown keys do nothing", () => {
    const view = new EditorView({ state: EditorState.create({ doc: "hello world", selection: { anchor: 0, head: 5 }, extensions: [history()] }) });
    expect(applyFormat(view, "b")).toBe(true);
    expect(view.state.doc.toString()).toBe("**hello** world");
    expect(view.state.sliceDoc(view.state.selection.main.from, view.state.selection.main.to)).toBe("hello");
    expect(applyFormat(view, "h")).toBe(true);
    expect(view.state.doc.toString()).toBe("# **hello** world");
    undo(view);
    expect(view.state.doc.toString()).toBe("**hello** world");
    undo(view);
    expect(view.state.doc.toString()).toBe("hello world");
    expect(applyFormat(view, "nope")).toBe(false);
    expect(formatActions.map((a) => a.key)).toEqual(["b", "i", "h", "ul", "ol", "task", "q", "code", "link", "strike", "mark"]);
    view.destroy();
  });
});
