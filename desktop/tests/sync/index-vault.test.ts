// The content index and the vault it belongs to: its cache file is written
// only once a pass has brought the whole listing in (never a part of it),
// also when the pass only took the stamps of notes it was handed; and giving
// a vault up empties what readers see at once.
import { expect, test } from "vitest";
import { CACHE_PATH, ContentIndex, parseCache } from "../../src/sync/content-index";
import { MemoryVaultIO } from "../../src/sync/memory-io";

const ROOT = "opfs://7";
const now = async () => undefined;

/** Waits for `cond`, checking often, up to a generous bound. */
async function until(what: string, cond: () => boolean | Promise<boolean>, ms = 20_000) {
  const end = Date.now() + ms;
  while (!(await cond())) {
    if (Date.now() > end) throw new Error("never happened: " + what);
    await new Promise((r) => setTimeout(r, 10));
  }
}

/** A vault whose cache writes are recorded, and whose note reads can be held. */
class Vault extends MemoryVaultIO {
  cacheWrites: number[] = [];
  hold: Promise<void> | null = null;
  async read(root: string, path: string): Promise<string> {
    if (this.hold && path.endsWith(".md")) await this.hold;
    return super.read(root, path);
  }
  async write(root: string, path: string, text: string): Promise<void> {
    if (path === CACHE_PATH) this.cacheWrites.push(parseCache(text).length);
    return super.write(root, path, text);
  }
  async cached(root = ROOT): Promise<ReturnType<typeof parseCache>> {
    try {
      return parseCache(await super.read(root, CACHE_PATH));
    } catch {
      return [];
    }
  }
}

function vault(n: number) {
  const io = new Vault();
  for (let i = 0; i < n; i++) io.seed(ROOT, `d/n${i}.md`, `# n${i}\nbody ${i}\n`);
  return io;
}

test("notes handed to the index and then listed are saved with their stamps, read by nobody", async () => {
  const io = vault(40);
  const idx = new ContentIndex(10, now);
  await idx.prepare(io, ROOT);
  // A first download hands every note's text over as it writes it.
  const listed = await io.listMeta(ROOT);
  idx.written(listed.map((m) => ({ path: m.path, size: m.size, text: `# ${m.path.slice(3, -3)}\nbody ${m.path.slice(4, -3)}\n` })));
  let reads = 0;
  io.failHook = (op, _r, p) => void (op === "read" && p?.endsWith(".md") && reads++);
  await idx.update(io, ROOT, listed);
  await until("the cache saved", async () => (await io.cached()).length === 40);
  const stamps = new Map(listed.map((m) => [m.path, m.mtime]));
  for (const e of await io.cached()) expect(e.mtime).toBe(stamps.get(e.path));
  expect(reads).toBe(0);
  await idx.close();
});

test("a save that falls due while a pass reads the vault waits for it: the cache is never a part of the listing", async () => {
  const io = vault(60);
  const idx = new ContentIndex(10, now);
  const all = await io.listMeta(ROOT);
  // A first pass over a few of the notes, which schedules a save.
  await idx.update(io, ROOT, all.slice(0, 5));
  // The next pass, over the whole listing, is held at its reads past the save's delay.
  let release!: () => void;
  io.hold = new Promise<void>((r) => (release = r));
  const pass = idx.update(io, ROOT, all);
  const held = Date.now();
  await until("the save's delay long past", () => io.cacheWrites.length > 0 || Date.now() - held > 500);
  release();
  io.hold = null;
  await pass;
  await until("the whole vault saved", async () => (await io.cached()).length === 60);
  expect(io.cacheWrites.every((n) => n === 60)).toBe(true);
  await idx.close();
});

test("giving the vault up empties what every reader sees at once, and tells them", async () => {
  const io = vault(10);
  const other = vault(0);
  const idx = new ContentIndex(60_000, now);
  await idx.update(io, ROOT, await io.listMeta(ROOT));
  expect(idx.docs).toHaveLength(10);
  const rev = idx.revision;
  let told = 0;
  idx.subscribe(() => told++);
  idx.leaveUnless(io);
  expect(told).toBe(0);
  idx.leaveUnless(other);
  // Synchronously: the next frame already draws the new vault.
  expect(told).toBe(1);
  expect(idx.docs).toEqual([]);
  expect(idx.ready).toBe(false);
  expect(idx.changesSince(rev)).toBeNull();
  await idx.close();
});
