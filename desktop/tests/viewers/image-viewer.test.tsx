// @vitest-environment jsdom
// The picture pane: a picture that loads at once keeps its size; bytes the
// engine can neither draw nor fail (decoding refused, no load, no error)
// and pictures of no size say so in the pane.
import type { ReactElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { ImageViewer } from "../../src/viewers/image/ImageViewer";

// Rendered as the page renders, outside act(): a commit's microtasks run
// before its passive effects, as in the browser.
interface Mounted {
  host: HTMLDivElement;
  render(el: ReactElement): Promise<void>;
  unmount(): void;
}
const settle = async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 10));
};
async function mount(el: ReactElement): Promise<Mounted> {
  const host = document.createElement("div");
  document.body.append(host);
  const root: Root = createRoot(host);
  const m: Mounted = {
    host,
    async render(e) {
      root.render(e);
      await settle();
    },
    unmount() {
      root.unmount();
      host.remove();
    },
  };
  await m.render(el);
  return m;
}

let m: Mounted | null = null;
// How the engine treats each address: its size, when "load" fires, what decode() answers.
type Behaviour = { w: number; h: number; load: "at-once" | "never"; decode: "ok" | "refused" | "pending" };
const behaviour = new Map<string, Behaviour>();
const sizes = new WeakMap<HTMLImageElement, { w: number; h: number }>();

beforeEach(() => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = false;
  const setAttribute = Element.prototype.setAttribute;
  vi.spyOn(Element.prototype, "setAttribute").mockImplementation(function (this: Element, name: string, value: string) {
    setAttribute.call(this, name, value);
    const b = behaviour.get(value);
    if (!(this instanceof HTMLImageElement) || name !== "src" || !b) return;
    if (b.load === "at-once") {
      // A small picture from memory: loaded while the element is committed,
      // before the component's effects run.
      sizes.set(this, { w: b.w, h: b.h });
      queueMicrotask(() => this.dispatchEvent(new Event("load")));
    }
  });
  vi.spyOn(HTMLImageElement.prototype, "naturalWidth", "get").mockImplementation(function (this: HTMLImageElement) {
    return sizes.get(this)?.w ?? 0;
  });
  vi.spyOn(HTMLImageElement.prototype, "naturalHeight", "get").mockImplementation(function (this: HTMLImageElement) {
    return sizes.get(this)?.h ?? 0;
  });
  (HTMLImageElement.prototype as { decode?: () => Promise<void> }).decode = function (this: HTMLImageElement) {
    const b = behaviour.get(this.getAttribute("src") ?? "");
    if (b?.decode === "refused") return Promise.reject(new DOMException("Loading error.", "EncodingError"));
    if (b?.decode === "pending" || !b) return new Promise<void>(() => undefined);
    sizes.set(this, { w: b.w, h: b.h });
    return Promise.resolve();
  };
});

afterEach(() => {
  m?.unmount();
  m = null;
  vi.restoreAllMocks();
  behaviour.clear();
});

const cases: { name: string; path: string; b: Behaviour; size: string | null; error: boolean }[] = [
  { name: "loaded before the effects", path: "attachments/red.png", b: { w: 16, h: 16, load: "at-once", decode: "pending" }, size: "16 × 16", error: false },
  { name: "no load event, decoded", path: "attachments/blue.png", b: { w: 20, h: 10, load: "never", decode: "ok" }, size: "20 × 10", error: false },
  { name: "cut short: no event, decoding refused", path: "attachments/cut.png", b: { w: 0, h: 0, load: "never", decode: "refused" }, size: null, error: true },
  { name: "loaded with no size", path: "attachments/zero.png", b: { w: 0, h: 0, load: "at-once", decode: "pending" }, size: null, error: true },
  { name: "an SVG with no size of its own", path: "attachments/icon.svg", b: { w: 0, h: 0, load: "at-once", decode: "ok" }, size: null, error: false },
];

test.each(cases)("$name", async ({ path, b, size, error }) => {
  const url = "blob:test/" + path;
  behaviour.set(url, b);
  m = await mount(<ImageViewer url={url} path={path} onClose={() => undefined} />);
  expect(m.host.querySelector(".img-size")?.textContent ?? null).toBe(size);
  expect(m.host.querySelector(".img-error")?.textContent ?? null).toBe(error ? `这张图片打不开：${path}` : null);
  expect(!!m.host.querySelector("img")).toBe(!error);
});

test("the next picture in the same pane starts afresh", async () => {
  behaviour.set("blob:a", { w: 0, h: 0, load: "never", decode: "refused" });
  behaviour.set("blob:b", { w: 8, h: 4, load: "at-once", decode: "ok" });
  m = await mount(<ImageViewer url="blob:a" path="a.png" onClose={() => undefined} />);
  expect(m.host.querySelector(".img-error")).not.toBeNull();
  await m.render(<ImageViewer url="blob:b" path="b.png" onClose={() => undefined} />);
  expect(m.host.querySelector(".img-error")).toBeNull();
  expect(m.host.querySelector(".img-size")?.textContent).toBe("8 × 4");
});
