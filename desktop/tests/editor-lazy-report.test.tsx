// @vitest-environment jsdom
// Long notes report their changes once typing pauses, once for a burst of
// keystrokes (and at least every two seconds while it goes on), and before
// anything that could lose them: another note, an outside change, unmounting.
import "./support/jsdom-layout";
import { EditorView } from "@codemirror/view";
import { act, Profiler } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { MarkdownEditor, type MarkdownEditorProps } from "../src/editor/MarkdownEditor";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;
const onEdit = vi.fn<(path: string, text: string, typedAt?: number) => void>();
// The calls as path and text (a lazy report also says when the text was typed).
const edits = () => onEdit.mock.calls.map((c) => c.slice(0, 2));
const BIG = "line of a long note\n".repeat(5000);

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

const render = (p: Partial<MarkdownEditorProps>) => act(() => root.render(<MarkdownEditor onEdit={onEdit} {...p} />));
const view = () => EditorView.findFromDOM(host.querySelector(".cm-editor") as HTMLElement)!;
const type = (text: string) => act(() => view().dispatch({ changes: { from: 0, insert: text } }));

test("a burst of keystrokes in a long note is reported once, after a pause, with the time of its last key", async () => {
  render({ doc: BIG, currentPath: "big.md" });
  type("a");
  const lastKey = Date.now();
  type("b");
  expect(onEdit).not.toHaveBeenCalled();
  // Generous: on a busy machine the pause's timer and the idle read behind it run late.
  await vi.waitFor(() => expect(onEdit).toHaveBeenCalled(), { timeout: 90_000, interval: 20 });
  const reportedAt = Date.now();
  expect(edits()).toEqual([["big.md", "ba" + BIG]]);
  // The owner's save delay runs from the last key, not from this late report.
  const typedAt = onEdit.mock.calls[0][2]!;
  expect(typedAt).toBeGreaterThanOrEqual(lastKey);
  expect(typedAt).toBeLessThanOrEqual(reportedAt);
});

test("typing that never pauses is still reported while it goes on", async () => {
  render({ doc: BIG, currentPath: "big.md" });
  const start = performance.now();
  let typed = "";
  // Keys far closer together than the pause that sends the text, until it is
  // sent: within about 2 s on a quiet machine; the deadline is for a busy one.
  while (performance.now() - start < 90_000 && onEdit.mock.calls.length === 0) {
    type("z");
    typed += "z";
    await act(() => new Promise<void>((r) => setTimeout(r, 30)));
  }
  expect(onEdit).toHaveBeenCalled();
  const first = onEdit.mock.calls[0][1];
  expect(first.endsWith(BIG) && /^z+$/.test(first.slice(0, -BIG.length))).toBe(true);
  expect(first.length - BIG.length).toBeLessThan(typed.length + 1);
});

test("switching notes reports the pending change under the old path first", () => {
  render({ doc: BIG, currentPath: "big.md" });
  type("x");
  render({ doc: "other", currentPath: "other.md" });
  expect(edits()).toEqual([["big.md", "x" + BIG]]);
  expect(view().state.doc.toString()).toBe("other");
});

test("a rename reports under the new path; unmounting reports what is pending", () => {
  render({ doc: BIG, currentPath: "a.md", noteKey: "k" });
  type("1");
  render({ doc: BIG, currentPath: "b.md", noteKey: "k" });
  type("2");
  act(() => root.unmount());
  root = createRoot(host);
  expect(onEdit.mock.calls.map((c) => c[0])).toEqual(["b.md"]);
  expect(onEdit.mock.calls.at(-1)![1]).toBe("21" + BIG);
});

test("an outside change after a pending keystroke keeps both", () => {
  render({ doc: BIG, currentPath: "big.md" });
  type("k");
  const outside = "k" + BIG + "pulled\n";
  render({ doc: outside, currentPath: "big.md" });
  expect(edits()).toEqual([["big.md", "k" + BIG]]);
  expect(view().state.doc.toString()).toBe(outside);
});

test("keys typed while a report is read stay pending through the owner's echo, then go out; no render per keystroke", async () => {
  let renders = 0;
  const Owner = ({ doc }: { doc: string }) => (
    <Profiler id="owner" onRender={() => void renders++}>
      <MarkdownEditor doc={doc} currentPath="big.md" onEdit={onEdit} />
    </Profiler>
  );
  act(() => root.render(<Owner doc={BIG} />));
  renders = 0;
  for (const k of "abc") type(k);
  // A keystroke in a long note renders nothing of its owner.
  expect(renders).toBe(0);
  await vi.waitFor(() => expect(onEdit).toHaveBeenCalledTimes(1), { timeout: 10_000, interval: 20 });
  expect(onEdit.mock.calls[0][1]).toBe("cba" + BIG);
  type("d");
  // The owner passes the reported text back: an echo, which must not read
  // the text again at once for the key typed since.
  act(() => root.render(<Owner doc={"cba" + BIG} />));
  expect(onEdit).toHaveBeenCalledTimes(1);
  expect(view().state.doc.toString()).toBe("dcba" + BIG);
  await vi.waitFor(() => expect(onEdit).toHaveBeenCalledTimes(2), { timeout: 10_000, interval: 20 });
  expect(onEdit.mock.calls[1][1]).toBe("dcba" + BIG);
});

test("a note switch during the idle read reports the newest text under the old path, once", async () => {
  render({ doc: BIG, currentPath: "big.md" });
  type("1");
  // Until the read has begun (the pause has passed), then a key and the switch.
  await act(() => new Promise<void>((r) => setTimeout(r, 400)));
  type("2");
  render({ doc: "other", currentPath: "other.md" });
  await act(() => new Promise<void>((r) => setTimeout(r, 300)));
  expect(edits().at(-1)).toEqual(["big.md", "21" + BIG]);
  expect(onEdit.mock.calls.every((c) => c[0] === "big.md")).toBe(true);
  expect(view().state.doc.toString()).toBe("other");
});
