// @vitest-environment jsdom
import { afterEach, describe, expect, test, vi } from "vitest";
import { bottomMargin, isTouchInput, keyboardInset, trackKeyboardInset } from "../../src/editor/keyboard";

class FakeViewport extends EventTarget {
  constructor(public height: number, public offsetTop = 0, public scale = 1) {
    super();
  }
}

function stubWindow(innerHeight: number, vv: FakeViewport | null, innerWidth = 400) {
  Object.defineProperty(window, "innerHeight", { configurable: true, value: innerHeight });
  Object.defineProperty(window, "innerWidth", { configurable: true, value: innerWidth });
  Object.defineProperty(window, "visualViewport", { configurable: true, value: vv });
}

function stubCoarse(coarse: boolean) {
  vi.stubGlobal("matchMedia", (q: string) => ({ matches: q === "(pointer: coarse)" && coarse }));
}

afterEach(() => {
  vi.unstubAllGlobals();
  document.body.innerHTML = "";
});

describe("keyboardInset", () => {
  test.each([
    ["keyboard up", 800, new FakeViewport(500), 300],
    ["offset viewport counts", 800, new FakeViewport(500, 100), 200],
    ["rounded", 800, new FakeViewport(499.6), 300],
    ["40 px is no keyboard", 800, new FakeViewport(760), 0],
    ["41 px is a keyboard", 800, new FakeViewport(759), 41],
    ["pinch zoom reports nothing", 800, new FakeViewport(300, 0, 2), 0],
    ["scale within 0.01 still counts", 800, new FakeViewport(500, 0, 1.005), 300],
    ["no visual viewport", 800, null, 0],
  ] as const)("%s", (_name, inner, vv, want) => {
    expect(keyboardInset({ innerHeight: inner, innerWidth: 400, visualViewport: vv as unknown as VisualViewport })).toBe(want);
  });
});

describe("trackKeyboardInset", () => {
  test("publishes the inset and data-kb on viewport events, and the stop clears them", () => {
    const vv = new FakeViewport(800);
    stubWindow(800, vv);
    const root = document.documentElement;
    const stop = trackKeyboardInset(window);
    expect(root.style.getPropertyValue("--kb-inset")).toBe("0px");
    expect(root.hasAttribute("data-kb")).toBe(false);

    vv.height = 480;
    vv.dispatchEvent(new Event("resize"));
    expect(root.style.getPropertyValue("--kb-inset")).toBe("320px");
    expect(root.hasAttribute("data-kb")).toBe(true);

    vv.scale = 1.5; // pinch zoom: no keyboard
    vv.dispatchEvent(new Event("scroll"));
    expect(root.style.getPropertyValue("--kb-inset")).toBe("0px");
    expect(root.hasAttribute("data-kb")).toBe(false);

    stop();
    vv.scale = 1;
    vv.dispatchEvent(new Event("resize"));
    expect(root.style.getPropertyValue("--kb-inset")).toBe("");
    expect(root.hasAttribute("data-kb")).toBe(false);
  });

  test("two starts share one tracker: the first stop leaves the marks, the last one clears them; a stop twice counts once", () => {
    const vv = new FakeViewport(480);
    stubWindow(800, vv);
    const root = document.documentElement;
    const first = trackKeyboardInset(window);
    const second = trackKeyboardInset(window);
    first();
    first();
    expect(root.style.getPropertyValue("--kb-inset")).toBe("320px");
    vv.height = 800;
    vv.dispatchEvent(new Event("resize"));
    expect(root.style.getPropertyValue("--kb-inset")).toBe("0px");
    second();
    expect(root.style.getPropertyValue("--kb-inset")).toBe("");
    // A fresh start after the last stop publishes again.
    const third = trackKeyboardInset(window);
    expect(root.style.getPropertyValue("--kb-inset")).toBe("0px");
    third();
  });

  test("a layout viewport shrunk by more than 150 px at the same width means the keyboard is up; a new width is a new reference", () => {
    stubWindow(800, null);
    const root = document.documentElement;
    const stop = trackKeyboardInset(window);
    const resize = (h: number, w = 400) => {
      stubWindow(h, null, w);
      window.dispatchEvent(new Event("resize"));
    };
    resize(650);
    expect(root.hasAttribute("data-kb")).toBe(false); // exactly 150 px
    resize(640);
    expect(root.hasAttribute("data-kb")).toBe(true);
    expect(root.style.getPropertyValue("--kb-inset")).toBe("0px");
    resize(400, 900); // phone turned: first height at this width
    expect(root.hasAttribute("data-kb")).toBe(false);
    resize(800);
    expect(root.hasAttribute("data-kb")).toBe(false);
    stop();
  });
});

