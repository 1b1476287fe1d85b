// Work that must stay proportional to the change, not to the vault: counted
// storage operations and kept identities, never clocks.
import { describe, expect, test } from "vitest";
import { importNotes, obsidianImport, type SourceNote } from "../../src/attachments/importer";
import { recount } from "../../src/settings/syncStatus";
import { CACHE_PATH, ContentIndex, parseCache, serializeCache, serializeCacheSliced } from "../../src/sync/content-index";
import { FileList } from "../../src/sync/file-list";
import { MemoryVaultIO, type MemoryOp } from "../../src/sync/memory-io";
import type { FileMeta, VaultIO } from "../../src/sync/vault-io";
import { MemoryStorage } from "./support";

const ROOT = "opfs://v";

/** A memory back-end that counts its operations by kind and path. */
function counted(n: number, text = (i: number) => `note ${i}`) {
  const io = new MemoryVaultIO();
  for (let i = 0; i < n; i++) io.seed(ROOT, `d${i % 7}/n${i}.md`, text(i));
  const ops: { op: MemoryOp; path: string }[] = [];
  io.failHook = (op, _root, path) => void ops.push({ op, path: path ?? "" });
  const count = (op: MemoryOp, path?: (p: string) => boolean) => ops.filter((o) => o.op === op && (!path || path(o.path))).length;
  return { io, ops, count };
}

const notes = (p: string) => p.endsWith(".md") && !p.startsWith(".larko/");

describe("content index", () => {
  test("a save changes one entry; the documents list is shared until the next change", async () => {
    const { io, count } = counted(300);
    const idx = new ContentIndex(60_000);
    await idx.update(io, ROOT, await io.listMeta(ROOT));
    const docs = idx.docs;
    expect(docs).toHaveLength(300);
    expect(idx.docs).toBe(docs);
    const readsBefore = count("read", notes);
    idx.touch("d0/n0.md", "typed");
    const after = idx.docs;
    expect(after).not.toBe(docs);
    expect(after.filter((d, i) => d.content !== docs[i].content).map((d) => d.path)).toEqual(["d0/n0.md"]);
    expect(count("read", notes)).toBe(readsBefore);
    await idx.close();
  });

  test("a listing that changes nothing tells no reader and keeps the documents list; one that does, tells once", async () => {
    const { io } = counted(300);
    const idx = new ContentIndex(60_000);
    await idx.update(io, ROOT, await io.listMeta(ROOT));
    let told = 0;
    idx.subscribe(() => told++);
    const docs = idx.docs;
    const rev = idx.revision;
    // The same stamps again, as a refresh behind a warm start or a sync gives them.
    await idx.update(io, ROOT, await io.listMeta(ROOT));
    await idx.update(io, ROOT, (await io.listMeta(ROOT)).reverse());
    expect(told).toBe(0);
    expect(idx.docs).toBe(docs);
    expect(idx.changesSince(rev)).toEqual([]);
    // Notes the interface wrote are told by the listing that takes them, even with nothing to read.
    await io.write(ROOT, "new.md", "fresh");
    idx.written([{ path: "new.md", size: 5, text: "fresh" }]);
    await idx.update(io, ROOT, await io.listMeta(ROOT));
    expect(told).toBe(1);
    expect(idx.docs.find((d) => d.path === "new.md")?.content).toBe("fresh");
    // A changed note is told too.
    await io.write(ROOT, "d0/n0.md", "changed");
    await idx.update(io, ROOT, await io.listMeta(ROOT));
    expect(told).toBe(2);
    await idx.close();
  });

  test("a save's own stamp, listed after it, tells no reader; a note changed elsewhere is told as that note alone", async () => {
    const { io } = counted(300);
    const idx = new ContentIndex(60_000);
    await idx.update(io, ROOT, await io.listMeta(ROOT));
    let told = 0;
    idx.subscribe(() => told++);
    // The interface saves: the index hears of it, then the file list brings the new stamp.
    idx.touch("d0/n0.md", "typed");
    await io.write(ROOT, "d0/n0.md", "typed");
    const saved = idx.docs;
    const rev = idx.revision;
    await idx.update(io, ROOT, await io.listMeta(ROOT));
    expect(told).toBe(1);
    expect(idx.docs).toBe(saved);
    expect(idx.changesSince(rev)).toEqual([]);
    // A pull writes another note: one change, the list patched at that note only.
    await io.write(ROOT, "d1/n1.md", "pulled");
    await idx.update(io, ROOT, await io.listMeta(ROOT));
    expect(told).toBe(2);
    expect(idx.changesSince(rev)).toEqual(["d1/n1.md"]);
    const pulled = idx.docs;
    expect(pulled.filter((d, i) => d !== saved[i]).map((d) => [d.path, d.content])).toEqual([["d1/n1.md", "pulled"]]);
    // The stamps are the listed ones: the same listing again reads nothing and tells no one.
    await idx.update(io, ROOT, await io.listMeta(ROOT));
    expect(told).toBe(2);
    await idx.close();
  });

  test("passes replaced by newer ones while notes stream in read each note once", async () => {
    const { io, count } = counted(0);
    const idx = new ContentIndex(60_000);
    // Notes arrive in ten batches; a pass starts after each without waiting for the last.
    const passes: Promise<void>[] = [];
    for (let b = 0; b < 10; b++) {
      for (let i = 0; i < 50; i++) await io.write(ROOT, `in/n${b * 50 + i}.md`, `text ${b * 50 + i}`);
      passes.push(idx.update(io, ROOT, await io.listMeta(ROOT)));
    }
    await Promise.all(passes);
    expect(idx.ready).toBe(true);
    expect(idx.docs).toHaveLength(500);
    expect(count("read", notes)).toBe(500);
    await idx.close();
  });

  test("a pass that starts while the cache is still being read serves its notes from the cache", async () => {
    const { io, count } = counted(200);
    const stamps = await io.listMeta(ROOT);
    const cached = await Promise.all(stamps.map(async (s) => ({ ...s, content: await io.read(ROOT, s.path) })));
    await io.write(ROOT, CACHE_PATH, serializeCache(cached));
    const reads0 = count("read", notes);
    const idx = new ContentIndex(60_000);
    // Two listings in a row, as a start and an early refresh give them.
    await Promise.all([idx.update(io, ROOT, stamps), idx.update(io, ROOT, stamps)]);
    expect(idx.ready).toBe(true);
    expect(idx.docs).toHaveLength(200);
    expect(count("read", notes) - reads0).toBe(0);
    await idx.close();
  });
});

