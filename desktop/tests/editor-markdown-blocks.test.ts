// The limits on the editor's Markdown parse: runs of pipe lines are split
// into short paragraphs (inline markup in them still parsed), very long lines get no
// inline parse, and everything else parses as plain CommonMark does.
import { markdownLanguage } from "@codemirror/lang-markdown";
import type { MarkdownParser } from "@lezer/markdown";
import { TreeFragment, type Tree } from "@lezer/common";
import { expect, test } from "vitest";
import { makeNote } from "../bench/note.mjs";
import { LONG_LINE } from "../src/editor/livepreview/plugin";
import { markdownBlockLimits, PIPE_GROUP_MAX } from "../src/editor/markdownBlocks";

const parser = (markdownLanguage.parser as MarkdownParser).configure([markdownBlockLimits]);

/** Top-level blocks as "Name from-to", and the names of every node inside. */
function shape(text: string) {
  const tree = parser.parse(text);
  const blocks: string[] = [];
  const inner = new Set<string>();
  const cur = tree.cursor();
  cur.firstChild();
  do {
    blocks.push(`${cur.name} ${cur.from}-${cur.to}`);
    const sub = cur.node.cursor();
    while (sub.next()) if (sub.from < cur.to) inner.add(sub.name);
  } while (cur.nextSibling());
  return { blocks, inner };
}

test("pipe lines, long lines and the rest", () => {
  const long = "x **b** [l](u) ".repeat(Math.ceil((LONG_LINE + 10) / 15));
  const cases: [string, string, string[], string[], string[]][] = [
    // [what, text, top-level blocks, node names present, node names absent]
    ["a table after a paragraph: a block of its own", "text\n| a | **b** |\n| - | - |", ["Paragraph 0-4", "Paragraph 5-28"], ["StrongEmphasis"], []],
    // "| - | - | - |" is a line whose text may end a group: not before a few lines.
    ["a small table is one block", "| a | b | c |\n| - | - | - |\n| 1 | x | y |", ["Paragraph 0-41"], [], []],
    ["a table in a quote, then text after it", "> | a |\n> | *b* |\n\nz\n| c |", ["Blockquote 0-17", "Paragraph 19-20", "Paragraph 21-26"], ["Emphasis", "QuoteMark"], []],
    ["a paragraph holding a pipe mid-line stays one", "a | b\nc | d", ["Paragraph 0-11"], [], []],
    ["an indented pipe line is code", "    | a |", ["CodeBlock 4-9"], [], ["Paragraph"]],
    ["a pipe line in a quote", "> | a |\n> | *b* |", ["Blockquote 0-17"], ["Emphasis", "QuoteMark"], []],
    ["a pipe line in a fence stays code", "```\n| a |\n```", ["FencedCode 0-13"], [], ["Paragraph"]],
    ["a long line: no inline parse", long, [`Paragraph 0-${long.length}`], [], ["StrongEmphasis", "Link"]],
    ["a long line after a short one ends its paragraph", "short *e*\n" + long, ["Paragraph 0-9", `Paragraph 10-${10 + long.length}`], ["Emphasis"], ["Link"]],
    ["ordinary Markdown is untouched", "# H\n\n- **a** [l](u)", ["ATXHeading1 0-3", "BulletList 5-19"], ["StrongEmphasis", "Link"], []],
  ];
  for (const [what, text, blocks, present, absent] of cases) {
    const got = shape(text);
    expect(got.blocks, what).toEqual(blocks);
    for (const n of present) expect(got.inner.has(n), `${what}: ${n}`).toBe(true);
    for (const n of absent) expect(got.inner.has(n), `${what}: no ${n}`).toBe(false);
  }
});

/** The top-level blocks of a tree as [from, to] pairs. */
function tops(tree: Tree): [number, number][] {
  const out: [number, number][] = [];
  const cur = tree.cursor();
  if (cur.firstChild()) do out.push([cur.from, cur.to]); while (cur.nextSibling());
  return out;
}

test("a long table: short groups of rows, and an edit re-parses only the rows around it", () => {
  const rows = Array.from({ length: 3000 }, (_, i) => `| r${i} | *${(i * 7919) % 1000}* | x |`);
  const text = ["# T", "", "| a | b | c |", "| - | - | - |", ...rows, "", "after"].join("\n");
  const tree = parser.parse(text);
  const blocks = tops(tree);
  const table = blocks.slice(1, -1);
  // The groups tile the table exactly, none longer than the cap, far fewer than its rows.
  expect(table[0][0]).toBe(text.indexOf("| a |"));
  expect(table[table.length - 1][1]).toBe(text.indexOf("\n\nafter"));
  for (let i = 1; i < table.length; i++) expect(table[i][0]).toBe(table[i - 1][1] + 1);
  for (const [from, to] of table) expect(text.slice(from, to).split("\n").length).toBeLessThanOrEqual(PIPE_GROUP_MAX);
  expect(table.length).toBeGreaterThan(3002 / PIPE_GROUP_MAX);
  expect(table.length).toBeLessThan(3002 / 3);

  // Typing in a cell, inserting a row, deleting one: the re-parse keeps every
  // other group as it was (the same node, reused), and the groups after the
  // edit where they were, moved by the edit's length.
  const mid = text.indexOf("| r1500 |");
  const edits: [string, number, number, string][] = [
    ["type in a cell", mid + 4, mid + 4, "zz"],
    ["insert a row", mid, mid, "| new | row | here |\n"],
    ["delete a row", mid, text.indexOf("| r1501 |"), ""],
  ];
  const oldNodes = new Set(tree.children);
  for (const [what, from, to, insert] of edits) {
    const next = text.slice(0, from) + insert + text.slice(to);
    const fragments = TreeFragment.applyChanges(TreeFragment.addTree(tree), [{ fromA: from, toA: to, fromB: from, toB: from + insert.length }]);
    const again = parser.parse(next, fragments);
    expect(tops(again), what).toEqual(tops(parser.parse(next)));
    const fresh = again.children.filter((c) => !oldNodes.has(c as never));
    // Reuse keeps whole subtrees or buffers; only those touching the edit are new.
    expect(fresh.length, what).toBeLessThan(8);
    const shift = insert.length - (to - from);
    const tail = (list: [number, number][], beyond: number, by: number) => list.filter(([f]) => f > beyond).map(([f, t]) => `${f - by}-${t - by}`);
    expect(tail(tops(again), from + insert.length + 200, shift), what).toEqual(tail(blocks, to + 200, 0));
  }
});

test("a note with many small tables has as many top-level blocks as plain Markdown gives it", () => {
  // Every keystroke's parse and the highlighter walk the top level of the
  // tree up to the screen: a block more per table is work on every key.
  const text = makeNote(200_000);
  const count = (tree: Tree) => tops(tree).length;
  const plain = count((markdownLanguage.parser as MarkdownParser).parse(text));
  expect(plain).toBeGreaterThan(1_000);
  expect(count(parser.parse(text))).toBe(plain);
});
