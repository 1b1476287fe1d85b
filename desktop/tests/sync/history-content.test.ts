// Local history snapshots, the content index with its cache file, previews and tasks.
import { describe, expect, test, vi } from "vitest";
import { AWAITING_STAMP, CACHE_PATH, collectTasks, ContentIndex, openTasks, plainPreview, stripInline, tickTask } from "../../src/sync/content-index";
import { utf8Length } from "../../src/sync/vault-io";
import { FileHistory, parseSnapshot, snapshotPath, snapshotsOf, takeSnapshot } from "../../src/sync/history";
import { MemoryVaultIO } from "../../src/sync/memory-io";
import { FileList } from "../../src/sync/file-list";
import { MemoryStorage } from "./support";

const T0 = Date.UTC(2024, 4, 1, 8, 9, 10, 123);

test.each([
  ["notes/2024/plan.md", ".larko/history/notes__2024__plan.md/2024-05-01T08-09-10-123.md"],
  ["README", ".larko/history/README/2024-05-01T08-09-10-123"],
  [".env", ".larko/history/.env/2024-05-01T08-09-10-123"],
  ["a.b/c", ".larko/history/a.b__c/2024-05-01T08-09-10-123"],
])("snapshot path of %s", (note, file) => {
  expect(snapshotPath(note, T0)).toBe(file);
  expect(parseSnapshot(file)).toEqual({ file, note, at: T0 });
});

test.each([".larko/history/x.md", ".larko/history//2024-05-01T08-09-10-123.md", ".larko/history/x.md/2024-05-01T08-09-10.md", "other/x.md/2024-05-01T08-09-10-123.md", ".larko/history/x.md/2024-05-01T08-09-10-123.a.b"])(
  "%s is no snapshot",
  (p) => {
    expect(parseSnapshot(p)).toBeNull();
  },
);

async function snap(io: MemoryVaultIO, text: string, now: number, force = false) {
  const paths = io.storedPaths("r");
  return takeSnapshot(io, "r", "n.md", text, paths, now, force);
}

test("snapshots: interval, identical text, forced restore, count and age pruning", async () => {
  const io = new MemoryVaultIO();
  expect((await snap(io, "", T0)).written).toBeNull();
  expect((await snap(io, "v1", T0)).written).toBe(snapshotPath("n.md", T0));
  // Three minutes later: within the interval.
  expect((await snap(io, "v2", T0 + 180_000)).written).toBeNull();
  // Forced (a restore) within the interval, unless the newest holds the same text.
  expect((await snap(io, "v1", T0 + 200_000, true)).written).toBeNull();
  expect((await snap(io, "v2", T0 + 200_000, true)).written).toBe(snapshotPath("n.md", T0 + 200_000));

  // A snapshot 31 days old goes with the next one.
  const late = T0 + 31 * 86_400_000;
  const r = await snap(io, "v3", late);
  expect(r.removed.sort()).toEqual([snapshotPath("n.md", T0), snapshotPath("n.md", T0 + 200_000)]);

  // The 51st snapshot removes the oldest.
  const io2 = new MemoryVaultIO();
  for (let i = 0; i < 50; i++) await takeSnapshot(io2, "r", "n.md", "t" + i, io2.storedPaths("r"), T0 + i * 300_000);
  const r51 = await takeSnapshot(io2, "r", "n.md", "t50", io2.storedPaths("r"), T0 + 50 * 300_000);
  expect(r51.removed).toEqual([snapshotPath("n.md", T0)]);
  expect(snapshotsOf(io2.storedPaths("r"), "n.md")).toHaveLength(50);
});

test("FileHistory without a client lists local entries only, newest first", async () => {
  const io = new MemoryVaultIO();
  io.seed("r", "n.md", "first");
  let now = T0;
  const h = new FileHistory(io, "r", -1, null, "dev", [], () => now);
  await h.snapshotBefore("n.md");
  await io.write("r", "n.md", "second");
  now += 400_000;
  await h.snapshotBefore("n.md");
  expect(h.cloud).toBe(false);
  const { entries, error } = await h.entries("n.md");
  expect(error).toBeNull();
  expect(entries.map((e) => e.kind + ":" + e.at)).toEqual([`local:${T0 + 400_000}`, `local:${T0}`]);
  expect(await entries[1].load()).toBe("first");
});

