/** Runs `fn` over the items with at most `limit` calls in flight; results keep the items' order. */
export async function mapBounded<T, R>(items: readonly T[], limit: number, fn: (item: T) => Promise<R>): Promise<R[]> {
  const out = new Array<R>(items.length);
  let next = 0;
  const worker = async () => {
    while (next < items.length) {
      const i = next++;
      out[i] = await fn(items[i]);
    }
  };
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, worker));
  return out;
}

/** Hands out at most `n` turns at once, in the order they were asked for. */
export class Turns {
  private free: number;
  private waiting: (() => void)[] = [];
  constructor(n: number) {
    this.free = n;
  }
  async run<T>(fn: () => Promise<T>): Promise<T> {
    if (this.free > 0) this.free--;
    else await new Promise<void>((r) => this.waiting.push(r));
    try {
      return await fn();
    } finally {
      const w = this.waiting.shift();
      if (w) w();
      else this.free++;
    }
  }
}

/** The folders a vault path lies in, outermost first ("a/b/c.md" → "a", "a/b"). */
function ancestors(key: string): string[] {
  const out: string[] = [];
  for (let i = key.indexOf("/"); i >= 0; i = key.indexOf("/", i + 1)) out.push(key.slice(0, i));
  return out;
}

/**
 * Runs work on vault paths side by side, at most `limit` at once, while
 * work that could see another's effect keeps the order it was added in: the
 * same path (compared without case, as a case-insensitive disk would), and a
 * path beside one of its folders (a file "a" deleted before "a/b.md" is
 * written). Work that fails does not hold back what follows it.
 */
export class PathLanes {
  private active = 0;
  private slots: (() => void)[] = [];
  /** The last work added per path. */
  private byPath = new Map<string, Promise<void>>();
  /** All work added inside each folder (kept for the lanes' life: one page of changes). */
  private inside = new Map<string, Promise<void>>();
  private all = new Set<Promise<void>>();

  constructor(private readonly limit: number) {}

  /** Waits for a free place, then starts `fn` behind the earlier work it must follow. */
  async add(path: string, fn: () => Promise<void>): Promise<void> {
    while (this.active >= this.limit) await new Promise<void>((r) => this.slots.push(r));
    this.active++;
    const key = path.normalize("NFC").toLowerCase();
    const up = ancestors(key);
    const before: Promise<void>[] = [];
    const same = this.byPath.get(key);
    if (same) before.push(same);
    for (const a of up) {
      const f = this.byPath.get(a);
      if (f) before.push(f);
    }
    const below = this.inside.get(key);
    if (below) before.push(below);
    const run = (before.length ? Promise.all(before) : Promise.resolve())
      .then(fn)
      .catch(() => undefined)
      .finally(() => {
        this.active--;
        this.all.delete(run);
        if (this.byPath.get(key) === run) this.byPath.delete(key);
        this.slots.shift()?.();
      });
    this.all.add(run);
    this.byPath.set(key, run);
    for (const a of up) {
      const prev = this.inside.get(a);
      this.inside.set(a, prev ? Promise.all([prev, run]).then(() => undefined) : run);
    }
  }

  /** Resolves once everything added so far has finished. */
  async drain(): Promise<void> {
    while (this.all.size > 0) await Promise.all([...this.all]);
  }
}
