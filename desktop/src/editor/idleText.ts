// Reading a long note's whole text without holding up typing: the text is
// joined a slice of lines at a time in the browser's idle periods (a
// document is immutable, so the snapshot stays valid across them), and the
// few slices are joined at the end, which is one cheap copy.
import type { Text } from "@codemirror/state";

/** Lines joined per check of the time left. */
const LINES_PER_STEP = 400;
/**
 * Steps per idle callback at most: an idle period may last 50 ms, and a key
 * pressed meanwhile waits for the callback to end.
 */
const MAX_STEPS_PER_SLICE = 8;
/** Time taken per slice where the browser has no idle callbacks. */
const FALLBACK_SLICE_MS = 4;

interface Deadline {
  timeRemaining(): number;
}

type IdleWindow = Window & {
  requestIdleCallback?: (cb: (d: Deadline) => void, opts?: { timeout: number }) => number;
  cancelIdleCallback?: (id: number) => void;
};

function whenIdle(run: (d: Deadline) => void, timeoutMs: number): () => void {
  const w = window as IdleWindow;
  if (w.requestIdleCallback && w.cancelIdleCallback) {
    // The timeout keeps a page that is never idle reporting all the same.
    const id = w.requestIdleCallback(run, { timeout: Math.max(1, Math.min(1000, Math.round(timeoutMs))) });
    return () => w.cancelIdleCallback!(id);
  }
  const id = window.setTimeout(() => {
    const end = performance.now() + FALLBACK_SLICE_MS;
    run({ timeRemaining: () => end - performance.now() });
  }, 1);
  return () => clearTimeout(id);
}

/**
 * Reads `doc`'s text with `lineBreak` between lines in slices of idle time
 * and calls `done` with it; what is left `maxMs` after the start is read in
 * one go (idle time may not come for long). Gives a function that cancels
 * the read.
 */
export function readTextWhenIdle(doc: Text, lineBreak: string, maxMs: number, done: (text: string) => void): () => void {
  const giveUpAt = performance.now() + maxMs;
  const slices: string[] = [];
  let next = 1;
  let cancelled = false;
  let cancel = () => undefined as void;
  const step = (d: Deadline) => {
    if (cancelled) return;
    // At least one step per callback, so a busy page still gets there.
    let steps = 0;
    do {
      const to = Math.min(doc.lines + 1, next + LINES_PER_STEP);
      const lines: string[] = [];
      for (const it = doc.iterLines(next, to); !it.next().done; ) lines.push(it.value);
      slices.push(lines.join(lineBreak));
      next = to;
    } while (next <= doc.lines && ((++steps < MAX_STEPS_PER_SLICE && d.timeRemaining() > 1) || performance.now() >= giveUpAt));
    if (next <= doc.lines) cancel = whenIdle(step, giveUpAt - performance.now());
    else done(slices.join(lineBreak));
  };
  cancel = whenIdle(step, maxMs);
  return () => {
    cancelled = true;
    cancel();
  };
}
