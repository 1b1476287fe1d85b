// Two limits on what the Markdown language parses, so that typing stays
// cheap whatever the note's shape. The text is never changed; only how the
// editor's syntax tree groups it:
// - a line beginning with "|" is a paragraph of its own: a long pipe table is
//   otherwise one paragraph whose inline content is parsed again, whole, on
//   every keystroke in any of its rows (tables are drawn by the table widget,
//   and a table's rows are separate in the rendered page too);
// - a line longer than `LONG_LINE` is a paragraph with no inline parse: a
//   pasted megabyte of minified text or a data URL would otherwise be parsed
//   for emphasis and links on every keystroke (the live preview does not
//   decorate such a line either).
import type { BlockContext, Line, MarkdownConfig } from "@lezer/markdown";
import { LONG_LINE } from "./livepreview/plugin";

const PIPE = 124;

const isPipeLine = (line: Line) => line.next === PIPE && line.indent - line.baseIndent < 4;
const isLongLine = (line: Line) => line.text.length - line.pos > LONG_LINE;

export const markdownBlockLimits: MarkdownConfig = {
  parseBlock: [
    {
      name: "PipeOrLongLine",
      parse(cx: BlockContext, line: Line): boolean {
        const long = isLongLine(line);
        if (!long && !isPipeLine(line)) return false;
        const from = cx.lineStart + line.pos;
        const to = cx.lineStart + line.text.length;
        const children = long ? [] : cx.parser.parseInline(line.text.slice(line.pos), from);
        const node = cx.elt("Paragraph", from, to, children);
        cx.nextLine();
        cx.addElement(node);
        return true;
      },
      endLeaf: (_cx, line) => isLongLine(line) || isPipeLine(line),
    },
  ],
};
