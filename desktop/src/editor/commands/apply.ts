// Applying text commands to an editor: the result goes in as one change (the
// smallest one that turns the old text into the new), with the new
// selection, scrolled into view: one undo step.
import { EditorSelection } from "@codemirror/state";
import type { EditorView } from "@codemirror/view";
import { docText } from "../core";
import { formatActions, type TextSel } from "./text";

function minimal(from: string, to: string): { from: number; to: number; insert: string } {
  const max = Math.min(from.length, to.length);
  let start = 0;
  while (start < max && from.charCodeAt(start) === to.charCodeAt(start)) start++;
  let end = 0;
  while (end < max - start && from.charCodeAt(from.length - 1 - end) === to.charCodeAt(to.length - 1 - end)) end++;
  return { from: start, to: from.length - end, insert: to.slice(start, to.length - end) };
}

export function runCommand(view: EditorView, cmd: (s: TextSel) => TextSel): boolean {
  if (view.state.readOnly) return false;
  const text = docText(view.state.doc);
  const { from, to } = view.state.selection.main;
  const out = cmd({ text, from, to });
  const sel = EditorSelection.single(out.from, out.to);
  if (out.text === text) view.dispatch({ selection: sel, scrollIntoView: true });
  else view.dispatch({ changes: minimal(text, out.text), selection: sel, scrollIntoView: true, userEvent: "input.format" });
  view.focus();
  return true;
}

/** Applies the format action `key`; false for a key that names no action. */
export function applyFormat(view: EditorView, key: string): boolean {
  const action = formatActions.find((a) => a.key === key);
  if (!action) return false;
  return runCommand(view, action.run);
}
