// @vitest-environment jsdom
// The content cache written in bounded parts, in idle time, never while the
// user types; and what a start makes of a cache that is cut short, of another
// format, or older than a note changed while it was being written.
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { CACHE_PART_CHARS, CACHE_PATH, CACHE_READ_BATCH, cacheParts, ContentIndex, parseCache, serializeCache, type IndexEntry } from "../../src/sync/content-index";
import { INPUT_QUIET_MS } from "../../src/sync/idle";
import { MemoryVaultIO } from "../../src/sync/memory-io";

const ROOT = "opfs://v";

/** A memory back-end that takes part-writes: the file is replaced once the last part is in. */
class PartsIO extends MemoryVaultIO {
  parts: { len: number; at: number }[] = [];
  onPart: ((i: number) => Promise<void> | void) | null = null;
  partWrites = 0;
  lastText = "";
  async writeParts(root: string, path: string, parts: AsyncIterable<string>): Promise<void> {
    const got: string[] = [];
    for await (const p of parts) {
      await this.onPart?.(this.parts.length);
      this.parts.push({ len: p.length, at: Date.now() });
      got.push(p);
    }
    this.partWrites++;
    this.lastText = got.join("");
    await this.write(root, path, this.lastText);
  }
}

const body = (i: number) => `# 笔记 ${i}\n` + `a line with "quotes" and 中文 ${i}\n`.repeat(40);

function vault(n: number) {
  const io = new PartsIO();
  for (let i = 0; i < n; i++) io.seed(ROOT, `d${i % 9}/n${i}.md`, body(i));
  let reads = 0;
  const hook = () => {
    io.failHook = (op, _root, path) => {
      if (op === "read" && path?.endsWith(".md")) reads++;
    };
  };
  hook();
  return { io, reads: () => reads };
}

/** Advances the fake clock in small steps until `cond` holds (a generous bound on the steps). */
async function until(cond: () => boolean, what: string) {
  for (let i = 0; i < 3000 && !cond(); i++) await vi.advanceTimersByTimeAsync(20);
  if (!cond()) throw new Error("never happened: " + what);
}

/** Awaits a promise while the fake clock runs (a close may write the cache in slices). */
async function settle<T>(p: Promise<T>): Promise<T> {
  if (!vi.isFakeTimers()) return p;
  let done = false;
  const q = p.finally(() => (done = true));
  await until(() => done, "to settle");
  return q;
}

const key = () => window.dispatchEvent(new KeyboardEvent("keydown", { key: "a" }));

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
});
afterEach(() => {
  vi.useRealTimers();
});

test("the parts joined are the cache's text, each bounded, whatever the notes hold", async () => {
  vi.useRealTimers();
  const entries: IndexEntry[] = Array.from({ length: 3000 }, (_, i) => ({ path: `n${i}.md`, mtime: i % 5 === 0 ? -1 : i, size: 2000, content: "字\"\n\\".repeat(200 + (i % 300)) + i }));
  entries.push({ path: "empty.md", mtime: 1, size: 0, content: "" });
  const longest = Math.max(...entries.map((e) => JSON.stringify([e.path, e.mtime, e.size, e.content]).length));
  for (const partChars of [1, 10_000, CACHE_PART_CHARS]) {
    const parts: string[] = [];
    for await (const p of cacheParts(entries, async () => undefined, 0, partChars)) parts.push(p);
    expect(parts.join("")).toBe(serializeCache(entries));
    expect(parts.length).toBeGreaterThan(1);
    // A part ends at the first note past the bound; commas and the frame add a few characters.
    for (const p of parts) expect(p.length).toBeLessThanOrEqual(partChars + longest + 20);
  }
  // An empty index makes one part: the empty cache.
  const empty: string[] = [];
  for await (const p of cacheParts([])) empty.push(p);
  expect(empty).toEqual([serializeCache([])]);
});

