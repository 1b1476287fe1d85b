// @vitest-environment jsdom
// The reading view's interactions and the image cache.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { ImageCache, resolveImageSource } from "../src/editor/imageCache";
import { ReadingView, resolveImages, type ReadingViewProps } from "../src/editor/ReadingView";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;

beforeEach(() => {
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

function render(p: ReadingViewProps) {
  act(() => root.render(<ReadingView {...p} />));
  return host.querySelector(".md-preview") as HTMLDivElement;
}

test("links: wiki anchors, relative note links, external links and heading anchors", () => {
  const onOpenWiki = vi.fn();
  const onOpenPath = vi.fn();
  const open = vi.spyOn(window, "open").mockReturnValue(null);
  const scrolled: string[] = [];
  Element.prototype.scrollIntoView = function (this: Element) {
    scrolled.push(this.textContent ?? "");
  };
  const page = render({
    text: "# Top\n\n## Second Part\n\n[[Other|o]] [n](../x/y%20z.md) [e](https://e.org) [j](javascript:alert(1)) [h](#second-part)",
    notePath: "a/b/c.md",
    onOpenWiki,
    onOpenPath,
  });
  const anchors = Array.from(page.querySelectorAll("a"));
  const clicks = anchors.map((a) => {
    const ev = new MouseEvent("click", { bubbles: true, cancelable: true });
    act(() => void a.dispatchEvent(ev));
    return ev.defaultPrevented;
  });
  expect(clicks.every(Boolean)).toBe(true);
  expect(onOpenWiki).toHaveBeenCalledWith("Other");
  expect(onOpenPath).toHaveBeenCalledWith("a/x/y z.md");
  expect(open).toHaveBeenCalledTimes(1);
  expect(open.mock.calls[0][0]).toBe("https://e.org");
  expect(scrolled).toEqual(["Second Part"]);
});

test("code copy writes the code and reports on the button", async () => {
  vi.useFakeTimers();
  const writeText = vi.fn().mockResolvedValue(undefined);
  Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
  const page = render({ text: "```sh\necho hi\n```" });
  const btn = page.querySelector("button.code-copy") as HTMLButtonElement;
  await act(async () => {
    btn.click();
    await Promise.resolve();
    await Promise.resolve();
  });
  expect(writeText).toHaveBeenCalledWith("echo hi\n");
  expect(btn.textContent).toBe("已复制");
  act(() => void vi.advanceTimersByTime(1200));
  expect(btn.textContent).toBe("复制");
});

test("task boxes report their own source line", () => {
  const onToggleTask = vi.fn();
  const page = render({ text: "- [ ] a\n\n```\n- [ ] x\n```\n\n- [x] b", onToggleTask });
  const boxes = page.querySelectorAll<HTMLInputElement>("input[type=checkbox]");
  expect(boxes.length).toBe(2);
  act(() => boxes[1].click());
  expect(onToggleTask).toHaveBeenCalledWith(6, false);
});

test("images resolve relative to the note, with a decoded retry and a failure text", async () => {
  const seen: string[] = [];
  const resolver = async (p: string) => {
    seen.push(p);
    if (p === "a/pics/one.png") return "blob:one";
    if (p === "two words.png") return "blob:two";
    if (p === "a/two words.png") throw new Error("no");
    return null;
  };
  const box = document.createElement("div");
  box.innerHTML =
    '<img src="pics/one.png" alt="1"><img src="two%20words.png" alt="2"><img src="https://e.org/x.png" alt="3"><img src="gone.png" alt="4">';
  expect(await resolveImages(box, "a/n.md", resolver)).toBe(true);
  const imgs = Array.from(box.querySelectorAll("img"));
  expect(imgs.map((i) => i.getAttribute("src"))).toEqual(["blob:one", "blob:two", "https://e.org/x.png", "gone.png"]);
  expect(imgs[3].alt).toBe("4（图片加载失败：gone.png）");
  expect(imgs[0].getAttribute("data-src")).toBe("pics/one.png");
  expect(seen).toEqual(["a/pics/one.png", "a/two words.png", "two words.png", "a/gone.png"]);
  // A rebuild stops the loop.
  expect(await resolveImages(box, "a/n.md", resolver, () => true)).toBe(false);
});

test("image cache: one resolution per source at a time, none without a resolver, emptied past 200", async () => {
  let calls = 0;
  const cache = new ImageCache(
    () => "n.md",
    () => async (p) => {
      calls++;
      return `blob:${p}`;
    },
  );
  cache.request("a.png");
  cache.request("a.png");
  await Promise.resolve();
  await Promise.resolve();
  expect(calls).toBe(1);
  expect(cache.get("a.png")).toBe("blob:a.png");
  for (let i = 0; i < 201; i++) cache.request(`i${i}.png`);
  await new Promise((r) => setTimeout(r, 0));
  expect(cache.size).toBeLessThanOrEqual(201);
  expect(cache.get("a.png")).toBeUndefined();

  const none = new ImageCache(() => "n.md", () => undefined);
  none.request("x.png");
  expect(none.get("x.png")).toBeNull();
  expect(await resolveImageSource("data:image/png;base64,AA", "n.md", undefined)).toBe("data:image/png;base64,AA");
});
