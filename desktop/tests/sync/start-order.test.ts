// A start reads the content cache while the stamps of the vault are still
// being listed (opening every file in private storage), not after them; and
// of vaults taken up in quick succession the last one wins. Storage
// operations are recorded in order and the stamp listing is held back: no
// clock decides anything.
import { expect, test, vi } from "vitest";
import { CACHE_PATH, ContentIndex } from "../../src/sync/content-index";
import { FileList } from "../../src/sync/file-list";
import { MemoryVaultIO } from "../../src/sync/memory-io";
import type { VaultIO } from "../../src/sync/vault-io";
import { MemoryStorage } from "./support";

const ROOT = "opfs://v";

async function until(cond: () => boolean, what: string) {
  for (let i = 0; i < 5000 && !cond(); i++) await new Promise((r) => setTimeout(r, 0));
  if (!cond()) throw new Error("never: " + what);
}

/** A vault of `n` notes with its saved listing and content cache from an earlier start. */
async function earlierStart(n: number, root = ROOT, io = new MemoryVaultIO()) {
  for (let i = 0; i < n; i++) io.seed(root, `d${i % 7}/n${i}.md`, `# ${root} ${i}\n` + "text ".repeat(50));
  const fl = new FileList(io, root, new MemoryStorage(), undefined, 0);
  await fl.refresh();
  const ci = new ContentIndex();
  await ci.update(io, root, fl.mdStamps);
  await ci.flush();
  await until(() => io.storedPaths(root).includes(".larko/cache/paths.json"), "the listing saved");
  return io;
}

/** The back-end as private storage shows it to the page, its stamp listing held until released. */
function heldStamps(io: MemoryVaultIO, events: string[]) {
  let release = () => undefined as void;
  const held = new Promise<void>((r) => (release = r));
  io.failHook = (op, root, path) => {
    if (op === "read") events.push(`read ${root} ${path}`);
  };
  const page = Object.assign(Object.create(io) as MemoryVaultIO, {
    stampsOpenEachFile: true,
    listMeta: async (root: string) => {
      await held;
      events.push("stamps");
      return io.listMeta(root);
    },
  }) as VaultIO;
  return { page, release };
}

test("the cache is read while the stamps are listed, once, and no note is read", async () => {
  const io = await earlierStart(400);
  const events: string[] = [];
  const { page, release } = heldStamps(io, events);
  const fl = new FileList(page, ROOT, new MemoryStorage(), undefined, 0);
  const ci = new ContentIndex();
  // As the root does: the cache is asked for once the paths are shown.
  fl.subscribe(() => {
    if (fl.pathsLoaded) void ci.prepare(page, ROOT);
  });
  const done = fl.refresh();
  await until(() => events.includes(`read ${ROOT} ${CACHE_PATH}`), "the cache read");
  expect(events).not.toContain("stamps");
  expect(fl.loaded).toBe(false);
  release();
  await done;
  await ci.update(page, ROOT, fl.mdStamps);
  expect(events.filter((e) => e === `read ${ROOT} ${CACHE_PATH}`)).toHaveLength(1);
  expect(events.filter((e) => e.endsWith(".md"))).toEqual([]);
  expect(ci.docs).toHaveLength(400);
  expect(ci.ready).toBe(true);
});

test("of vaults taken up in quick succession the last one's notes are indexed", async () => {
  const io = new MemoryVaultIO();
  await earlierStart(30, "opfs://a", io);
  await earlierStart(40, "opfs://b", io);
  await earlierStart(50, "opfs://c", io);
  const ci = new ContentIndex();
  void ci.prepare(io, "opfs://a");
  void ci.prepare(io, "opfs://b");
  const last = ci.prepare(io, "opfs://c");
  await last;
  await ci.update(io, "opfs://c", await io.listMeta("opfs://c"));
  expect(ci.docs).toHaveLength(50);
  expect(ci.docs.every((d) => d.content.startsWith("# opfs://c "))).toBe(true);
});

test("a note opened as the saved listing shows is read before the stamps are listed, not behind them", async () => {
  const io = await earlierStart(300);
  const events: string[] = [];
  const { page, release } = heldStamps(io, events);
  release();
  // The note's read answers only when the test lets it.
  let answer = () => undefined as void;
  const answered = new Promise<void>((r) => (answer = r));
  const reader = Object.assign(Object.create(page) as VaultIO, {
    read: async (root: string, path: string) => {
      if (path.endsWith(".md")) {
        events.push(`open ${path}`);
        await answered;
      }
      return page.read(root, path);
    },
  }) as VaultIO;
  const fl = new FileList(reader, ROOT, new MemoryStorage(), undefined, 0);
  // As the root does: once the paths show, in a later task, the last note reopens.
  let asked = false;
  fl.subscribe(() => {
    if (!fl.pathsLoaded || asked) return;
    asked = true;
    setTimeout(() => fl.holdStamps(reader.read(ROOT, "d1/n1.md")), 0);
  });
  const done = fl.refresh();
  await until(() => events.includes("open d1/n1.md"), "the note asked for");
  for (let i = 0; i < 50; i++) await new Promise((r) => setTimeout(r, 0));
  expect(events).not.toContain("stamps");
  expect(fl.loaded).toBe(false);
  answer();
  await done;
  expect(events.indexOf("open d1/n1.md")).toBeLessThan(events.indexOf("stamps"));
  expect(fl.loaded).toBe(true);
  expect(fl.mdStamps).toHaveLength(300);
});

test("the first stamps listed behind the shown paths are taken in a pause of the input; later listings are not held", async () => {
  const io = await earlierStart(200);
  const events: string[] = [];
  const { page, release } = heldStamps(io, events);
  release();
  let give = () => undefined as void;
  const turns = vi.fn(() => new Promise<void>((r) => (give = r)));
  const fl = new FileList(page, ROOT, new MemoryStorage(), undefined, 0, undefined, turns);
  let told = 0;
  fl.subscribe(() => told++);
  const done = fl.refresh();
  await until(() => events.includes("stamps") && turns.mock.calls.length === 1, "the stamps listed, waiting for their turn");
  for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 0));
  // Listed but not taken: nothing stamped is published, no reader is told.
  const toldBefore = told;
  expect(fl.loaded).toBe(false);
  expect(fl.pathsLoaded).toBe(true);
  give();
  await done;
  expect(fl.loaded).toBe(true);
  expect(told).toBe(toldBefore + 1);
  expect(fl.mdStamps).toHaveLength(200);
  await io.write(ROOT, "d1/new.md", "x");
  await fl.refresh();
  expect(turns).toHaveBeenCalledTimes(1);
  expect(fl.files).toContain("d1/new.md");
});
