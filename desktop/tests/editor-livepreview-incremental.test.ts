// @vitest-environment jsdom
// The live preview redecorates, per keystroke or cursor move, only the lines
// the change can have altered, and the result is always what a full build of
// the visible lines gives; widgets that compare equal keep their DOM.
import "./support/jsdom-layout";
import { EditorSelection, type TransactionSpec } from "@codemirror/state";
import { EditorView, type DecorationSet } from "@codemirror/view";
import { afterEach, expect, test } from "vitest";
import { buildDecorations, livePreview, livePreviewPlugin } from "../src/editor/livepreview/plugin";

const DOC = [
  "# Heading one",
  "Some **bold** and [a link](http://x.org) and ==mark== text",
  "- item one",
  "    - nested item",
  "- [ ] a task",
  "1. first",
  "| a | b |",
  "| - | - |",
  "| 1 | 2 |",
  "plain line with `code` in it",
  "---",
  "> quote line",
  ...Array.from({ length: 30 }, (_, i) => `filler line ${i} with *em* text`),
].join("\n");

let view: EditorView | null = null;
afterEach(() => {
  view?.destroy();
  view?.dom.remove();
  view = null;
});

/** The decorations as comparable text, position by position. */
function dump(set: DecorationSet, v: EditorView): string[] {
  const out: string[] = [];
  for (const it = set.iter(); it.value; it.next()) {
    const d = it.value;
    const w = d.spec.widget as { constructor: { name: string } } | undefined;
    const spec = { ...d.spec, widget: w ? `${w.constructor.name}${JSON.stringify(w)}` : undefined };
    out.push(`${v.state.doc.lineAt(it.from).number}:${it.from}-${it.to} ${JSON.stringify(spec)}`);
  }
  return out.sort();
}

const plugin = (v: EditorView) => v.plugin(livePreviewPlugin)!;
const lineOf = (v: EditorView, text: string) => {
  const at = v.state.doc.toString().indexOf(text);
  if (at < 0) throw new Error(`no ${text}`);
  return v.state.doc.lineAt(at);
};

function mount(): EditorView {
  const parent = document.createElement("div");
  document.body.append(parent);
  view = new EditorView({ doc: DOC, extensions: [livePreview], parent });
  view.focus();
  // The focus change reaches the plugins with the next update (a full build).
  view.dispatch({});
  return view;
}

test("each keystroke and cursor move redecorates only the lines it can change, and matches a full build", () => {
  const v = mount();
  expect(v.hasFocus).toBe(true);
  const visible = plugin(v).spans.reduce((n, [a, b]) => n + b - a + 1, 0);
  expect(visible).toBeGreaterThan(30);
  const at = (text: string, off = 0) => lineOf(v, text).from + off;
  // Each step: a transaction, and the most lines it may redecorate.
  const steps: [string, () => TransactionSpec, number][] = [
    ["cursor onto the bold text", () => ({ selection: { anchor: at("Some **bold**", 8) } }), 4],
    ["a letter typed in the bold text", () => ({ changes: { from: at("Some **bold**", 8), insert: "x" }, selection: { anchor: at("Some **bold**", 9) } }), 6],
    ["cursor into the filler far below", () => ({ selection: { anchor: at("filler line 20", 3) } }), 8],
    ["a letter in a filler line", () => ({ changes: { from: at("filler line 20", 3), insert: "y" } }), 6],
    ["the top list item loses its marker: the nested item's level changes", () => ({ changes: { from: at("- item one"), to: at("- item one", 2) } }), 8],
    ["the delimiter row breaks: the line above stops being a table head", () => ({ changes: { from: at("| - | - |", 4), to: at("| - | - |", 5), insert: "x" } }), 8],
    ["a fence opens: every visible line after it changes", () => ({ changes: { from: at("plain line with"), insert: "```" } }), visible],
    ["the fence closes again", () => ({ changes: { from: at("```plain line with"), to: at("```plain line with", 3) } }), visible],
    ["two cursors", () => ({ selection: EditorSelection.create([EditorSelection.cursor(at("# Heading")), EditorSelection.cursor(at("> quote", 3))]) }), 8],
    ["a selection over several lines", () => ({ selection: { anchor: at("- [ ] a task"), head: at("| 1 | 2 |", 2) } }), 10],
    ["the task box ticked", () => ({ changes: { from: at("- [ ] a task", 3), to: at("- [ ] a task", 4), insert: "x" } }), 10],
    // Lines added or removed: the lines below keep their decorations under new numbers.
    ["cursor into a filler line", () => ({ selection: { anchor: at("filler line 5", 7) } }), 12],
    ["Enter in the middle of a filler line", () => ({ changes: { from: at("filler line 5", 7), insert: "\n" }, selection: { anchor: at("filler line 5", 8) } }), 8],
    ["Enter after a list item", () => ({ changes: { from: lineOf(v, "- nested item").to, insert: "\n- " }, selection: { anchor: lineOf(v, "- nested item").to + 3 } }), 8],
    ["Backspace joins two lines", () => ({ changes: { from: lineOf(v, "filler line 8").to, to: at("filler line 9") }, selection: { anchor: lineOf(v, "filler line 8").to } }), 8],
    ["three lines pasted", () => ({ changes: { from: at("filler line 12"), insert: "**a**\n- b\n> c\n" }, selection: { anchor: at("filler line 12") } }), 10],
    ["several lines deleted", () => ({ changes: { from: at("filler line 14"), to: at("filler line 18") } }), 8],
    ["a heading split into two lines", () => ({ changes: { from: at("# Heading one", 5), insert: "\n" } }), 8],
    ["the nested item's parent removed with its line: the nested item's level changes", () => ({ changes: { from: at("1. first") - 1, to: lineOf(v, "1. first").to } }), 10],
  ];
  for (const [what, spec, most] of steps) {
    v.dispatch(spec());
    expect(dump(plugin(v).decorations, v), what).toEqual(dump(buildDecorations(v), v));
    expect(plugin(v).lastDecorated, what).toBeLessThanOrEqual(most);
  }
  // A keystroke in one line of many decorates that line and its neighbours, not the screen.
  v.dispatch({ selection: { anchor: at("filler line 25", 5) } });
  v.dispatch({ changes: { from: at("filler line 25", 5), insert: "z" }, selection: { anchor: at("filler line 25", 6) } });
  expect(plugin(v).lastDecorated).toBeLessThanOrEqual(3);
  expect(dump(plugin(v).decorations, v)).toEqual(dump(buildDecorations(v), v));
});

