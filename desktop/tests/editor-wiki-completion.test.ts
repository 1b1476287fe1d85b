import { CompletionContext, type CompletionResult } from "@codemirror/autocomplete";
import { EditorState } from "@codemirror/state";
import { describe, expect, test } from "vitest";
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