test("a scheduled save goes out in bounded parts, never one text, and the next start reads no note", async () => {
  const { io, reads } = vault(2000);
  const idx = new ContentIndex(1000);
  await idx.update(io, ROOT, await io.listMeta(ROOT));
  let plainCacheWrites = 0;
  const prev = io.failHook!;
  io.failHook = (op, root, path) => {
    prev(op, root, path);
    if (op === "write" && path === CACHE_PATH && io.parts.length === 0) plainCacheWrites++;
  };
  await until(() => io.partWrites === 1, "the save");
  expect(plainCacheWrites).toBe(0);
  expect(io.parts.length).toBeGreaterThan(5);
  const longest = JSON.stringify(["d0/n1999.md", 1_800_000_000_000, 99_999, body(1999)]).length;
  for (const p of io.parts) expect(p.len).toBeLessThanOrEqual(CACHE_PART_CHARS + longest + 20);
  await settle(idx.close());

  const before = reads();
  const next = new ContentIndex(1000);
  await next.update(io, ROOT, await io.listMeta(ROOT));
  expect(reads() - before).toBe(0);
  expect(next.docs).toHaveLength(2000);
  expect(next.entryOf("d5/n5.md")?.content).toBe(body(5));
  await settle(next.close());
});

describe("the save gives way to the user", () => {
  test("no part is written while keys come; it is written once they stop", async () => {
    const { io } = vault(1500);
    const idx = new ContentIndex(1000);
    await idx.update(io, ROOT, await io.listMeta(ROOT));
    // Typing from before the save is due until well after it.
    for (let t = 0; t < 4000; t += 100) {
      key();
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(io.parts).toHaveLength(0);
    const stopped = Date.now();
    await until(() => io.partWrites === 1, "the save after typing");
    expect(io.parts[0].at - stopped).toBeGreaterThanOrEqual(INPUT_QUIET_MS - 100);
    expect(parseCache(await io.read(ROOT, CACHE_PATH))).toHaveLength(1500);
    await settle(idx.close());
  });

  test("keys that come in the middle of a save hold its next part until input is quiet", async () => {
    const { io } = vault(1500);
    const idx = new ContentIndex(1000);
    await idx.update(io, ROOT, await io.listMeta(ROOT));
    let keyAt = 0;
    io.onPart = (i) => {
      if (i === 2) {
        key();
        keyAt = Date.now();
      }
    };
    await until(() => io.partWrites === 1, "the save");
    expect(io.parts.length).toBeGreaterThan(3);
    expect(io.parts[3].at - keyAt).toBeGreaterThanOrEqual(INPUT_QUIET_MS);
    await settle(idx.close());
  });
});

describe("a start never trusts a cache it cannot read whole", () => {
  const cases: [string, (good: string) => string][] = [
    ["cut short in the middle of a note", (good) => good.slice(0, Math.floor(good.length / 2))],
    ["cut short after a whole note", (good) => good.slice(0, good.indexOf("],[") + 1)],
    ["of another format", (good) => good.replace('{"v":1', '{"v":2')],
    ["not a cache at all", () => "[1,2]"],
    ["empty", () => ""],
  ];
  test.each(cases)("a cache %s: every note is read from its file, none lost or mixed", async (_name, spoil) => {
    vi.useRealTimers();
    const { io, reads } = vault(50);
    const first = new ContentIndex(60_000);
    await first.update(io, ROOT, await io.listMeta(ROOT));
    await first.close();
    // Stale texts in the cache under the true stamps: any of them believed would show.
    const good = serializeCache(parseCache(await io.read(ROOT, CACHE_PATH)).map((e) => ({ ...e, content: "STALE " + e.path })));
    io.seed(ROOT, CACHE_PATH, spoil(good));
    const before = reads();
    const idx = new ContentIndex(60_000);
    await idx.update(io, ROOT, await io.listMeta(ROOT));
    expect(reads() - before).toBe(50);
    expect(idx.docs).toHaveLength(50);
    for (let i = 0; i < 50; i++) expect(idx.entryOf(`d${i % 9}/n${i}.md`)?.content).toBe(body(i));
    await settle(idx.close());
  });
});

/** A back-end that hands a JSON file's array over in batches, and can fail after some. */
class BatchIO extends PartsIO {
  batches = 0;
  failAfter = Infinity;
  async readJsonBatches(root: string, path: string, key: string, batch: number) {
    const value = JSON.parse(await this.read(root, path)) as Record<string, unknown>;
    const list = Array.isArray(value[key]) ? (value[key] as unknown[]) : null;
    const head = Object.fromEntries(Object.entries(value).filter(([k]) => k !== key));
    const self = this;
    async function* items() {
      for (let i = 0; i < list!.length; i += batch) {
        if (self.batches >= self.failAfter) throw new Error("storage stopped");
        self.batches++;
        await new Promise((r) => setTimeout(r, 0));
        yield list!.slice(i, i + batch);
      }
    }
    return { head, items: list ? items() : null };
  }
}

test("a start takes the cache in batches; one that breaks off midway is not used, every note is read", async () => {
  vi.useRealTimers();
  const io = new BatchIO();
  const n = CACHE_READ_BATCH * 3 + 7;
  for (let i = 0; i < n; i++) io.seed(ROOT, `d${i % 9}/n${i}.md`, body(i));
  let reads = 0;
  io.failHook = (op, _root, path) => {
    if (op === "read" && path?.endsWith(".md")) reads++;
  };
  const first = new ContentIndex(60_000);
  await first.update(io, ROOT, await io.listMeta(ROOT));
  await first.close();
  reads = 0;
  const warm = new ContentIndex(60_000);
  await warm.update(io, ROOT, await io.listMeta(ROOT));
  expect(io.batches).toBe(4);
  expect(reads).toBe(0);
  expect(warm.docs).toHaveLength(n);
  await warm.close();
  // Cut off after two batches: nothing of the cache is believed.
  io.seed(ROOT, CACHE_PATH, serializeCache(parseCache(await io.read(ROOT, CACHE_PATH)).map((e) => ({ ...e, content: "STALE" }))));
  io.batches = 0;
  io.failAfter = 2;
  reads = 0;
  const broken = new ContentIndex(60_000);
  await broken.update(io, ROOT, await io.listMeta(ROOT));
  expect(reads).toBe(n);
  for (let i = 0; i < n; i += 97) expect(broken.entryOf(`d${i % 9}/n${i}.md`)?.content).toBe(body(i));
  await broken.close();
});

describe("a note changed while the cache is being written", () => {
  test.each([
    ["the save finishes before the next begins", false],
    ["the next save begins while the first is still writing", true],
  ])("%s: its new text wins, at the next start and in the final cache", async (_name, overtaken) => {
    const { io } = vault(1500);
    const idx = new ContentIndex(1000);
    await idx.update(io, ROOT, await io.listMeta(ROOT));
    const path = "d0/n0.md";
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    let holding = false;
    io.onPart = async (i) => {
      if (i !== 2 || io.partWrites > 0) return;
      holding = true;
      await held;
    };
    await until(() => holding, "the save to reach its third part");
    // The note is saved (its file first, then the index), as the editor does.
    await io.write(ROOT, path, "changed while saving");
    idx.touch(path, "changed while saving");
    if (overtaken) await vi.advanceTimersByTimeAsync(1500);
    release();
    // The first save ends one way or the other; whatever cache it left, a start reads the new text.
    await until(() => io.partWrites >= 1 || overtaken, "the first save to end");
    await vi.advanceTimersByTimeAsync(50);
    // A second page over the same files, which writes nothing of its own.
    const view = Object.assign(Object.create(io) as PartsIO, { writeParts: undefined, write: async () => undefined });
    const fresh = new ContentIndex(60_000);
    await fresh.update(view, ROOT, await io.listMeta(ROOT));
    expect(fresh.entryOf(path)?.content).toBe("changed while saving");
    expect(fresh.docs).toHaveLength(1500);
    expect(fresh.entryOf("d1/n1.md")?.content).toBe(body(1));
    const closing = fresh.close();
    await until(() => io.partWrites > 0 && io.lastText.includes("changed while saving"), "the next save");
    await settle(closing);
    const last = parseCache(await io.read(ROOT, CACHE_PATH));
    expect(last).toHaveLength(1500);
    expect(last.filter((e) => e.path === path)).toHaveLength(1);
    await settle(idx.close());
  });
});