test("random edits and moves keep the decorations equal to a full build", () => {
  const v = mount();
  let seed = 41;
  const rnd = (n: number) => ((seed = (seed * 1103515245 + 12345) >>> 0) % n);
  const bits = ["*", "**", "=", "`", "-", " ", "[", "]", "(", ")", "|", "#", ">", "x", "\n", "    ", "```", "1. ", "- [ ] "];
  for (let i = 0; i < 300; i++) {
    const len = v.state.doc.length;
    const pos = rnd(len + 1);
    const r = rnd(10);
    if (r < 5) v.dispatch({ changes: { from: pos, insert: bits[rnd(bits.length)] }, selection: { anchor: pos + 1 > len ? pos : pos + 1 } });
    else if (r < 7) v.dispatch({ changes: { from: pos, to: Math.min(len, pos + 1 + rnd(3)) } });
    else if (r < 9) v.dispatch({ selection: { anchor: pos } });
    else v.dispatch({ selection: { anchor: pos, head: rnd(len + 1) } });
    expect(dump(plugin(v).decorations, v), `step ${i}`).toEqual(dump(buildDecorations(v), v));
  }
});

test("widgets that compare equal keep their DOM when their line is redecorated", () => {
  const v = mount();
  const bullet = () => v.contentDOM.querySelectorAll(".cm-live-bullet")[0];
  const box = () => v.contentDOM.querySelector(".cm-live-taskbox");
  const before = [bullet(), box()];
  expect(before.every(Boolean)).toBe(true);
  // Typing in the item's own text redecorates its line: the bullet is the same widget, not redrawn.
  const item = lineOf(v, "- item one");
  v.dispatch({ changes: { from: item.to, insert: "!" }, selection: { anchor: item.to + 1 } });
  const task = lineOf(v, "- [ ] a task");
  v.dispatch({ changes: { from: task.to, insert: "!" }, selection: { anchor: task.to + 1 } });
  expect([bullet(), box()]).toEqual(before);
  expect(bullet()).toBe(before[0]);
  expect(box()).toBe(before[1]);
  // Ticking the box changes the widget: it is drawn anew.
  v.dispatch({ changes: { from: task.from + 3, to: task.from + 4, insert: "x" } });
  expect(box()).not.toBe(before[1]);
  expect(box()!.querySelector(".cm-task-checked")).not.toBeNull();
});
