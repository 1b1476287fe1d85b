// @vitest-environment jsdom
// The reading view's module (with the Markdown renderer) is not part of the
// page's first script: an editor opened in reading before it has loaded
// shows an empty page, then the note, with nothing lost or reported.
import "./support/jsdom-layout";
import { act } from "react";
import { createRoot } from "react-dom/client";
import { expect, test, vi } from "vitest";
import { MarkdownEditor } from "../src/editor/MarkdownEditor";
import { loadedReading, loadedRender } from "../src/editor/renderLoader";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

test("reading before the renderer has loaded shows the note once it is there", async () => {
  expect(loadedReading()).toBeNull();
  expect(loadedRender()).toBeNull();
  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  const onEdit = vi.fn();
  try {
    act(() => root.render(<MarkdownEditor onEdit={onEdit} doc={"# Title\n\n- [ ] task"} currentPath="n.md" defaultView="read" />));
    // Not loaded yet: the page is there, empty and busy; the editor holds the text.
    const page = host.querySelector(".md-body > .md-preview")!;
    expect(page.getAttribute("aria-busy")).toBe("true");
    expect(page.textContent).toBe("");
    await vi.waitFor(
      async () => {
        await act(async () => undefined);
        expect(host.querySelector(".md-preview h1")?.textContent).toBe("Title");
      },
      { timeout: 60_000, interval: 50 },
    );
    expect(loadedRender()).not.toBeNull();
    expect(host.querySelector(".md-preview[aria-busy]")).toBeNull();
    expect(host.querySelector<HTMLInputElement>(".md-preview input[type=checkbox]")!.checked).toBe(false);
    expect(onEdit).not.toHaveBeenCalled();
  } finally {
    act(() => root.unmount());
    host.remove();
  }
});
