// @vitest-environment jsdom
// A keystroke in the editor component reads about as much of the note's
// text in a megabyte note as in a note a tenth of its size: nothing in the
// component or its extensions copies, joins or scans the whole text per key
// (the owner's copy is read later, in idle time).
import "./support/jsdom-layout";
import { forceParsing } from "@codemirror/language";
import { Text } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterAll, beforeAll, expect, test } from "vitest";
import { makeNote } from "../bench/note.mjs";
import { MarkdownEditor } from "../src/editor/MarkdownEditor";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

/** Characters handed out by the document's readers while counting is on. */
let read = 0;
let counting = false;
const restore: (() => void)[] = [];

/** Wraps a document method so that what it hands out is counted once, not again by its own inner calls. */
function countReads(proto: object, name: string, wrapResult: (result: unknown) => unknown) {
  const p = proto as Record<string, (...a: unknown[]) => unknown>;
  const orig = p[name];
  let depth = 0;
  p[name] = function (this: unknown, ...args: unknown[]) {
    depth++;
    try {
      const r = orig.apply(this, args);
      return depth === 1 && counting ? wrapResult(r) : r;
    } finally {
      depth--;
    }
  };
  restore.push(() => (p[name] = orig));
}

function countCursor(cursor: unknown) {
  const c = cursor as { next: (skip?: number) => { value: string } };
  const next = c.next.bind(c);
  c.next = (skip?: number) => {
    const r = next(skip);
    if (counting) read += r.value.length;
    return r;
  };
  return c;
}

beforeAll(() => {
  countReads(Text.prototype, "iter", countCursor);
  countReads(Text.prototype, "iterRange", countCursor);
  // The leaf and node classes each have their own slice.
  const small = Text.of(["a"]);
  const big = Text.of(Array.from({ length: 100 }, () => "line"));
  for (const proto of new Set([Object.getPrototypeOf(small), Object.getPrototypeOf(big)])) {
    countReads(proto, "sliceString", (s) => {
      read += (s as string).length;
      return s;
    });
  }
});
afterAll(() => {
  for (const r of restore.reverse()) r();
});

/** Median characters read per keystroke typed in the middle of a note of `size` characters. */
async function readPerKey(size: number): Promise<number> {
  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  const doc = makeNote(size);
  act(() => root.render(<MarkdownEditor doc={doc} currentPath="n.md" onEdit={() => undefined} />));
  const view = EditorView.findFromDOM(host.querySelector(".cm-editor") as HTMLElement)!;
  const mid = view.state.doc.lineAt(view.state.doc.length >> 1).to;
  act(() => view.dispatch({ selection: { anchor: mid }, scrollIntoView: true }));
  // The parse catches up with the jump first: its catching up is CodeMirror's, not the keystroke's.
  forceParsing(view, Math.min(view.state.doc.length, view.viewport.to + 1000), 60_000);
  const perKey: number[] = [];
  for (let i = 0; i < 15; i++) {
    read = 0;
    counting = true;
    act(() => view.dispatch(view.state.replaceSelection(i % 5 === 4 ? " " : "a"), { userEvent: "input.type", scrollIntoView: true }));
    counting = false;
    perKey.push(read);
  }
  act(() => root.unmount());
  host.remove();
  perKey.sort((a, b) => a - b);
  return perKey[perKey.length >> 1];
}

test("a keystroke reads no more of a 1 MB note than of a 100 KB one", async () => {
  const small = await readPerKey(100_000);
  const big = await readPerKey(1_000_000);
  // Both are a few screens' worth at most; the big note's would be ten times the small one's if any part of a keystroke grew with the text.
  expect(small).toBeLessThan(50_000);
  expect(big).toBeLessThan(small * 2 + 5_000);
}, 120_000);