describe("bottomMargin", () => {
  function box(el: HTMLElement, top: number, height: number) {
    el.getBoundingClientRect = () => ({ top, height, bottom: top + height, left: 0, right: 0, width: 0, x: 0, y: top, toJSON() {} }) as DOMRect;
  }
  // A 700 px scroller at 50 px with 2000 px of content, in the page.
  function attachedScroller() {
    const scroller = document.createElement("div");
    Object.defineProperty(scroller, "scrollHeight", { value: 2000 });
    Object.defineProperty(scroller, "clientHeight", { value: 700 });
    box(scroller, 50, 700);
    document.body.append(scroller);
    return scroller;
  }

  test("keeps 12 px above the higher of keyboard and bottom bar; zero-height obstacles do not count", () => {
    stubWindow(800, new FakeViewport(500));
    const scroller = attachedScroller();
    // visible bottom 750, keyboard line 500
    expect(bottomMargin(scroller, window)).toBe(262);

    const bar = document.createElement("nav");
    bar.setAttribute("data-bottom-obstacle", "");
    box(bar, 440, 60);
    const hidden = document.createElement("div");
    hidden.setAttribute("data-bottom-obstacle", "");
    box(hidden, 100, 0);
    document.body.append(bar, hidden);
    expect(bottomMargin(scroller, window)).toBe(750 - 440 + 12);

    stubWindow(800, new FakeViewport(800));
    bar.remove();
    expect(bottomMargin(scroller, window)).toBeNull();
    hidden.remove();
    scroller.remove();
  });

  test("follows obstacles as they come and go, without searching the page on every call", async () => {
    stubWindow(800, new FakeViewport(800));
    const scroller = attachedScroller();
    const search = vi.spyOn(document, "querySelectorAll");
    const searches = () => search.mock.calls.filter((c) => String(c[0]).includes("data-bottom-obstacle")).length;
    expect(bottomMargin(scroller, window)).toBeNull();

    // Typing changes the page, but no obstacle: the list is not looked up again.
    const before = searches();
    for (let i = 0; i < 20; i++) {
      const line = document.createElement("div");
      line.innerHTML = "<span>text</span>";
      scroller.append(line);
      expect(bottomMargin(scroller, window)).toBeNull();
      if (i % 2) await Promise.resolve();
    }
    expect(searches()).toBe(before);

    // Each way an obstacle appears or goes is seen at the next call.
    const plain = document.createElement("footer");
    box(plain, 600, 50);
    document.body.append(plain);
    const nested = document.createElement("div");
    const inner = document.createElement("div");
    inner.setAttribute("data-bottom-obstacle", "");
    box(inner, 650, 50);
    nested.append(inner);
    const steps: [string, () => void, number | null][] = [
      ["a mark set on an element in the page", () => plain.setAttribute("data-bottom-obstacle", ""), 750 - 600 + 12],
      ["the mark taken off again", () => plain.removeAttribute("data-bottom-obstacle"), null],
      ["a subtree holding an obstacle added", () => document.body.append(nested), 750 - 650 + 12],
      ["that subtree removed", () => nested.remove(), null],
    ];
    for (const [what, change, want] of steps) {
      change();
      expect(bottomMargin(scroller, window), what).toBe(want);
      await Promise.resolve();
      expect(bottomMargin(scroller, window), `${what}, later`).toBe(want);
    }
    search.mockRestore();
    plain.remove();
    scroller.remove();
  });
});

describe("isTouchInput", () => {
  const now = 10_000;
  test.each([
    ["touch pointer", "touch", null, false, false, true],
    ["mouse within 2 s of a touch", "mouse", now - 1999, false, false, true],
    ["mouse 2 s after a touch", "mouse", now - 2000, false, false, false],
    ["mobile layout with coarse pointer", "mouse", null, true, true, true],
    ["desktop right-click", "mouse", null, false, true, false],
    ["pen", "pen", null, false, false, false],
    ["unknown type, coarse device", "", null, false, true, true],
    ["unknown type, fine device", "", null, false, false, false],
  ] as const)("%s", (_n, pointerType, lastTouchAt, mobileLayout, coarse, want) => {
    stubCoarse(coarse);
    expect(isTouchInput({ pointerType }, { lastTouchAt, mobileLayout, now })).toBe(want);
  });
});