test("FileHistory joins the server's versions and reports their failure", async () => {
  const io = new MemoryVaultIO();
  io.seed("r", snapshotPath("n.md", T0), "local old");
  const client = {
    history: async () => ({
      versions: [
        { version: 2, op: "delete", blob_hash: "", size: 0, device_id: "me", created_at: new Date(T0 + 2000).toISOString() },
        { version: 1, op: "upsert", blob_hash: "h1", size: 5, device_id: "other", created_at: new Date(T0 - 1000).toISOString() },
      ],
    }),
    getBlob: async () => new TextEncoder().encode("cloud"),
  };
  const h = new FileHistory(io, "r", 7, client, "me", io.storedPaths("r"));
  const { entries } = await h.entries("n.md");
  expect(entries.map((e) => e.id)).toEqual(["cloud:2", "local:" + snapshotPath("n.md", T0), "cloud:1"]);
  expect(entries[0]).toMatchObject({ mine: true, deleted: true });
  expect(await entries[2].load()).toBe("cloud");
  const failing = new FileHistory(io, "r", 7, { ...client, history: async () => Promise.reject(new Error("down")) }, "me", io.storedPaths("r"));
  const r = await failing.entries("n.md");
  expect(r.error).toBe("down");
  expect(r.entries).toHaveLength(1);
});

describe("a path deleted and written again", () => {
  const at = (ms: number) => new Date(T0 + ms).toISOString();
  const v = (version: number, op: string, ms: number) => ({ version, op, blob_hash: op === "delete" ? "" : "h" + version, size: 1, device_id: "other", created_at: at(ms) });
  const trashStamp = (ms: number) => new Date(T0 + ms).toISOString().replace(/[:.]/g, "-").slice(0, 19);
  test.each([
    // case, server versions, local snapshots (ms after T0), trash entries (ms after T0), the note's own ids, the earlier file's ids
    ["server delete, then a new file", [v(3, "upsert", 60_000), v(2, "delete", 30_000), v(1, "upsert", 0)], [10_000, 90_000], [], ["s:90000", "c:3"], ["c:2", "s:10000", "c:1"]],
    ["deleted here (trash entry), not yet on the server", [v(1, "upsert", 0)], [10_000, 90_000], [30_000], ["s:90000"], ["s:10000", "c:1"]],
    ["trashed within the second of a snapshot: the snapshot is the earlier file's", [], [30_500], [30_000], [], ["s:30500"]],
    ["trashed here and deleted on the server, the new file uploaded within the trash stamp's second", [v(3, "upsert", 30_600), v(2, "delete", 30_300), v(1, "upsert", 0)], [], [30_200], ["c:3"], ["c:2", "c:1"]],
    ["never deleted", [v(2, "upsert", 60_000), v(1, "upsert", 0)], [10_000], [], ["c:2", "s:10000", "c:1"], []],
  ] as const)("%s", async (_case, versions, snaps, trashed, own, earlier) => {
    const io = new MemoryVaultIO();
    for (const ms of snaps) io.seed("r", snapshotPath("untitled.md", T0 + ms), "snap " + ms);
    for (const ms of trashed) io.seed("r", ".trash/" + trashStamp(ms) + "-untitled.md", "old");
    // Another note's trash entry says nothing about this path.
    io.seed("r", ".trash/" + trashStamp(120_000) + "-other.md", "x");
    const client = { history: async () => ({ versions: [...versions] }), getBlob: async () => new Uint8Array(0) };
    const r = await new FileHistory(io, "r", 7, client, "me", io.storedPaths("r")).entries("untitled.md");
    const id = (e: { kind: string; at: number; version?: number }) => (e.kind === "cloud" ? "c:" + e.version : "s:" + (e.at - T0));
    expect(r.entries.filter((e) => !e.earlier).map(id)).toEqual(own);
    expect(r.entries.filter((e) => e.earlier).map(id)).toEqual(earlier);
    // The earlier file's versions come after the note's own.
    expect(r.entries.map(id)).toEqual([...own, ...earlier]);
    // A trash stamp has whole seconds.
    const serverDelete = versions.find((x) => x.op === "delete");
    const trashSecond = trashed.length ? Math.floor((T0 + trashed[0]) / 1000) * 1000 : null;
    const deletedAt = serverDelete ? Math.max(Date.parse(serverDelete.created_at), trashSecond ?? -Infinity) : trashSecond;
    expect(r.deletedAt).toBe(earlier.length ? deletedAt : null);
  });
});

// ---------------------------------------------------------------------------

test.each([
  ["## Title\n\nbody", "Title\n\nbody"],
  ["- [x] done\n- [ ] open\n* item", "☑ done\n☐ open\n• item"],
  ["---\ntitle: x\n---\nafter", "after"],
  ["> quoted **bold** and *it* and ~~s~~ ==h== `c`", "quoted bold and it and s h c"],
  ["```js\ncode\n```\n\n\n\nend", "code\n\nend"],
  ["![img](a.png)[[dir/Note.md]] [[x|alias]] [link](u) <b>t</b>", "Note alias link t"],
  ["a\r\n***\r\nb", "a\n\nb"],
])("plainPreview(%j)", (text, out) => {
  expect(plainPreview(text)).toBe(out);
});

