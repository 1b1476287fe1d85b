// @vitest-environment jsdom
// A long note is parsed ahead of the screen in idle time, and again after an
// edit or a jump, so typing there finds a tree to update rather than a parse
// to catch up with; but never to the note's end, which would make every
// keystroke re-parse everything after it.
import "./support/jsdom-layout";
import { syntaxParserRunning, syntaxTree, syntaxTreeAvailable } from "@codemirror/language";
import { EditorSelection } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { expect, test, vi } from "vitest";
import { makeNote } from "../bench/note.mjs";
import { editorExtensions } from "../src/editor/extensions";
import { isParsingAhead, PARSE_AHEAD_CHARS, PARSE_AHEAD_PAUSE_MS } from "../src/editor/parseAhead";

// jsdom lays nothing out; the view's measuring only needs the calls to exist.
Range.prototype.getClientRects ??= () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect ??= () => new DOMRect();

function mount(doc: string): EditorView {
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
  return new EditorView({ doc, extensions, parent });
}

/** Waits until no parse is left to do in the background. */
async function settle(view: EditorView): Promise<void> {
  await vi.waitFor(() => expect(isParsingAhead(view) || syntaxParserRunning(view)).toBe(false), { timeout: 120_000, interval: 50 });
}

test("a long note is parsed past the screen, after a jump too, but not to its end", async () => {
  const doc = makeNote(600_000);
  const view = mount(doc);
  const ahead = () => Math.min(view.state.doc.length, view.viewport.to + PARSE_AHEAD_CHARS);
  // Parsed ahead of the screen once idle, and no further than the margin.
  await vi.waitFor(() => expect(syntaxTreeAvailable(view.state, ahead() - 1)).toBe(true), { timeout: 60_000, interval: 50 });
  await settle(view);
  expect(syntaxTree(view.state).length).toBeLessThanOrEqual(ahead() + 1_000);

  // A jump into the middle (an outline entry, a search hit): the parse follows the screen.
  const mid = view.state.doc.lineAt(view.state.doc.length >> 1).from;
  view.dispatch({ selection: EditorSelection.cursor(mid), scrollIntoView: true });
  expect(view.viewport.from).toBeGreaterThan(PARSE_AHEAD_CHARS);
  await vi.waitFor(() => expect(syntaxTreeAvailable(view.state, ahead() - 1)).toBe(true), { timeout: 60_000, interval: 50 });
  await settle(view);
  const parsed = syntaxTree(view.state).length;
  expect(parsed).toBeLessThanOrEqual(ahead() + 1_000);

  // Keystrokes there: each one's parse stops where the last one did, not at the note's end.
  for (let i = 0; i < 5; i++) {
    view.dispatch({ changes: { from: mid + i, insert: "a" }, selection: EditorSelection.cursor(mid + i + 1), userEvent: "input.type" });
    expect(syntaxTree(view.state).length).toBeLessThanOrEqual(parsed + i + 1);
  }
  // An edit near the start, with the screen there: parsed ahead again after the pause.
  view.dispatch({ selection: EditorSelection.cursor(0), scrollIntoView: true });
  const insert = "\n\n# new heading\n\n";
  view.dispatch({ changes: { from: 10, insert }, userEvent: "input.type" });
  await vi.waitFor(() => expect(syntaxTreeAvailable(view.state, ahead() - 1)).toBe(true), { timeout: 60_000, interval: 50 });
  expect(view.state.doc.length).toBe(doc.length + insert.length + 5);
  view.destroy();
}, 400_000);

test("a note shorter than the margin is parsed to its end", async () => {
  const doc = makeNote(60_000);
  const view = mount(doc);
  await vi.waitFor(() => expect(syntaxTreeAvailable(view.state, view.state.doc.length)).toBe(true), { timeout: 60_000, interval: 50 });
  view.destroy();
});

test("typing moves the pause before parsing ahead without setting a timer per key", async () => {
  const view = mount(makeNote(300_000));
  await settle(view);
  const set = vi.spyOn(window, "setTimeout");
  try {
    const at = view.state.doc.lineAt(view.state.doc.length >> 1).to;
    for (let i = 0; i < 50; i++) view.dispatch({ changes: { from: at + i, insert: "a" }, userEvent: "input.type" });
    const pauses = set.mock.calls.filter((c) => c[1] === PARSE_AHEAD_PAUSE_MS).length;
    expect(pauses).toBeLessThanOrEqual(1);
  } finally {
    set.mockRestore();
  }
  // The parse still goes on once typing has paused.
  expect(isParsingAhead(view)).toBe(true);
  await settle(view);
  expect(syntaxTreeAvailable(view.state, Math.min(view.state.doc.length, view.viewport.to + PARSE_AHEAD_CHARS) - 1)).toBe(true);
  view.destroy();
}, 200_000);