test("the cache of a large vault is serialized in slices, to the same text as in one go", async () => {
  const entries = Array.from({ length: 3000 }, (_, i) => ({ path: `n${i}.md`, mtime: i, size: 2000, content: "字\"\n".repeat(700) + i }));
  let pauses = 0;
  const text = await serializeCacheSliced(entries, async () => void pauses++, 0);
  expect(text).toBe(serializeCache(entries));
  expect(parseCache(text)).toEqual(entries);
  expect(pauses).toBe(entries.length);
});

describe("file list", () => {
  const meta = (paths: string[], t = 1): FileMeta[] => paths.map((p) => ({ path: p, mtime: t, size: 1 }));
  function listOf(listing: () => FileMeta[]) {
    const io = { listMeta: async () => listing() } as unknown as VaultIO;
    const fl = new FileList(io, ROOT, new MemoryStorage());
    let told = 0;
    fl.subscribe(() => told++);
    return { fl, told: () => told };
  }

  test("a refresh that finds only new stamps keeps the sorted listings; an identical one tells no one", async () => {
    const paths = Array.from({ length: 100 }, (_, i) => `f${i}.md`);
    let listing = meta(paths);
    const { fl, told } = listOf(() => listing);
    await fl.refresh();
    const all = fl.allFiles;
    const stamps = fl.mdStamps;
    expect(told()).toBe(1);
    await fl.refresh();
    expect(told()).toBe(1);
    expect(fl.allFiles).toBe(all);
    listing = meta(paths, 2);
    await fl.refresh();
    expect(told()).toBe(2);
    expect(fl.allFiles).toBe(all);
    expect(fl.mdStamps).not.toBe(stamps);
    expect(fl.mdStamps.every((s) => s.mtime === 2)).toBe(true);
    listing = meta([...paths, "new.md"], 2);
    await fl.refresh();
    expect(fl.allFiles).not.toBe(all);
    expect(fl.allFiles).toContain("new.md");
  });

  test("a moved file takes its place in every listing without listing the vault, as a full listing would place it", async () => {
    const paths = [...Array.from({ length: 60 }, (_, i) => `d${i % 4}/笔记 ${i}.md`), "d1/a.pdf", "img.png", "d2/.keep"];
    const cases: [string, "name" | "mtime", string, string][] = [
      ["a note renamed in its folder", "name", "d1/笔记 1.md", "d1/Zeta.md"],
      ["a note moved to a folder first in order", "name", "d3/笔记 3.md", "a/first.md"],
      ["a pdf", "name", "d1/a.pdf", "d0/b.pdf"],
      ["a note sorted by time", "mtime", "d2/笔记 2.md", "d2/later.md"],
    ];
    for (const [what, mode, from, to] of cases) {
      let lists = 0;
      let listing = meta(paths);
      const { fl, told } = listOf(() => (lists++, listing));
      fl.setSortMode(mode);
      await fl.refresh();
      void [fl.files, fl.pdfs, fl.allFiles, fl.emptyDirs, fl.mdStamps];
      const before = told();
      expect(fl.moved(from, to, 7), what).toBe(true);
      expect(lists, what).toBe(1);
      expect(told(), what).toBe(before + 1);
      const moved = { files: fl.files, pdfs: fl.pdfs, allFiles: fl.allFiles, emptyDirs: fl.emptyDirs, stamps: fl.mdStamps.map((m) => m.path).sort() };
      expect(fl.metaOf(to)?.size, what).toBe(7);
      expect(fl.shows(from), what).toBe(false);
      // The listing a walk of the storage gives next, with the moved file newest.
      listing = [...meta(paths.filter((p) => p !== from)), { path: to, mtime: 2, size: 7 }];
      const fresh = listOf(() => listing).fl;
      fresh.setSortMode(mode);
      await fresh.refresh();
      expect(moved, what).toEqual({ files: fresh.files, pdfs: fresh.pdfs, allFiles: fresh.allFiles, emptyDirs: fresh.emptyDirs, stamps: fresh.mdStamps.map((m) => m.path).sort() });
    }
    // A path it does not list is left to a listing.
    const { fl } = listOf(() => meta(paths));
    await fl.refresh();
    expect(fl.moved("gone.md", "x.md", 1)).toBe(false);
    expect(fl.moved("d0/笔记 0.md", "d1/笔记 1.md", 1)).toBe(false);
  });

  test("files the interface wrote join the listing without listing the vault", async () => {
    let lists = 0;
    const { fl, told } = listOf(() => {
      lists++;
      return meta(["a.md"]);
    });
    await fl.refresh();
    fl.notesWritten([
      { path: "x/b.md", size: 3 },
      { path: "c.md", size: 4 },
    ]);
    expect(lists).toBe(1);
    expect(told()).toBe(2);
    expect(fl.files).toEqual(["a.md", "c.md", "x/b.md"]);
    expect(fl.metaOf("c.md")?.size).toBe(4);
  });
});