test("a long preview keeps 1199 characters and an ellipsis", () => {
  const p = plainPreview("x".repeat(1300));
  expect(p).toHaveLength(1200);
  expect(p.endsWith("x…")).toBe(true);
});

test("the preview's cut never keeps half of an emoji (widget readers refuse a lone surrogate)", () => {
  const p = plainPreview("x".repeat(1198) + "😀😀");
  expect(p).toBe("x".repeat(1198) + "…");
});

test("stripInline keeps snake_case words and spaced stars", () => {
  expect(stripInline("a * b * c and __init__")).toBe("a * b * c and init");
});

test("open tasks skip fenced code and empty tasks", () => {
  const text = "- [ ] one **b**\n```\n- [ ] in code\n```\n  3) [ ]  two  \n- [x] done\n- [ ]   \n- [  ] wide";
  expect(openTasks("n.md", "n", text)).toEqual([
    { path: "n.md", title: "n", line: 0, raw: "one **b**", text: "one b" },
    { path: "n.md", title: "n", line: 4, raw: "two", text: "two" },
  ]);
});

test.each<[string, number, string, string | null]>([
  ["a\n- [ ] t\nb", 1, "t", "a\n- [x] t\nb"],
  ["x\n- [ ] t\n\n\n\nchanged", 5, "t", "x\n- [x] t\n\n\n\nchanged"],
  ["- [ ] t\n- [ ] t", 5, "t", null],
  ["a\r\n- [ ] t\r\n", 1, "t", "a\r\n- [x] t\r\n"],
])("tickTask(%j, %d)", (text, line, raw, out) => {
  expect(tickTask(text, line, raw)).toBe(out);
});

test("collectTasks takes the newest notes first, at most the limit", () => {
  const entries = [
    { path: "old.md", content: "- [ ] o1\n- [ ] o2" },
    { path: "new.md", content: "- [ ] n1" },
    { path: ".trash/x.md", content: "- [ ] gone" },
  ];
  const mt: Record<string, number> = { "old.md": 1, "new.md": 2, ".trash/x.md": 3 };
  expect(collectTasks(entries, (p) => mt[p], (p) => p, 2).map((t) => t.raw)).toEqual(["n1", "o1"]);
});

test("content index: cache load, stamp-driven reads, drops, touch and the cache write", async () => {
  const io = new MemoryVaultIO();
  io.seed("r", "a.md", "A fresh");
  io.seed("r", "b.md", "B");
  io.seed("r", CACHE_PATH, JSON.stringify({ v: 1, entries: [["a.md", 5, 7, "A cached"], ["gone.md", 1, 1, "G"], [".trash/t.md", 1, 1, "T"], [3, 1, 1, "bad"]] }));
  const idx = new ContentIndex(1_000_000);
  await idx.update(io, "r", [
    { path: "a.md", mtime: 5, size: 7 },
    { path: "b.md", mtime: 9, size: 1 },
  ]);
  expect(idx.ready).toBe(true);
  // a.md served from the cache (same stamp), b.md read, gone.md dropped.
  expect([...idx.docs].sort((x, y) => (x.path < y.path ? -1 : 1))).toEqual([
    { path: "a.md", content: "A cached" },
    { path: "b.md", content: "B" },
  ]);
  await idx.update(io, "r", [{ path: "a.md", mtime: 6, size: 7 }]);
  expect(idx.docs).toEqual([{ path: "a.md", content: "A fresh" }]);
  // A save: the text is known, its stamp is the next listing's.
  idx.touch("a.md", "typed 笔记");
  idx.touch(".larko/x.md", "ignored");
  expect(idx.entryOf("a.md")).toEqual({ path: "a.md", mtime: AWAITING_STAMP, size: 12, content: "typed 笔记" });
  // Cached before any listing gave it a stamp: read again after a restart.
  await idx.close();
  expect(JSON.parse(await io.read("r", CACHE_PATH))).toEqual({ v: 1, entries: [["a.md", 0, 12, "typed 笔记"]] });
});

