// @vitest-environment jsdom
// How the editor's text and the owner's `doc` stay in step: echoes (also
// late ones) change nothing, outside changes come in unreported and keep the
// selection, renames keep the state, another note replaces it.
import "./support/jsdom-layout";
import { EditorView } from "@codemirror/view";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeAll, beforeEach, expect, test, vi } from "vitest";
import { MarkdownEditor, minimalChange, type MarkdownEditorProps } from "../src/editor/MarkdownEditor";
import { loadReading } from "../src/editor/renderLoader";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;
const onEdit = vi.fn<(path: string, text: string) => void>();

// The reading view's module loads once the page has painted; here it is
// there from the start, as it is by the time a person switches views.
beforeAll(async () => {
  await loadReading();
});

beforeEach(() => {
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  onEdit.mockReset();
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

function render(p: Partial<MarkdownEditorProps>) {
  act(() => root.render(<MarkdownEditor onEdit={onEdit} {...p} />));
}

function view(): EditorView {
  return EditorView.findFromDOM(host.querySelector(".cm-editor") as HTMLElement)!;
}

function type(at: number, text: string) {
  act(() => view().dispatch({ changes: { from: at, insert: text }, selection: { anchor: at + text.length } }));
}

test.each([
  ["", "abc", { from: 0, to: 0, insert: "abc" }],
  ["abc", "abc", { from: 3, to: 3, insert: "" }],
  ["hello world", "hello brave world", { from: 6, to: 6, insert: "brave " }],
  ["aaa", "aa", { from: 2, to: 3, insert: "" }],
  ["x- [ ] y", "x- [x] y", { from: 4, to: 5, insert: "x" }],
])("minimalChange(%j, %j)", (a, b, change) => {
  expect(minimalChange(a, b)).toEqual(change);
  expect(a.slice(0, change.from) + change.insert + a.slice(change.to)).toBe(b);
});

test("a late echo of an earlier reported text does not undo later typing", () => {
  render({ doc: "ab", currentPath: "n.md" });
  type(2, "c");
  type(3, "d");
  expect(onEdit.mock.calls).toEqual([
    ["n.md", "abc"],
    ["n.md", "abcd"],
  ]);
  render({ doc: "abc", currentPath: "n.md" }); // the owner lags one keystroke behind
  expect(view().state.doc.toString()).toBe("abcd");
  render({ doc: "abcd", currentPath: "n.md" });
  expect(view().state.doc.toString()).toBe("abcd");
  expect(onEdit).toHaveBeenCalledTimes(2);
});

test("an outside change comes in unreported, keeps the cursor, and survives the next keystroke", () => {
  render({ doc: "first line\nsecond", currentPath: "n.md" });
  act(() => view().dispatch({ selection: { anchor: 14 } })); // inside "second"
  render({ doc: "PULLED\nfirst line\nsecond", currentPath: "n.md" });
  expect(view().state.doc.toString()).toBe("PULLED\nfirst line\nsecond");
  expect(view().state.selection.main.head).toBe(21);
  expect(onEdit).not.toHaveBeenCalled();
  type(view().state.doc.length, "!");
  expect(onEdit).toHaveBeenLastCalledWith("n.md", "PULLED\nfirst line\nsecond!");
});

test("an outside change while the page is shown reaches the editor", () => {
  render({ doc: "- [ ] a", currentPath: "n.md", defaultView: "read" });
  expect(host.querySelector(".md-preview input")).not.toBeNull();
  render({ doc: "- [x] a\nmore", currentPath: "n.md", defaultView: "read" });
  expect(view().state.doc.toString()).toBe("- [x] a\nmore");
  expect((host.querySelector(".md-preview input") as HTMLInputElement).checked).toBe(true);
});

test("ticking a box on the page is an edit of the editor's text", () => {
  render({ doc: "- [ ] a\n- [ ] b", currentPath: "n.md", defaultView: "read" });
  const boxes = host.querySelectorAll<HTMLInputElement>(".md-preview input[type=checkbox]");
  expect(boxes[1].disabled).toBe(false);
  act(() => boxes[1].click());
  expect(onEdit).toHaveBeenLastCalledWith("n.md", "- [ ] a\n- [x] b");
  expect(view().state.doc.toString()).toBe("- [ ] a\n- [x] b");
});

test("note identity: a rename keeps the state, another note replaces it", () => {
  render({ doc: "text", currentPath: "a.md", noteKey: "k1" });
  type(4, "!");
  const before = view().state;
  render({ doc: "text!", currentPath: "b.md", noteKey: "k1" });
  expect(view().state).toBe(before);
  type(5, "?");
  expect(onEdit).toHaveBeenLastCalledWith("b.md", "text!?");

  render({ doc: "other", currentPath: "c.md", noteKey: "k2" });
  expect(view().state.doc.toString()).toBe("other");
  expect(view().state.selection.main.head).toBe(0);
  expect(onEdit).toHaveBeenCalledTimes(2);

  // Without a key the path is the identity.
  render({ doc: "p", currentPath: "p.md" });
  type(1, "q");
  const s = view().state;
  render({ doc: "pq", currentPath: "q.md" });
  expect(view().state).not.toBe(s);
});

test("view reset, read-only preview and the layout classes", () => {
  render({ doc: "# H", currentPath: "a.md", defaultView: "read", readOnlyPreview: true });
  const el = host.querySelector(".md-editor")!;
  expect(el.classList.contains("md-editor-readonly")).toBe(true);
  expect(host.querySelector(".md-body > .editor-host")!.hasAttribute("hidden")).toBe(true);
  expect(host.querySelector(".md-body > .md-preview h1")!.textContent).toBe("H");
  render({ doc: "# H", currentPath: "a.md", defaultView: "edit" });
  expect(host.querySelector(".md-preview")).toBeNull();
  expect(host.querySelector(".editor-host")!.hasAttribute("hidden")).toBe(false);
});

test("docText joins the document exactly", async () => {
  const { docText } = await import("../src/editor/core");
  const { Text } = await import("@codemirror/state");
  for (const s of ["", "a", "\n", "a\n\nb\n", "x".repeat(5000) + "\n中文\r".repeat(3000)]) {
    expect(docText(Text.of(s.split("\n")))).toBe(s);
  }
});

test("under StrictMode the editor mounts once and reports typing", async () => {
  const { StrictMode } = await import("react");
  act(() =>
    root.render(
      <StrictMode>
        <MarkdownEditor onEdit={onEdit} doc="s" currentPath="s.md" />
      </StrictMode>,
    ),
  );
  expect(host.querySelectorAll(".cm-editor").length).toBe(1);
  type(1, "!");
  expect(onEdit).toHaveBeenCalledWith("s.md", "s!");
});
