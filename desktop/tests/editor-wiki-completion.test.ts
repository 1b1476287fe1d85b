// @vitest-environment jsdom
import "./support/jsdom-layout";
import { CompletionContext, completionStatus, currentCompletions, type CompletionResult } from "@codemirror/autocomplete";
import { EditorState } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { describe, expect, test, vi } from "vitest";
import { editorExtensions } from "../src/editor/extensions";
import { wikiCompletion } from "../src/editor/wikiCompletion";

const titles = Array.from({ length: 30 }, (_, i) => ({ title: `Alpha ${i}`, path: `n/Alpha ${i}.md` })).concat([
  { title: "Beta", path: "Beta.md" },
  { title: "gamma Ray", path: "x/gamma Ray.md" },
]);

function complete(text: string): CompletionResult | null {
  const state = EditorState.create({ doc: text });
  return wikiCompletion(() => titles)(new CompletionContext(state, text.length, false)) as CompletionResult | null;
}

describe("wiki completion", () => {
  test.each([
    ["see [[ray", ["gamma Ray"]],
    ["[[BET", ["Beta"]],
    ["[[alpha 2", ["Alpha 2", "Alpha 20", "Alpha 21", "Alpha 22", "Alpha 23", "Alpha 24", "Alpha 25", "Alpha 26", "Alpha 27", "Alpha 28", "Alpha 29"]],
  ])("%j offers %j", (text, labels) => {
    const r = complete(text)!;
    expect(r.options.map((o) => o.label)).toEqual(labels);
    expect(r.from).toBe(text.lastIndexOf("[["));
  });

  test("at most 20 options, each with its path and the whole link to insert", () => {
    const r = complete("[[")!;
    expect(r.options).toHaveLength(20);
    expect(r.options[0]).toMatchObject({ label: "Alpha 0", type: "text", detail: "n/Alpha 0.md", apply: "[[Alpha 0]]" });
  });

  test.each(["no link", "[[x]] ", "[[a]b", "[[\nBeta", "[[zzz"])("%j offers nothing", (text) => {
    expect(complete(text)).toBeNull();
  });
});

describe("wiki completion in the editor", () => {
  function editor(doc: string) {
    const parent = document.createElement("div");
    document.body.append(parent);
    const extensions = editorExtensions({
      onChange: () => undefined,
      dark: false,
      titles: () => titles,
      openLink: () => undefined,
      images: null,
      pasteImage: () => false,
    });
    const view = new EditorView({ doc, extensions, parent });
    const type = (text: string) =>
      view.dispatch({ changes: { from: view.state.doc.length, insert: text }, selection: { anchor: view.state.doc.length + text.length }, userEvent: "input.type" });
    return { view, type };
  }

  test("typing outside a link asks no source; an open [[ brings the titles", async () => {
    const { view, type } = editor("Some text");
    for (const ch of [" ", "a", "[", "x]]", " b"]) {
      type(ch);
      // Nothing pending: no later update comes just to close an empty list.
      expect(completionStatus(view.state)).toBeNull();
      await Promise.resolve();
      expect(completionStatus(view.state)).toBeNull();
    }
    type(" [[");
    await vi.waitFor(() => expect(completionStatus(view.state)).toBe("active"), { timeout: 10_000 });
    expect(currentCompletions(view.state).map((c) => c.label)).toEqual(titles.slice(0, 20).map((t) => t.title));
    // Typing on narrows the open list.
    type("bet");
    await vi.waitFor(() => expect(currentCompletions(view.state).map((c) => c.label)).toEqual(["Beta"]), { timeout: 10_000 });
    view.destroy();
  });
});
