// @vitest-environment jsdom
// A long note is parsed to its end in idle time, and again after an edit, so
// typing after a jump into it finds a tree to update rather than a parse to
// catch up with.
import { syntaxTreeAvailable } from "@codemirror/language";
import { EditorView } from "@codemirror/view";
import { expect, test, vi } from "vitest";
import { makeNote } from "../bench/note.mjs";
import { editorExtensions } from "../src/editor/extensions";

// jsdom lays nothing out; the view's measuring only needs the calls to exist.
Range.prototype.getClientRects ??= () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect ??= () => new DOMRect();

test("the whole of a long note is parsed once typing pauses", async () => {
  const doc = makeNote(400_000);
  const parent = document.createElement("div");
  document.body.append(parent);
  const extensions = editorExtensions({
    onChange: () => undefined,
    onChangeLazy: () => undefined,
    dark: false,
    titles: () => [],
    openLink: () => undefined,
    images: null,
    pasteImage: () => false,
  });
  const view = new EditorView({ doc, extensions, parent });
  const whole = () => syntaxTreeAvailable(view.state, view.state.doc.length);
  expect(whole()).toBe(false);
  await vi.waitFor(() => expect(whole()).toBe(true), { timeout: 60_000, interval: 50 });
  // An edit near the start: the parse is taken up again to the end.
  const insert = "\n\n# new heading\n\n";
  view.dispatch({ changes: { from: 10, insert }, userEvent: "input.type" });
  await vi.waitFor(() => expect(whole()).toBe(true), { timeout: 60_000, interval: 50 });
  expect(view.state.doc.length).toBe(doc.length + insert.length);
  view.destroy();
}, 180_000);
