// The cursor: the browser's own caret while the selection is one empty
// cursor, CodeMirror's drawn layers only while a range (or several) is
// selected. The drawn cursor is measured and placed after every change and
// its blink animation is restarted each time, which costs a style pass over
// the layer per keystroke; the native caret costs nothing of the kind and
// blinks by itself. Ranges keep the drawn look (a background filling the
// lines, as before), so only the bare cursor changes hands.
import { Compartment, EditorState, type EditorSelection, type Extension } from "@codemirror/state";
import { drawSelection } from "@codemirror/view";

const drawn = new Compartment();

/** Whether `sel` is shown with the drawn layers. */
export function drawsSelection(sel: EditorSelection): boolean {
  return sel.ranges.length > 1 || !sel.main.empty;
}

/** Whether `state` currently has the drawn layers switched on. */
export function selectionDrawn(state: EditorState): boolean {
  const ext = drawn.get(state);
  return Array.isArray(ext) ? ext.length > 0 : !!ext;
}

/** The cursor and selection display (a state starts with the native caret). */
export function cursorDisplay(): Extension {
  return [
    drawn.of([]),
    // Switched in the same transaction as the selection that needs it, so
    // no frame shows a range without its background.
    EditorState.transactionExtender.of((tr) => {
      const want = drawsSelection(tr.newSelection);
      if (want === selectionDrawn(tr.startState)) return null;
      return { effects: drawn.reconfigure(want ? drawSelection() : []) };
    }),
  ];
}
