// The drawn selection layers are switched on only while a range or several
// ranges are selected; a lone cursor is the browser's caret.
import { history, undo } from "@codemirror/commands";
import { EditorSelection, EditorState } from "@codemirror/state";
import { expect, test } from "vitest";
import { cursorDisplay, selectionDrawn } from "../src/editor/caret";
import { editorExtensions } from "../src/editor/extensions";

const multi = EditorState.allowMultipleSelections.of(true);

test("the drawn layers follow the selection through a sequence of edits and moves", () => {
  let state = EditorState.create({ doc: "alpha beta gamma", extensions: [cursorDisplay(), history(), multi] });
  expect(selectionDrawn(state)).toBe(false);
  const steps: [string, (s: EditorState) => EditorState, boolean][] = [
    ["cursor moved", (s) => s.update({ selection: { anchor: 3 } }).state, false],
    ["range selected", (s) => s.update({ selection: { anchor: 0, head: 5 } }).state, true],
    ["range extended", (s) => s.update({ selection: { anchor: 0, head: 10 } }).state, true],
    // Typing over a range leaves a cursor behind it.
    ["typed over the range", (s) => s.update(s.replaceSelection("x"), { userEvent: "input.type" }).state, false],
    ["typed at the cursor", (s) => s.update(s.replaceSelection("y"), { userEvent: "input.type" }).state, false],
    ["two cursors", (s) => s.update({ selection: EditorSelection.create([EditorSelection.cursor(1), EditorSelection.cursor(4)]) }).state, true],
    ["typed at both", (s) => s.update(s.replaceSelection("z")).state, true],
    ["back to one cursor", (s) => s.update({ selection: { anchor: 2 } }).state, false],
    ["text changed elsewhere, no selection given", (s) => s.update({ changes: { from: 10, insert: "w" } }).state, false],
  ];
  for (const [what, step, drawnAfter] of steps) {
    state = step(state);
    expect([what, selectionDrawn(state)]).toEqual([what, drawnAfter]);
  }
  // Undo puts the range back that the typing replaced, and its background with it.
  let undone = state;
  const run = (s: EditorState) => {
    undo({ state: s, dispatch: (tr) => (undone = tr.state) });
    return undone;
  };
  while (undone.doc.toString() !== "alpha beta gamma") undone = run(undone);
  expect(undone.selection.main.empty).toBe(false);
  expect(selectionDrawn(undone)).toBe(true);
});

test("the editor's extension set starts with the native caret and draws a selected range", () => {
  const opts = { onChange: () => undefined, dark: false, titles: () => [], openLink: () => undefined, images: null, pasteImage: () => false };
  const state = EditorState.create({ doc: "one two", extensions: editorExtensions(opts) });
  expect(selectionDrawn(state)).toBe(false);
  const ranged = state.update({ selection: { anchor: 0, head: 3 } }).state;
  expect(selectionDrawn(ranged)).toBe(true);
  expect(selectionDrawn(ranged.update({ selection: { anchor: 3 } }).state)).toBe(false);
});
