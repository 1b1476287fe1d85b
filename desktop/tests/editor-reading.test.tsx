// @vitest-environment jsdom
// The reading view's interactions and the image cache.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { ImageCache, resolveImageSource } from "../src/editor/imageCache";
import { makeNote } from "../bench/note.mjs";
import { ReadingView, resolveImages, type ReadingViewProps } from "../src/editor/ReadingView";
import { readingWikiHref, renderMarkdown } from "../src/editor/render";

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

/** The whole note rendered at once, as the page shows it (task boxes live). */
function wholePage(text: string): string {
  const box = document.createElement("div");
  box.innerHTML = renderMarkdown(text, readingWikiHref);
  for (const b of Array.from(box.querySelectorAll<HTMLInputElement>("input[type=checkbox]"))) b.disabled = false;
  return box.innerHTML;
}

/** Waits, on a busy machine too, until the page holds what the whole render gives. */
async function untilWhole(page: HTMLElement, text: string) {
  const want = wholePage(text);
  await vi.waitFor(() => expect(page.innerHTML === want).toBe(true), { timeout: 120_000, interval: 500 });
}

test("a long note paints its first part at once, the rest in slices, and ends as the whole render", async () => {
  const text = "---\ntags: a\n---\n" + makeNote(70_000) + "\n- [ ] last task\n";
  const page = render({ text, onToggleTask: () => undefined });
  // The first paint holds the beginning, not the whole note.
  expect(page.textContent).toContain("Section 0");
  expect(page.textContent).not.toContain("last task");
  await untilWhole(page, text);
  expect(page.querySelectorAll("input[type=checkbox]:disabled").length).toBe(0);
  expect(page.querySelector(`input[data-task-line="${text.split("\n").indexOf("- [ ] last task")}"]`)).not.toBeNull();
});

test.each([
  [
    "a long note in parts",
    "---\ntags: a\n---\n" +
      makeNote(70_000).replace(/Section/g, "Part").replace("## Part 90\n", '## Part 90\n\nx <img src=x onerror="alert(1)"> [y](javascript:alert(1)) <a href="javascript:alert(2)">z</a> <button>b</button>\n') +
      "\n- [ ] last task [[w]]\n",
  ],
  ["a long note kept whole", "[r]: https://x.org\n\n" + makeNote(70_000).replace(/Section/g, "Whole") + "\n- [ ] last task\n"],
  ["a short note below front matter", "---\na: 1\n---\n> [!tip] T\n\n- [x] one\n- [ ] two [[w]]\n\n```js\nx\n```\n"],
])("%s never rendered before ends as the whole render, with its boxes' own lines", async (_name, text) => {
  // Rendered by the page first: every part is new to the renderer.
  const page = render({ text, onToggleTask: () => undefined });
  const last = text.includes("last task") ? "last task" : "two";
  await vi.waitFor(() => expect(page.textContent).toContain(last), { timeout: 120_000, interval: 200 });
  await untilWhole(page, text);
  expect(page.querySelector("[onerror], button:not(.code-copy), a[href^='javascript']")).toBeNull();
  const lines = text.split("\n");
  for (const box of Array.from(page.querySelectorAll<HTMLInputElement>("input[type=checkbox]"))) {
    const line = Number(box.getAttribute("data-task-line"));
    expect(lines[line]).toMatch(box.checked ? /^- \[x\]/ : /^- \[ \]/);
  }
});

test("a changed long note keeps the page whole until its new text is built; clicks meanwhile are undone", async () => {
  const onToggleTask = vi.fn();
  const text = makeNote(70_000) + "\n- [ ] last task\n";
  const page = render({ text, onToggleTask });
  await untilWhole(page, text);
  // Lines added above every task: the old page's line numbers are stale until the rebuild ends.
  const changed = "# New title\n\nnew line\n\n" + text.replace("- [ ] last task", "- [x] last task");
  act(() => root.render(<ReadingView text={changed} onToggleTask={onToggleTask} />));
  expect(page.textContent).toContain("last task");
  const old = page.querySelector<HTMLInputElement>("input[type=checkbox]")!;
  const was = old.checked;
  act(() => old.click());
  expect(old.checked).toBe(was);
  expect(onToggleTask).not.toHaveBeenCalled();
  await untilWhole(page, changed);
  // The new page's boxes report again.
  act(() => page.querySelector<HTMLInputElement>("input[type=checkbox]")!.click());
  expect(onToggleTask).toHaveBeenCalledTimes(1);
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
