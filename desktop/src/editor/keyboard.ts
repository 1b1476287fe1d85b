// Keeps the caret visible above the on-screen keyboard and the mobile bottom
// bars, publishes the keyboard's height to the style sheet, and tells finger
// input from mouse input for context-menu requests.
import { EditorView, ViewPlugin, type PluginValue } from "@codemirror/view";

export const OBSTACLE_GAP = 12;
const INSET_MIN = 40;
const SHRINK_MIN = 150;
const FOLLOW_DELAYS = [60, 320] as const;
const TOUCH_WINDOW_MS = 2000;

interface ViewportWindow {
  innerHeight: number;
  innerWidth: number;
  visualViewport?: VisualViewport | null;
}

/** Height hidden below the visual viewport; 0 without one, when zoomed, or when it is too small to be a keyboard. */
export function keyboardInset(win: ViewportWindow): number {
  const vv = win.visualViewport;
  if (!vv) return 0;
  // A pinch-zoomed page shrinks the visual viewport without any keyboard.
  if (Math.abs(vv.scale - 1) > 0.01) return 0;
  const inset = Math.round(win.innerHeight - (vv.offsetTop + vv.height));
  return inset > INSET_MIN ? inset : 0;
}

function viewportHeight(win: ViewportWindow): number {
  return win.visualViewport ? win.visualViewport.height : win.innerHeight;
}

/** The bottom of the area in which the editor's content is actually visible. */
export function visibleBottom(scroller: HTMLElement, win: ViewportWindow = window): number {
  const body = scroller.ownerDocument.body;
  for (let el: HTMLElement | null = scroller; el && el !== body; el = el.parentElement) {
    if (el.scrollHeight <= el.clientHeight) continue;
    const oy = el === scroller ? "" : getComputedStyle(el).overflowY;
    if (el === scroller || oy === "auto" || oy === "scroll") return el.getBoundingClientRect().top + el.clientHeight;
  }
  return viewportHeight(win);
}

const OBSTACLE = "data-bottom-obstacle";

/**
 * The elements marked as bottom obstacles, looked up again only when an
 * element carrying the mark (or holding one) was added or removed, or a mark
 * changed: the margin is asked for on every keystroke that scrolls, and a
 * search of the whole page each time grows with the page (a long file tree).
 */
const obstacleLists = new WeakMap<Document, { list: HTMLElement[] | null; observer: MutationObserver | null }>();

function holdsObstacle(n: Node): boolean {
  if (n.nodeType !== 1) return false;
  const el = n as Element;
  return el.hasAttribute(OBSTACLE) || el.querySelector(`[${OBSTACLE}]`) !== null;
}

function marksChanged(records: MutationRecord[]): boolean {
  for (const r of records) {
    if (r.type === "attributes") return true;
    for (let i = 0; i < r.addedNodes.length; i++) if (holdsObstacle(r.addedNodes[i])) return true;
    for (let i = 0; i < r.removedNodes.length; i++) if (holdsObstacle(r.removedNodes[i])) return true;
  }
  return false;
}

function obstacles(doc: Document): HTMLElement[] {
  let c = obstacleLists.get(doc);
  if (!c) {
    const entry: { list: HTMLElement[] | null; observer: MutationObserver | null } = { list: null, observer: null };
    const MO = doc.defaultView?.MutationObserver;
    if (MO) {
      entry.observer = new MO((records) => {
        if (marksChanged(records)) entry.list = null;
      });
      entry.observer.observe(doc, { childList: true, subtree: true, attributes: true, attributeFilter: [OBSTACLE] });
    }
    obstacleLists.set(doc, (c = entry));
  }
  // Changes made since the last delivery count too (the caller may have just made them).
  if (!c.observer || marksChanged(c.observer.takeRecords())) c.list = null;
  return (c.list ??= Array.from(doc.querySelectorAll<HTMLElement>(`[${OBSTACLE}]`)));
}

/** The highest of the visual viewport's bottom and the tops of the bottom obstacles. */
export function coveredLine(doc: Document, win: ViewportWindow = window): number {
  const vv = win.visualViewport;
  let line = vv ? vv.offsetTop + vv.height : win.innerHeight;
  for (const el of obstacles(doc)) {
    const r = el.getBoundingClientRect();
    if (r.height > 0) line = Math.min(line, r.top);
  }
  return line;
}

/** Extra bottom scroll margin so the caret stays 12 px above whatever covers the editor. */
export function bottomMargin(scroller: HTMLElement, win: ViewportWindow = window): number | null {
  const r = visibleBottom(scroller, win) - coveredLine(scroller.ownerDocument, win);
  return r > 0 ? r + OBSTACLE_GAP : null;
}

