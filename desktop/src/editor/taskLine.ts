// Task boxes in a note's text: found and set by line, without the Markdown
// renderer (the editor's checkbox clicks need only this).

/** A task line: optional quote marks and indentation, a bullet, a box. Group 1 ends right after "[". */
export const TASK_LINE = /^((?:\s*>)*\s*[-*+]\s+\[)[ xX]\]/;

/** The text with the task box of line `line` (0-based) set; null when that line is no task line. */
export function setTaskLine(text: string, line: number, checked: boolean): string | null {
  let start = 0;
  for (let i = 0; i < line; i++) {
    const nl = text.indexOf("\n", start);
    if (nl < 0) return null;
    start = nl + 1;
  }
  const end = text.indexOf("\n", start);
  const src = text.slice(start, end < 0 ? text.length : end);
  const m = TASK_LINE.exec(src);
  if (!m) return null;
  const at = start + m[1].length;
  return text.slice(0, at) + (checked ? "x" : " ") + text.slice(at + 1);
}
