// Listings asked for by a stream of folder reports: one at a time, paced by their cost, none lost.
import { expect, test } from "vitest";
import { pacedRefresh } from "../../src/workspace/pacedRefresh";

function harness(fail = false) {
  let now = 0;
  const timers: { at: number; fn: () => void }[] = [];
  const runs: { start: number; end?: () => void }[] = [];
  const ask = pacedRefresh(
    () =>
      new Promise<void>((resolve, reject) => {
        const r: { start: number; end?: () => void } = { start: now };
        r.end = () => (fail ? reject(new Error("walk failed")) : resolve());
        runs.push(r);
      }),
    4,
    { now: () => now, later: (fn, ms) => void timers.push({ at: now + ms, fn }) },
  );
  const settle = () => new Promise((r) => setTimeout(r, 0));
  return {
    ask,
    runs,
    /** Ends the running listing at `t`. */
    async end(t: number) {
      now = t;
      runs.at(-1)!.end!();
      await settle();
    },
    /** Moves the clock to `t`, firing the timers due. */
    advance(t: number) {
      now = t;
      for (const x of timers.splice(0)) if (x.at <= t) x.fn();
      else timers.push(x);
    },
    timers,
  };
}

test.each([false, true])("reports during a listing share one listing after it, paced by its cost (listing fails: %s)", async (fail) => {
  const h = harness(fail);
  h.ask();
  expect(h.runs.map((r) => r.start)).toEqual([0]);
  // Three reports while it runs: none starts a listing of its own.
  h.ask();
  h.ask();
  h.ask();
  expect(h.runs).toHaveLength(1);
  // It took 100: the next may start 400 after its end, and only then does.
  await h.end(100);
  expect(h.runs).toHaveLength(1);
  h.advance(499);
  expect(h.runs).toHaveLength(1);
  h.ask();
  h.advance(500);
  expect(h.runs.map((r) => r.start)).toEqual([0, 500]);
  // That one listing began after every report: nothing more is owed.
  await h.end(550);
  h.advance(10_000);
  expect(h.runs).toHaveLength(2);
  expect(h.timers).toHaveLength(0);
  // A report long after the last listing is listed at once.
  h.ask();
  expect(h.runs.map((r) => r.start)).toEqual([0, 500, 10_000]);
});