test("content index: the listing after a save gives the saved note its stamp without reading it back", async () => {
  const io = new MemoryVaultIO();
  const notes = Array.from({ length: 50 }, (_, i) => `n${i}.md`);
  for (const p of notes) io.seed("r", p, "text of " + p);
  const idx = new ContentIndex(1_000_000);
  await idx.update(io, "r", notes.map((path) => ({ path, mtime: 1, size: ("text of " + path).length })));
  const read = vi.spyOn(io, "read");
  const text = "saved 😀 笔记";
  await io.write("r", "n3.md", text);
  idx.touch("n3.md", text);
  const stamps = (n3: { mtime: number; size: number; provisional?: boolean }) => notes.map((path) => (path === "n3.md" ? { path, ...n3 } : { path, mtime: 1, size: ("text of " + path).length }));
  // A made-up stamp (the interface's own) leaves it waiting; a listed one of the same size becomes its.
  await idx.update(io, "r", stamps({ mtime: 99, size: utf8Length(text), provisional: true }));
  expect(idx.entryOf("n3.md")?.mtime).toBe(AWAITING_STAMP);
  await idx.update(io, "r", stamps({ mtime: 7, size: utf8Length(text) }));
  expect(read).not.toHaveBeenCalled();
  expect(idx.entryOf("n3.md")).toEqual({ path: "n3.md", mtime: 7, size: utf8Length(text), content: text });
  // Another size than the text written (another writer since): read.
  await io.write("r", "n3.md", "other");
  await idx.update(io, "r", stamps({ mtime: 8, size: 5 }));
  expect(read).toHaveBeenCalledTimes(1);
  expect(idx.entryOf("n3.md")?.content).toBe("other");
  // A note gone from the listing is still dropped.
  await idx.update(io, "r", stamps({ mtime: 8, size: 5 }).filter((s) => s.path !== "n7.md"));
  expect(idx.entryOf("n7.md")).toBeUndefined();
  expect(idx.docs.length).toBe(49);
});

test.each([
  ["", 0],
  ["abc", 3],
  ["é", 2],
  ["笔记", 6],
  ["😀", 4],
  ["a\ud800b", 5],
])("utf8Length(%j) is %i, as TextEncoder counts", (text, n) => {
  expect(utf8Length(text)).toBe(n);
  expect(utf8Length(text)).toBe(new TextEncoder().encode(text).length);
});

test("a cache file of another format is ignored and every note is read", async () => {
  const io = new MemoryVaultIO();
  io.seed("r", "a.md", "real");
  io.seed("r", CACHE_PATH, JSON.stringify({ v: 2, entries: [["a.md", 1, 4, "stale"]] }));
  const idx = new ContentIndex(1_000_000);
  await idx.update(io, "r", [{ path: "a.md", mtime: 1, size: 4 }]);
  expect(idx.docs).toEqual([{ path: "a.md", content: "real" }]);
  await idx.close();
});

test("a pass overtaken by a newer one leaves the index alone", async () => {
  const io = new MemoryVaultIO();
  io.seed("r", "a.md", "A");
  io.seed("r", "b.md", "B");
  let release!: () => void;
  const held = new Promise<void>((r) => (release = r));
  class Slow extends MemoryVaultIO {
    override async read(root: string, p: string) {
      if (p === "a.md") await held;
      return io.read(root, p);
    }
  }
  const slow = new Slow();
  const idx = new ContentIndex(1_000_000);
  await idx.update(slow, "r", []);
  const first = idx.update(slow, "r", [{ path: "a.md", mtime: 1, size: 1 }]);
  await idx.update(slow, "r", [{ path: "b.md", mtime: 1, size: 1 }]);
  release();
  await first;
  expect(idx.docs).toEqual([{ path: "b.md", content: "B" }]);
  await idx.close();
});

