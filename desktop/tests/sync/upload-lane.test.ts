// How blobs are gathered into upload batches: a batch leaves when it is full,
// or once the blobs pause; a steady trickle still leaves within a bound, and
// a lone blob (a save) after the short wait. The clock is faked: these are
// rules of time, and a loaded machine must not decide them.
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { Lane, type Pending } from "../../src/sync/blob-batch";

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

/** A lane whose requests answer at once; what each sent, and when. */
function lane(opts: { window?: number; maxBytes?: number; linger: number; lingerMax: number; maxCount: number }) {
  const sent: { n: number; at: number }[] = [];
  const l = new Lane<void>(
    opts.window ?? 3,
    opts.maxBytes ?? Infinity,
    opts.linger,
    async (batch: Pending<void>[]) => {
      sent.push({ n: batch.length, at: Date.now() });
      for (const p of batch) p.resolve();
      return [];
    },
    () => opts.maxCount,
    opts.lingerMax,
  );
  let k = 0;
  const add = (bytes = 1) => l.add({ hash: "h" + k++, bytes: new Uint8Array(bytes), resolve: () => undefined, reject: () => undefined });
  return { sent, add };
}

test.each([
  // blobs, ms between them, linger, longest wait, per batch → batch sizes
  ["blobs coming faster than the linger fill their batches", 120, 5, 40, 1000, 50, [50, 50, 20]],
  ["a steady trickle slower than the linger goes one by one", 4, 50, 40, 1000, 50, [1, 1, 1, 1]],
  ["a steady trickle leaves within the longest wait", 30, 10, 40, 100, 50, [10, 10, 10]],
])("%s", async (_what, blobs, every, linger, lingerMax, maxCount, sizes) => {
  const { sent, add } = lane({ linger, lingerMax, maxCount });
  const t0 = Date.now();
  for (let i = 0; i < blobs; i++) {
    add();
    await vi.advanceTimersByTimeAsync(every);
  }
  await vi.advanceTimersByTimeAsync(lingerMax + linger);
  expect(sent.map((s) => s.n)).toEqual(sizes);
  // No blob waited past the longest wait (nor a lone one past the linger).
  let first = 0;
  for (const s of sent) {
    const oldest = t0 + first * every;
    expect(s.at - oldest).toBeLessThanOrEqual(Math.min(lingerMax, (s.n - 1) * every + linger));
    first += s.n;
  }
});

test("a lone blob (a save) leaves after the linger, not before", async () => {
  const { sent, add } = lane({ linger: 40, lingerMax: 1000, maxCount: 256 });
  add();
  await vi.advanceTimersByTimeAsync(39);
  expect(sent).toEqual([]);
  await vi.advanceTimersByTimeAsync(1);
  expect(sent.map((s) => s.n)).toEqual([1]);
});

test("a batch full by bytes leaves at once; the rest waits for the pause", async () => {
  const { sent, add } = lane({ maxBytes: 100, linger: 40, lingerMax: 1000, maxCount: 256 });
  for (let i = 0; i < 5; i++) add(30);
  // 4 × 30 reaches the bytes: one leaves with what fits under them, and the rest is full again.
  await vi.advanceTimersByTimeAsync(0);
  expect(sent.map((s) => s.n)).toEqual([3]);
  await vi.advanceTimersByTimeAsync(40);
  expect(sent.map((s) => s.n)).toEqual([3, 2]);
});
