// @vitest-environment jsdom
// The Markdown renderer loads after the page's first paint: table cells drawn
// before it show their source as text, and are drawn with their markup once
// it is there; cells that need no renderer never wait.
import { EditorState } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { expect, test, vi } from "vitest";
import { loadedRender, loadRender } from "../src/editor/renderLoader";
import { tableEditing, tableField } from "../src/editor/table/widget";

test("a cell that needs the renderer shows its source as text until it has loaded, then its markup", async () => {
  expect(loadedRender()).toBeNull();
  const doc = "| a | b |\n| --- | --- |\n| **bold** <img src=x onerror=alert(1)> | plain |\n";
  const view = new EditorView({ state: EditorState.create({ doc, extensions: [tableField, tableEditing] }), parent: document.body });
  try {
    const cell = () => view.dom.querySelector<HTMLElement>('td[data-src^="**bold**"]');
    const plain = () => view.dom.querySelector<HTMLElement>('td[data-src="plain"]');
    // Drawn with the view, before anything could have loaded the renderer:
    // the source as text, nothing of it taken as markup.
    expect(loadedRender()).toBeNull();
    expect(cell()!.hasAttribute("data-cell-pending")).toBe(true);
    expect(cell()!.querySelector("img, strong")).toBeNull();
    expect(cell()!.textContent).toContain("**bold**");
    expect(plain()!.hasAttribute("data-cell-pending")).toBe(false);
    expect(plain()!.textContent).toBe("plain");
    await loadRender();
    await vi.waitFor(() => expect(cell()!.querySelector("strong")?.textContent).toBe("bold"), { timeout: 30_000 });
    expect(cell()!.hasAttribute("data-cell-pending")).toBe(false);
    // Sanitised as ever: the handler is gone.
    expect(cell()!.querySelector("[onerror]")).toBeNull();
  } finally {
    view.destroy();
  }
});