test("content index: a listing that only changed stamps is passed over at those stamps; any other listing whole", async () => {
  const io = new MemoryVaultIO();
  const notes = Array.from({ length: 40 }, (_, i) => `d/n${i}.md`);
  for (const p of notes) io.seed("r", p, "text of " + p);
  io.seed("r", "d/pic.png", "png");
  const fl = new FileList(io, "r", new MemoryStorage());
  await fl.refresh();
  const idx = new ContentIndex(1_000_000);
  const pass = () => {
    const stamps = fl.mdStamps;
    return idx.update(io, "r", stamps, (before) => fl.stampsChangedBetween(before, stamps));
  };
  await pass();
  expect(idx.docs.length).toBe(40);
  const read = vi.spyOn(io, "read");
  // Two writes the listing took as stamps (no pass between them), one to a binary.
  const before = fl.mdStamps;
  await io.write("r", "d/n3.md", "three, longer now");
  fl.noteWritten("d/n3.md", utf8Length("three, longer now"));
  await io.write("r", "d/n5.md", "five!");
  fl.notesWritten([{ path: "d/n5.md", size: 5 }, { path: "d/pic.png", size: 9 }]);
  expect(fl.stampsChangedBetween(before, fl.mdStamps)?.map((m) => m.path).sort()).toEqual(["d/n3.md", "d/n5.md", "d/pic.png"]);
  // The patched list is the list the whole listing makes.
  expect(fl.mdStamps.map((m) => m.path)).toEqual(notes);
  await pass();
  expect(read.mock.calls.map((c) => c[1]).sort()).toEqual(["d/n3.md", "d/n5.md"]);
  expect(idx.entryOf("d/n3.md")?.content).toBe("three, longer now");
  // A pull's batch of many written notes is patched the same way.
  read.mockClear();
  const batch = notes.slice(10, 30);
  for (const p of batch) await io.write("r", p, "pulled " + p);
  fl.notesWritten(batch.map((p) => ({ path: p, size: utf8Length("pulled " + p) })));
  expect(fl.mdStamps.map((m) => m.path)).toEqual(notes);
  await pass();
  expect(read.mock.calls.map((c) => c[1]).sort()).toEqual([...batch].sort());
  expect(idx.entryOf("d/n20.md")?.content).toBe("pulled d/n20.md");
  // A list not made from the last one by patches is no delta.
  expect(fl.stampsChangedBetween([], fl.mdStamps)).toBeNull();
  // Only the changed stamps are looked at: a stamp changed behind the list's back waits for a whole pass.
  read.mockClear();
  const stamps = fl.mdStamps.map((m) => (m.path === "d/n9.md" ? { ...m, size: 1 } : m));
  await idx.update(io, "r", stamps, () => []);
  expect(read).not.toHaveBeenCalled();
  // A whole listing (a note gone, another changed) is passed whole.
  await io.remove("r", "d/n7.md");
  await io.write("r", "d/n9.md", "nine");
  await fl.refresh();
  await pass();
  expect(idx.entryOf("d/n7.md")).toBeUndefined();
  expect(idx.entryOf("d/n9.md")?.content).toBe("nine");
  expect(idx.docs.length).toBe(39);
  // An entry the index took that the last pass did not list (a save of a new note): the next pass is whole.
  idx.touch("d/new.md", "new");
  await io.write("r", "d/n11.md", "eleven");
  const drift = fl.mdStamps.map((m) => (m.path === "d/n11.md" ? { ...m, mtime: m.mtime + 1, size: 6 } : m));
  await idx.update(io, "r", drift, () => []);
  expect(idx.entryOf("d/n11.md")?.content).toBe("eleven");
  expect(idx.entryOf("d/new.md")).toBeUndefined();
  await idx.close();
});

test("a save's text is cached once a listing gives it its stamp, or when the index is given up; not on its own", async () => {
  const io = new MemoryVaultIO();
  io.seed("r", "a.md", "A");
  io.seed("r", "b.md", "B");
  let cacheWrites = 0;
  const write = io.write.bind(io);
  io.write = async (root: string, path: string, text: string) => {
    if (path === CACHE_PATH) cacheWrites++;
    return write(root, path, text);
  };
  const until = async (cond: () => boolean, what: string) => {
    for (let i = 0; i < 600 && !cond(); i++) await new Promise((r) => setTimeout(r, 25));
    if (!cond()) throw new Error("never happened: " + what);
  };
  const cached = async () => JSON.parse(await io.read("r", CACHE_PATH)).entries as unknown[];
  const idx = new ContentIndex(5, async () => undefined);
  const listed = () => io.listMeta("r").then((m) => m.filter((s) => s.path.endsWith(".md") && !s.path.startsWith(".larko/")));
  await idx.update(io, "r", await listed());
  await until(() => cacheWrites === 1, "the first pass's cache");
  await io.write("r", "a.md", "typed");
  idx.touch("a.md", "typed");
  // Many times the save delay: no write of a cache that would hold the note without its time.
  await new Promise((r) => setTimeout(r, 200));
  expect(cacheWrites).toBe(1);
  // The listing's stamp: written with it.
  const stamps = await listed();
  await idx.update(io, "r", stamps);
  await until(() => cacheWrites === 2, "the cache with the stamp");
  const a = stamps.find((s) => s.path === "a.md")!;
  expect(await cached()).toContainEqual(["a.md", a.mtime, 5, "typed"]);
  // Given up before any listing: written then, the note without its time (read again at the next start).
  idx.touch("b.md", "bee");
  await idx.close();
  expect(cacheWrites).toBe(3);
  expect(await cached()).toContainEqual(["b.md", 0, 3, "bee"]);
});
