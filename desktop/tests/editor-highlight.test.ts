// Highlighting of the visible ranges entered by binary search gives the
// same marks as walking the whole tree, for every kind of block, at window
// edges that cut blocks in two, and on a tree an incremental parse made.
import { markdown } from "@codemirror/lang-markdown";
import { ensureSyntaxTree } from "@codemirror/language";
import { EditorState, Text } from "@codemirror/state";
import { oneDarkHighlightStyle } from "@codemirror/theme-one-dark";
import type { Tree } from "@lezer/common";
import { highlightTree, type Highlighter } from "@lezer/highlight";
import { expect, test } from "vitest";
import { makeNote } from "../bench/note.mjs";
import { appHighlight } from "../src/editor/extensions";
import { frontmatterEnd, highlightRanges } from "../src/editor/highlight";
import { markdownBlockLimits } from "../src/editor/markdownBlocks";

function wholeWalk(tree: Tree, hs: Highlighter[], ranges: { from: number; to: number }[]): string[] {
  const out: string[] = [];
  for (const { from, to } of ranges) highlightTree(tree, hs, (a, b, cls) => void out.push(`${a}-${b} ${cls}`), from, to);
  return out;
}

function entered(tree: Tree, hs: Highlighter[], ranges: { from: number; to: number }[]): string[] {
  const out: string[] = [];
  for (const it = highlightRanges(tree, hs, ranges).iter(); it.value; it.next()) out.push(`${it.from}-${it.to} ${it.value.spec.class}`);
  return out;
}

test("the marks of visible ranges are those of the whole tree's walk", () => {
  const table = ["| h | **b** |", "| - | - |", ...Array.from({ length: 300 }, (_, i) => `| ${i} | *e${i}* [l](u) |`)].join("\n");
  const doc = makeNote(60_000) + "\n\n" + table + "\n\n" + makeNote(20_000);
  let state = EditorState.create({ doc, extensions: [markdown({ extensions: [markdownBlockLimits] })] });
  const trees: [string, Tree][] = [["fresh parse", ensureSyntaxTree(state, doc.length, 1e9)!]];
  state = state.update({ changes: { from: 30_000, insert: "**new** text\n\n# head\n" } }).state;
  trees.push(["incremental parse", ensureSyntaxTree(state, state.doc.length, 1e9)!]);
  for (const [what, tree] of trees) {
    const len = tree.length;
    const windows = [
      [{ from: 0, to: len }],
      [{ from: 1234, to: 5678 }],
      [{ from: 100, to: 900 }, { from: 29_990, to: 31_500 }, { from: 61_000, to: 70_000 }],
      [{ from: len - 777, to: len }],
    ];
    for (const hs of [[appHighlight], [oneDarkHighlightStyle], [appHighlight, oneDarkHighlightStyle]]) {
      for (const ranges of windows) {
        const want = wholeWalk(tree, hs, ranges);
        expect(want.length, what).toBeGreaterThan(0);
        expect(entered(tree, hs, ranges), `${what} ${JSON.stringify(ranges)}`).toEqual(want);
      }
    }
  }
});

// The frontmatter the editor leaves unhighlighted is the one the reading view
// shows as properties: a first line "---" closed by a later line "---".
test.each([
  ["---\na: 1\n---\nbody", 12],
  ["---\n---", 7],
  ["---\na: 1\n\nb: 2\n---", 18],
  ["---\na: 1", -1],
  ["--- \na: 1\n---", -1],
  ["---\na: 1\n----\n", -1],
  ["text\n---\na\n---", -1],
  ["---", -1],
])("frontmatterEnd(%j) is %i", (doc, end) => {
  expect(frontmatterEnd(Text.of(doc.split("\n")))).toBe(end);
});