describe("import", () => {
  const sources = (n: number, reads: Map<string, number>): SourceNote[] =>
    Array.from({ length: n }, (_, i) => {
      const path = `s${i % 5}/m${i}.md`;
      return { path, read: async () => (reads.set(path, (reads.get(path) ?? 0) + 1), `imported ${i}`) };
    });

  test("each note is read and written once, and the vault is listed once instead of asked per note", async () => {
    const { io, count } = counted(20);
    const reads = new Map<string, number>();
    const written: string[] = [];
    const r = await importNotes(io, ROOT, sources(400, reads), undefined, (p) => written.push(p));
    expect(r).toEqual({ imported: 400, skipped: 0, renamed: 0, failed: [] });
    expect([...reads.values()].every((n) => n === 1)).toBe(true);
    expect(reads.size).toBe(400);
    expect(count("write")).toBe(400);
    expect(count("exists")).toBe(0);
    expect(count("list") + count("listMeta")).toBe(1);
    expect(written.sort()).toEqual(sources(400, new Map()).map((s) => s.path).sort());
  });

  test("notes written concurrently never race for one free name", async () => {
    const io = new MemoryVaultIO();
    io.seed(ROOT, "a.md", "old");
    // "a.md" differs from the vault's; the free name the import would pick is
    // itself a note of the import.
    const src: SourceNote[] = [
      { path: "a.md", read: async () => "new" },
      { path: "a 1.md", read: async () => "one" },
      { path: "a (1).md", read: async () => "paren" },
      { path: "a-1.md", read: async () => "dash" },
    ];
    const r = await importNotes(io, ROOT, src);
    expect(r.failed).toEqual([]);
    expect(r.renamed).toBe(1);
    const texts = await Promise.all((await io.list(ROOT)).map((p) => io.read(ROOT, p)));
    expect(texts.sort()).toEqual(["dash", "new", "old", "one", "paren"]);
  });

  test("the tree hears of the notes while they land, each once", async () => {
    const { io } = counted(0);
    const batches: number[] = [];
    const heard = new Set<string>();
    let slow = Promise.resolve();
    const src: SourceNote[] = Array.from({ length: 60 }, (_, i) => ({
      path: `n${i}.md`,
      // Reads that take a while, so the import outlasts several batches.
      read: () => (slow = slow.then(() => new Promise((r) => setTimeout(r, 15)))).then(() => `t${i}`),
    }));
    await obsidianImport.run({
      io,
      root: ROOT,
      refreshFiles: async () => undefined,
      filesWritten: (fs) => {
        batches.push(fs.length);
        for (const f of fs) {
          expect(heard.has(f.path)).toBe(false);
          heard.add(f.path);
        }
      },
      toast: () => undefined,
      choose: async () => src,
    });
    expect(heard.size).toBe(60);
    expect(batches.length).toBeGreaterThan(1);
  });
});

