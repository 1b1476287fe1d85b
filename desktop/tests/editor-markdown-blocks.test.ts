// The limits on the editor's Markdown parse: pipe lines are paragraphs of
// their own (inline markup in them still parsed), very long lines get no
// inline parse, and everything else parses as plain CommonMark does.
import { markdownLanguage } from "@codemirror/lang-markdown";
import type { MarkdownParser } from "@lezer/markdown";
import { expect, test } from "vitest";
import { LONG_LINE } from "../src/editor/livepreview/plugin";
import { markdownBlockLimits } from "../src/editor/markdownBlocks";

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
    ["a table after a paragraph: one block per row", "text\n| a | **b** |\n| - | - |", ["Paragraph 0-4", "Paragraph 5-18", "Paragraph 19-28"], ["StrongEmphasis"], []],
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
