// Two limits on what the Markdown language parses, so that typing stays
// cheap whatever the note's shape. The text is never changed; only how the
// editor's syntax tree groups it:
// - a run of lines beginning with "|" is split into paragraphs of a few dozen
//   lines at most: a long pipe table is otherwise one paragraph whose inline
//   content is parsed again, whole, on every keystroke in any of its rows
//   (tables are drawn by the table widget, and a table's rows are separate in
//   the rendered page too). A group, rather than a paragraph per row, keeps
//   the top level of the tree short: the highlighter and the incremental
//   parse walk it on every keystroke, so a note with small tables pays
//   nothing for this (a group holds a few lines before it may end, so a
//   small table is one block, as plain Markdown has it: a split after a
//   delimiter line such as "| - | - |", the same in every table, would add a
//   block per table to that walk). Where a group ends depends on the text of
//   its lines, not on their count from the table's start, so inserting or
//   deleting a row re-parses the groups around it and not every row after it;
// - a line longer than `LONG_LINE` is a paragraph with no inline parse: a
//   pasted megabyte of minified text or a data URL would otherwise be parsed
//   for emphasis and links on every keystroke (the live preview does not
//   decorate such a line either).
import type { BlockContext, Element as MdElement, Line, MarkdownConfig } from "@lezer/markdown";
import { LONG_LINE } from "./livepreview/plugin";

const PIPE = 124;

/** The most pipe lines one paragraph holds. */
export const PIPE_GROUP_MAX = 32;
/** The fewest pipe lines a group holds before a line's text may end it. */
export const PIPE_GROUP_MIN = 4;
/** A line ends its group when its text hashes to 0 modulo this (so about one in this many). */
const PIPE_GROUP_SPLIT = 8;

const isPipeLine = (line: Line) => line.next === PIPE && line.indent - line.baseIndent < 4;
const isLongLine = (line: Line) => line.text.length - line.pos > LONG_LINE;

/** Whether a pipe line ends its group: a hash of its own text decides. */
export function endsPipeGroup(text: string, from: number): boolean {
  let h = 0x811c9dc5;
  for (let i = from; i < text.length; i++) h = Math.imul(h ^ text.charCodeAt(i), 0x01000193);
  return (h >>> 0) % PIPE_GROUP_SPLIT === 0;
}

export const markdownBlockLimits: MarkdownConfig = {
  parseBlock: [
    {
      name: "PipeOrLongLine",
      parse(cx: BlockContext, line: Line): boolean {
        const from = cx.lineStart + line.pos;
        if (isLongLine(line)) {
          const node = cx.elt("Paragraph", from, cx.lineStart + line.text.length, []);
          cx.nextLine();
          cx.addElement(node);
          return true;
        }
        if (!isPipeLine(line)) return false;
        const children: MdElement[] = [];
        let to = from;
        // Only a table at the top level is grouped; inside a quote or a list
        // (rare, and short) each row stays a paragraph of its own.
        const group = cx.depth === 1;
        for (let count = 1; ; count++) {
          const start = cx.lineStart + line.pos;
          children.push(...cx.parser.parseInline(line.text.slice(line.pos), start));
          to = cx.lineStart + line.text.length;
          const last = !group || count >= PIPE_GROUP_MAX || (count >= PIPE_GROUP_MIN && endsPipeGroup(line.text, line.pos));
          if (!cx.nextLine() || last) break;
          if (!isPipeLine(line) || isLongLine(line)) break;
        }
        cx.addElement(cx.elt("Paragraph", from, to, children));
        return true;
      },
      endLeaf: (_cx, line) => isLongLine(line) || isPipeLine(line),
    },
  ],
};