test("an imported note is written once and never read back, not even when the listing gives its true stamp", async () => {
  const { io, count } = counted(0);
  const list = new FileList(io, ROOT, null);
  await list.refresh();
  const idx = new ContentIndex(60_000);
  const passes: Promise<void>[] = [];
  // The root controller's wiring: each change of the listing is a pass of the index.
  list.subscribe(() => passes.push(idx.update(io, ROOT, list.mdStamps)));
  passes.push(idx.update(io, ROOT, list.mdStamps));
  let slow = Promise.resolve();
  const src: SourceNote[] = Array.from({ length: 80 }, (_, i) => ({
    path: `in/n${i}.md`,
    // Reads that take a while, so the tree gets several batches.
    read: () => (slow = slow.then(() => new Promise((r) => setTimeout(r, 10)))).then(() => `text ${i} ünïcode`),
  }));
  let batches = 0;
  await obsidianImport.run({
    io,
    root: ROOT,
    refreshFiles: () => list.refresh(),
    filesWritten: (fs) => {
      batches++;
      idx.written(fs);
      list.notesWritten(fs);
    },
    toast: () => undefined,
    choose: async () => src,
  });
  for (let n = 0; n < passes.length; n++) await passes[n];
  expect(batches).toBeGreaterThan(1);
  expect(count("write", notes)).toBe(80);
  expect(count("read", notes)).toBe(0);
  expect(idx.ready).toBe(true);
  expect(idx.docs).toHaveLength(80);
  // The index took the listed stamps: a later listing finds nothing to read,
  const listed = new Map((await io.listMeta(ROOT)).map((m) => [m.path, m]));
  expect(idx.entryOf("in/n5.md")).toMatchObject({ mtime: listed.get("in/n5.md")!.mtime, content: "text 5 ünïcode" });
  await idx.update(io, ROOT, await io.listMeta(ROOT));
  expect(count("read", notes)).toBe(0);
  // while a note changed behind the interface's back is read again.
  await io.write(ROOT, "in/n7.md", "changed elsewhere");
  await idx.update(io, ROOT, await io.listMeta(ROOT));
  expect(count("read", notes)).toBe(1);
  expect(idx.entryOf("in/n7.md")?.content).toBe("changed elsewhere");
  await idx.close();
});