const scrollMargin = EditorView.scrollMargins.of((view) => {
  const bottom = bottomMargin(view.scrollDOM);
  return bottom === null ? null : { bottom };
});

class CaretFollower implements PluginValue {
  private lastHeight: number;
  private timers: ReturnType<typeof setTimeout>[] = [];
  private readonly onResize = () => {
    const h = viewportHeight(window);
    const shrunk = this.lastHeight - h > 1;
    this.lastHeight = h;
    if (shrunk) this.follow();
  };
  private readonly onFocus = () => this.follow();

  constructor(private readonly view: EditorView) {
    this.lastHeight = viewportHeight(window);
    window.visualViewport?.addEventListener("resize", this.onResize);
    window.addEventListener("resize", this.onResize);
    view.contentDOM.addEventListener("focus", this.onFocus);
  }

  private cancel() {
    for (const t of this.timers) clearTimeout(t);
    this.timers = [];
  }

  // Two passes: the keyboard animation may still be moving the viewport at the first one.
  private follow() {
    this.cancel();
    this.timers = FOLLOW_DELAYS.map((ms) =>
      setTimeout(() => {
        if (!this.view.hasFocus) return;
        this.view.dispatch({ effects: EditorView.scrollIntoView(this.view.state.selection.main.head, { y: "nearest" }) });
      }, ms),
    );
  }

  destroy() {
    this.cancel();
    window.visualViewport?.removeEventListener("resize", this.onResize);
    window.removeEventListener("resize", this.onResize);
    this.view.contentDOM.removeEventListener("focus", this.onFocus);
  }
}

const caretFollower = ViewPlugin.fromClass(CaretFollower);

/** Shared by every editor: the bottom scroll margin and the caret follower. */
export const keyboardAvoidance = [scrollMargin, caretFollower];

// One tracker per window, shared by everyone who starts it: a second tracker
// would publish over the first, and its stop would clear the first's marks.
const trackers = new WeakMap<Window, { users: number; stop: () => void }>();

/** Publishes "--kb-inset" and "data-kb" on the root element until the returned stop is called. */
export function trackKeyboardInset(win: Window = window): () => void {
  let t = trackers.get(win);
  if (!t) {
    t = { users: 0, stop: startTracking(win) };
    trackers.set(win, t);
  }
  t.users++;
  const mine = t;
  let stopped = false;
  return () => {
    if (stopped) return;
    stopped = true;
    if (--mine.users > 0) return;
    if (trackers.get(win) === mine) trackers.delete(win);
    mine.stop();
  };
}

function startTracking(win: Window): () => void {
  const root = win.document.documentElement;
  const tallest = new Map<number, number>();
  let published: number | null = null;
  const update = () => {
    const inset = keyboardInset(win);
    const h = win.innerHeight;
    const best = Math.max(tallest.get(win.innerWidth) ?? 0, h);
    tallest.set(win.innerWidth, best);
    // Some platforms shrink the layout viewport instead of overlaying the keyboard.
    if (inset > 0 || best - h > SHRINK_MIN) root.setAttribute("data-kb", "");
    else root.removeAttribute("data-kb");
    if (inset !== published) {
      published = inset;
      root.style.setProperty("--kb-inset", `${inset}px`);
    }
  };
  const vv = win.visualViewport;
  vv?.addEventListener("resize", update);
  vv?.addEventListener("scroll", update);
  win.addEventListener("resize", update);
  update();
  return () => {
    vv?.removeEventListener("resize", update);
    vv?.removeEventListener("scroll", update);
    win.removeEventListener("resize", update);
    root.style.removeProperty("--kb-inset");
    root.removeAttribute("data-kb");
  };
}

function coarsePointer(): boolean {
  return typeof matchMedia === "function" && matchMedia("(pointer: coarse)").matches;
}

/** Whether a context-menu request came from a finger. */
export function isTouchInput(
  e: Pick<PointerEvent, "pointerType">,
  opts: { lastTouchAt: number | null; mobileLayout: boolean; now: number },
): boolean {
  if (e.pointerType === "touch") return true;
  if (opts.lastTouchAt !== null && opts.now - opts.lastTouchAt < TOUCH_WINDOW_MS) return true;
  if (opts.mobileLayout && coarsePointer()) return true;
  if (e.pointerType === "mouse" || e.pointerType === "pen") return false;
  return coarsePointer();
}
