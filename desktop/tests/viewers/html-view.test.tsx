// @vitest-environment jsdom
// The HTML note's storage: saved 400 ms after the last change to the page's
// sidecar, only from the note's own frame, flushed on close, and refused
// past the size cap with the save-failure note.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, expect, test, vi } from "vitest";
import { HtmlNoteView } from "../../src/viewers/html/HtmlNoteView";
import { SAVE_FAILED_NOTE, SIDECAR_CAP, readSidecar } from "../../src/viewers/html/html";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(() => {
  vi.useRealTimers();
  document.body.innerHTML = "";
});

async function mount() {
  const writes: [string, string][] = [];
  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  await act(async () =>
    root.render(
      <HtmlNoteView
        path="tools/t.html"
        html="<script>1</script><p>x</p>"
        scriptsAllowed
        resolveAsset={() => null}
        readText={async (p) => {
          if (p === "tools/t.html.data.json") return '{"pelnik":"html-storage","version":1,"local":{"a":"1"}}';
          throw new Error("missing");
        }}
        writeText={async (p, t) => void writes.push([p, t])}
        onScriptsToggle={() => undefined}
        onClose={() => undefined}
      />,
    ),
  );
  await act(async () => new Promise((r) => setTimeout(r, 10)));
  const frame = host.querySelector("iframe") as HTMLIFrameElement;
  const post = (data: unknown, source: MessageEventSource | null = frame.contentWindow) =>
    act(async () => window.dispatchEvent(new MessageEvent("message", { data, source })));
  return { host, root, writes, frame, post };
}

test("a page's local storage reaches its sidecar 400 ms after the last change; other senders are ignored", async () => {
  const { host, root, writes, frame, post } = await mount();
  expect(frame.getAttribute("sandbox")).toBe("allow-scripts allow-forms allow-modals allow-downloads");
  // A running page gets a document of its own (a srcdoc frame would take on
  // the interface's content policy) and its markup once that document asks.
  expect(frame.getAttribute("src")).toMatch(/\/html-frame\.html$/);
  expect(frame.hasAttribute("srcdoc")).toBe(false);
  const sent: unknown[] = [];
  frame.contentWindow!.postMessage = ((m: unknown) => void sent.push(m)) as typeof window.postMessage;
  await post({ type: "pelnik-frame-ready" }, window);
  await post({ type: "pelnik-frame-ready" });
  await post({ type: "pelnik-frame-ready" });
  expect(sent).toHaveLength(1);
  expect((sent[0] as { type: string; html: string }).type).toBe("pelnik-frame-doc");
  expect((sent[0] as { html: string }).html).toContain('"a":"1"');
  vi.useFakeTimers();
  await post({ type: "pelnik-storage", name: "local", data: { a: "2" } }, window);
  await post({ type: "pelnik-storage", name: "session", data: { s: "1" } });
  await post({ type: "pelnik-storage", name: "local", data: { a: "2", n: 3 } });
  await act(async () => vi.advanceTimersByTime(399));
  expect(writes).toEqual([]);
  await post({ type: "pelnik-storage", name: "local", data: { a: "3" } });
  await act(async () => vi.advanceTimersByTime(399));
  expect(writes).toEqual([]);
  await act(async () => vi.advanceTimersByTime(1));
  expect(writes.map(([p, t]) => [p, readSidecar(t)])).toEqual([["tools/t.html.data.json", { a: "3" }]]);
  // A change just before closing is written at once.
  await post({ type: "pelnik-storage", name: "local", data: { a: "4" } });
  vi.useRealTimers();
  await act(async () => root.unmount());
  expect(readSidecar(writes.at(-1)![1])).toEqual({ a: "4" });
  expect(host.textContent).toBe("");
});

test("a change just before the page goes away (a reload, a closed tab) is written at once, without an unmount", async () => {
  const { root, writes, post } = await mount();
  vi.useFakeTimers();
  await post({ type: "pelnik-storage", name: "local", data: { a: "5" } });
  await act(async () => void window.dispatchEvent(new Event("pagehide")));
  expect(writes.map(([p, t]) => [p, readSidecar(t)])).toEqual([["tools/t.html.data.json", { a: "5" }]]);
  vi.useRealTimers();
  await act(async () => root.unmount());
  expect(writes).toHaveLength(1);
});

test("a page that grows its storage past the cap keeps it in memory and says so", async () => {
  const { host, root, writes, post } = await mount();
  vi.useFakeTimers();
  await post({ type: "pelnik-storage", name: "local", data: { big: "x".repeat(SIDECAR_CAP) } });
  const err = vi.spyOn(console, "error").mockImplementation(() => undefined);
  await act(async () => vi.advanceTimersByTime(400));
  expect(writes).toEqual([]);
  expect(host.querySelector(".html-note")?.textContent).toBe(SAVE_FAILED_NOTE);
  expect(err.mock.calls[0][0]).toBe("HTML 工具数据写盘失败");
  vi.useRealTimers();
  await act(async () => root.unmount());
});