test("a note still awaiting its listed stamp is cached to be read again, never with a made-up time", async () => {
  const { io } = counted(0);
  const idx = new ContentIndex(60_000);
  await idx.update(io, ROOT, []);
  idx.written([{ path: "a.md", size: 1, text: "a" }]);
  const [e] = parseCache(serializeCache([idx.entryOf("a.md")!]));
  expect(e.mtime).toBe(0);
  expect(JSON.parse(await serializeCacheSliced([idx.entryOf("a.md")!])).entries[0][1]).toBe(0);
  await idx.close();
});

test("the status count reads no note the content index holds", async () => {
  const { io, count } = counted(300);
  await io.writeBinary(ROOT, "pic.png", new Uint8Array([1, 2, 3]));
  const idx = new ContentIndex(60_000);
  await idx.update(io, ROOT, await io.listMeta(ROOT));
  const reads0 = count("read", notes);
  const all = (await io.list(ROOT)).filter((p) => !p.startsWith(".larko/"));
  const states = await recount(io, ROOT, { versions: {}, bases: {} } as never, { allFiles: all, emptyDirs: [] }, undefined, (p) => idx.entryOf(p)?.content);
  expect(states).toHaveLength(301);
  expect(count("read", notes) - reads0).toBe(0);
  expect(count("readBinary")).toBe(1);
  await idx.close();
});

describe("file list, first listing where stamps open each file", () => {
  test("the paths show before the stamps: nothing stamped is published early, the stamps replace them without a new tree", async () => {
    const paths = Array.from({ length: 50 }, (_, i) => `d/f${i}.md`);
    let release!: () => void;
    const stampsIn = new Promise<void>((r) => (release = r));
    const calls: string[] = [];
    const io = {
      stampsOpenEachFile: true,
      list: async () => (calls.push("list"), [...paths]),
      listMeta: async () => {
        calls.push("listMeta");
        await stampsIn;
        return paths.map((p, i) => ({ path: p, mtime: 1000 + i, size: 10 }));
      },
    } as unknown as VaultIO;
    const fl = new FileList(io, ROOT, new MemoryStorage());
    const told: boolean[] = [];
    fl.subscribe(() => told.push(fl.loaded));
    const done = fl.refresh();
    await new Promise((r) => setTimeout(r, 0));
    // Paths listed, stamps still being read.
    expect(fl.pathsLoaded).toBe(true);
    expect(fl.loaded).toBe(false);
    expect(fl.allFiles).toHaveLength(50);
    expect(fl.metaOf("d/f3.md")).toBeUndefined();
    // A note written meanwhile joins the paths.
    fl.noteWritten("d/new.md", 3);
    expect(fl.allFiles).toContain("d/new.md");
    const all = fl.allFiles;
    release();
    await done;
    expect(fl.loaded).toBe(true);
    expect(fl.metaOf("d/f3.md")).toEqual({ path: "d/f3.md", mtime: 1003, size: 10 });
    expect(fl.mdStamps.find((s) => s.path === "d/f3.md")?.mtime).toBe(1003);
    expect(told).toEqual([false, false, true]);
    // A later refresh of the same root lists with stamps only.
    await fl.refresh();
    expect(calls).toEqual(["list", "listMeta", "listMeta"]);
    expect(all.length).toBe(51);
  });
});

test("a warm start takes the cache through the back-end's own JSON reader and reads no note", async () => {
  const { io, count } = counted(200);
  const first = new ContentIndex(60_000);
  await first.update(io, ROOT, await io.listMeta(ROOT));
  // Given up with its save pending: the cache is written at once.
  await first.close();
  expect(await io.exists(ROOT, CACHE_PATH)).toBe(true);
  let jsonReads = 0;
  const withJson = Object.assign(Object.create(io) as MemoryVaultIO, {
    readJson: async (root: string, path: string) => {
      jsonReads++;
      return JSON.parse(await io.read(root, path)) as unknown;
    },
  });
  const before = count("read");
  const idx = new ContentIndex(60_000);
  await idx.update(withJson, ROOT, await io.listMeta(ROOT));
  expect(jsonReads).toBe(1);
  // One read: the cache file, inside readJson; no note.
  expect(count("read") - before).toBe(1);
  expect(idx.ready).toBe(true);
  expect(idx.docs).toHaveLength(200);
  await idx.close();
});
