// The page's step totals a bench reads: kept only while a bench listens.
import { afterEach, expect, test } from "vitest";
import { spanEnd, spanned, spanStart } from "../../src/sync/spans";

const g = globalThis as { __LARKO_SPANS__?: unknown };
afterEach(() => delete g.__LARKO_SPANS__);

test("without a listening bench nothing is kept and a step costs no clock", async () => {
  expect(spanStart()).toBe(0);
  spanEnd("x", 0);
  expect(await spanned("x", async () => 7)).toBe(7);
  expect(g.__LARKO_SPANS__).toBeUndefined();
});

test("a listening bench gets per name the count, items, bytes, time and first and last moments, failures counted too", async () => {
  const t: Record<string, { n: number; items: number; bytes: number; ms: number; first: number; last: number }> = {};
  g.__LARKO_SPANS__ = t;
  const t0 = spanStart();
  expect(t0).toBeGreaterThan(0);
  spanEnd("files.readMany", t0, 128, 1000);
  spanEnd("files.readMany", spanStart(), 2, 10);
  await expect(spanned("fail", async () => Promise.reject(new Error("no")))).rejects.toThrow("no");
  expect(t["files.readMany"]).toMatchObject({ n: 2, items: 130, bytes: 1010 });
  expect(t["files.readMany"].first).toBe(t0);
  expect(t["files.readMany"].last).toBeGreaterThanOrEqual(t0);
  expect(t.fail.n).toBe(1);
});
