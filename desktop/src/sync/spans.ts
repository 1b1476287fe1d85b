// Time spent per step, for benches that look inside the page: a bench sets
// globalThis.__LARKO_SPANS__ to an object and reads back, per name, how
// often the step ran, its items and bytes, the time it took and when it
// first began and last ended (performance.now()). Without that object
// nothing is kept.

export interface SpanTotals {
  n: number;
  items: number;
  bytes: number;
  ms: number;
  first: number;
  last: number;
}

function table(): Record<string, SpanTotals> | null {
  const t = (globalThis as { __LARKO_SPANS__?: unknown }).__LARKO_SPANS__;
  return t !== null && typeof t === "object" ? (t as Record<string, SpanTotals>) : null;
}

/** When a step begins: 0 while no bench listens. */
export function spanStart(): number {
  return table() ? performance.now() : 0;
}

/** Adds a step that began at `t0` (from `spanStart`). */
export function spanEnd(name: string, t0: number, items = 1, bytes = 0): void {
  const t = table();
  if (!t || t0 === 0) return;
  const now = performance.now();
  const s = (t[name] ??= { n: 0, items: 0, bytes: 0, ms: 0, first: t0, last: now });
  s.n++;
  s.items += items;
  s.bytes += bytes;
  s.ms += now - t0;
  s.first = Math.min(s.first, t0);
  s.last = Math.max(s.last, now);
}

/** Runs `fn` as a step named `name`. */
export async function spanned<T>(name: string, fn: () => Promise<T> | T, items = 1, bytes = 0): Promise<T> {
  const t0 = spanStart();
  try {
    return await fn();
  } finally {
    spanEnd(name, t0, items, bytes);
  }
}
