// Text of several lines arriving as one input (an input method committing a
// multi-line suggestion, dictation, a clipboard tool typing text in): the
// browser splits it into several DOM edits at once, and reading them back can
// drop a line break well above the cursor, in text the user never touched.
// Such an input is applied as one change instead and the browser's own edit
// is cancelled. Single-line input keeps the usual path.
import { EditorView } from "@codemirror/view";

// Chrome on Android may ignore a cancelled beforeinput: the text would then
// arrive twice, so there the browser's edit is left alone.
const cancelIgnored = typeof navigator !== "undefined" && /Android/i.test(navigator.userAgent);

export const multilineInput = EditorView.domEventHandlers({
  beforeinput(e, view) {
    if (cancelIgnored || e.defaultPrevented || !e.cancelable) return false;
    if (e.inputType !== "insertText" && e.inputType !== "insertReplacementText") return false;
    if (e.isComposing || view.composing || view.state.readOnly) return false;
    const text = e.data ?? e.dataTransfer?.getData("text/plain") ?? "";
    if (!/[\r\n]/.test(text)) return false;
    // A replacement names its own range; plain insertion replaces the selection.
    let spec = view.state.replaceSelection(text);
    if (e.inputType === "insertReplacementText") {
      const r = e.getTargetRanges()[0];
      if (!r) return false;
      const from = view.posAtDOM(r.startContainer, r.startOffset);
      const to = view.posAtDOM(r.endContainer, r.endOffset);
      spec = { changes: { from, to, insert: text }, selection: { anchor: from + view.state.toText(text).length } };
    }
    e.preventDefault();
    view.dispatch(spec, { userEvent: "input.type", scrollIntoView: true });
    return true;
  },
});
