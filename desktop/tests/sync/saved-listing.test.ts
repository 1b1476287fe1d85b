// A start paints the tree from the listing saved at the last start and
// checks it against the folders behind; nothing acts on the unchecked
// listing. Counted storage operations and held-back walks, never clocks.
import { describe, expect, test, vi } from "vitest";
import { CACHE_PATH, ContentIndex, parseCache } from "../../src/sync/content-index";
import { FileList, LISTING_PATH, listingParts } from "../../src/sync/file-list";
import { MemoryVaultIO, type MemoryOp } from "../../src/sync/memory-io";
import type { VaultIO } from "../../src/sync/vault-io";
import { BacklinkIndex } from "../../src/panels/links";
import { pruneTabs } from "../../src/workspace/tabs";
import * as N from "../../src/workspace/noteOps";
import { MemoryStorage } from "./support";

const ROOT = "opfs://v";

/**
 * Private storage as the page sees it: stamps cost a file opened each, and
 * the walk of the folders waits until the test lets it finish.
 */
function storage(n: number) {
  const io = new MemoryVaultIO();
  for (let i = 0; i < n; i++) io.seed(ROOT, `d${i % 5}/n${i}.md`, `note ${i}`);
  const ops: { op: MemoryOp; path: string }[] = [];
  io.failHook = (op, _root, path) => void ops.push({ op, path: path ?? "" });
  let hold: Promise<void> | null = null;
  let release = () => undefined as void;
  const walked = vi.fn();
  const page = Object.assign(Object.create(io) as MemoryVaultIO, {
    stampsOpenEachFile: true,
    list: async (root: string) => {
      walked();
      if (hold) await hold;
      return io.list(root);
    },
  }) as VaultIO;
  return {
    io,
    page,
    ops,
    walked,
    holdWalks() {
      hold = new Promise<void>((r) => (release = r));
    },
    releaseWalks() {
      hold = null;
      release();
    },
  };
}

const tick = () => new Promise((r) => setTimeout(r, 0));
async function until(cond: () => boolean, what: string) {
  for (let i = 0; i < 2000 && !cond(); i++) await tick();
  if (!cond()) throw new Error("never: " + what);
}

/** A first start: lists the vault and saves its listing for the next. */
async function firstStart(s: ReturnType<typeof storage>) {
  const fl = new FileList(s.page, ROOT, new MemoryStorage(), undefined, 0);
  await fl.refresh();
  await until(() => s.ops.some((o) => o.op === "write" && o.path === LISTING_PATH), "the listing saved");
  return fl;
}

describe("a start from the saved listing", () => {
  test("paints before the walk ends and reads no note; the check replaces it with what is on disk", async () => {
    const s = storage(300);
    await firstStart(s);
    // Changed by another program while the app was closed.
    s.io.seed(ROOT, "d1/added.md", "new");
    await s.io.remove(ROOT, "d0/n0.md");
    s.ops.length = 0;
    s.holdWalks();
    const fl = new FileList(s.page, ROOT, new MemoryStorage(), undefined, 0);
    const shown: string[][] = [];
    fl.subscribe(() => shown.push(fl.files));
    const done = fl.refresh();
    await until(() => fl.pathsLoaded, "the saved listing shown");
    // The saved listing, as it was: the deleted note still there, the added one not yet.
    expect(fl.files).toHaveLength(300);
    expect(fl.files).toContain("d0/n0.md");
    expect(fl.checked).toBe(false);
    expect(fl.loaded).toBe(false);
    expect(s.walked).toHaveBeenCalled();
    // One file read to paint: the saved listing itself.
    expect(s.ops.filter((o) => o.op === "read").map((o) => o.path)).toEqual([LISTING_PATH]);
    s.releaseWalks();
    await done;
    expect(fl.checked).toBe(true);
    expect(fl.loaded).toBe(true);
    expect(fl.files).toContain("d1/added.md");
    expect(fl.files).not.toContain("d0/n0.md");
    expect(fl.files).toHaveLength(300);
    // What the check found was told without a reload.
    expect(shown.some((f) => f.includes("d1/added.md") && !f.includes("d0/n0.md"))).toBe(true);
    // ... and saved for the next start.
    await until(() => s.ops.some((o) => o.op === "write" && o.path === LISTING_PATH), "the listing saved again");
    const saved = JSON.parse(await s.io.read(ROOT, LISTING_PATH)) as { paths: string[] };
    expect(saved.paths).toContain("d1/added.md");
    expect(saved.paths).not.toContain("d0/n0.md");
  });

  test("a check that finds the same paths keeps the sorted listings; an unusable saved listing is walked as before", async () => {
    const s = storage(50);
    await firstStart(s);
    s.holdWalks();
    const fl = new FileList(s.page, ROOT, new MemoryStorage(), undefined, 0);
    const done = fl.refresh();
    await until(() => fl.pathsLoaded, "the saved listing shown");
    const files = fl.files;
    s.releaseWalks();
    await done;
    expect(fl.checked).toBe(true);
    expect(fl.files).toBe(files);

    for (const bad of ["not json", JSON.stringify({ v: 2, paths: ["x.md"] }), JSON.stringify({ v: 1, paths: "x.md" })]) {
      await s.io.write(ROOT, LISTING_PATH, bad);
      s.holdWalks();
      const again = new FileList(s.page, ROOT, new MemoryStorage(), undefined, 0);
      const p = again.refresh();
      await tick();
      await tick();
      expect(again.pathsLoaded).toBe(false);
      s.releaseWalks();
      await p;
      expect(again.files).toHaveLength(50);
    }
  });

  test("files of the app's own folders found by the check leave the shown listings as they were", async () => {
    const s = storage(50);
    await firstStart(s);
    // Written after the listing was saved: the content cache, a trashed note.
    s.io.seed(ROOT, CACHE_PATH, '{"v":1,"entries":[]}');
    s.io.seed(ROOT, ".trash/old.md", "old");
    s.holdWalks();
    const fl = new FileList(s.page, ROOT, new MemoryStorage(), undefined, 0);
    const done = fl.refresh();
    await until(() => fl.pathsLoaded, "the saved listing shown");
    const shown = [fl.files, fl.allFiles, fl.emptyDirs];
    s.releaseWalks();
    await done;
    expect(fl.checked && fl.loaded).toBe(true);
    // The same arrays: the tree keyed on them is not built again.
    shown.forEach((v, i) => expect([fl.files, fl.allFiles, fl.emptyDirs][i]).toBe(v));
    expect(fl.allPaths).toContain(CACHE_PATH);
    expect(fl.mdStamps.map((m) => m.path)).not.toContain(".trash/old.md");

    // A note another program added is shown.
    s.io.seed(ROOT, "d2/new.md", "new");
    await fl.refresh();
    expect(fl.files).not.toBe(shown[0]);
    expect(fl.files).toContain("d2/new.md");
  });

  test("the listing is saved in the tree's name order, so the next start sorts it in a pass", async () => {
    const s = storage(0);
    const names = ["Zeta", "apple", "笔记", "Banana", "中文", "_x", "ábc"];
    for (let i = 0; i < 700; i++) s.io.seed(ROOT, `${names[i % 3]}/${names[i % names.length]} ${i}.md`, `note ${i}`);
    const first = new FileList(s.page, ROOT, new MemoryStorage(), undefined, 0);
    // The tree reads the listing after every change, as the page does.
    first.subscribe(() => void first.allFiles);
    await first.refresh();
    await until(() => s.ops.some((o) => o.op === "write" && o.path === LISTING_PATH), "the listing saved");
    const order = first.allFiles;
    expect(new Set(order).size).toBe(700);
    const saved = (JSON.parse(await s.io.read(ROOT, LISTING_PATH)) as { paths: string[] }).paths;
    expect(saved.filter((p) => p.endsWith(".md"))).toEqual(order);

    s.holdWalks();
    const compares = vi.spyOn(Intl.Collator.prototype, "compare", "get");
    try {
      const fl = new FileList(s.page, ROOT, new MemoryStorage(), undefined, 0);
      const done = fl.refresh();
      await until(() => fl.pathsLoaded, "the saved listing shown");
      compares.mockClear();
      expect(fl.allFiles).toEqual(order);
      // A pass over sorted input: about one comparison per note, not n log n.
      expect(compares.mock.calls.length).toBeLessThan(2 * 700);
      s.releaseWalks();
      await done;
    } finally {
      compares.mockRestore();
    }
  });

  test("an empty vault gets no listing file", async () => {
    const s = storage(0);
    const fl = new FileList(s.page, ROOT, new MemoryStorage(), undefined, 0);
    await fl.refresh();
    await tick();
    await tick();
    expect(s.io.storedPaths(ROOT)).toEqual([]);
  });

  test("switching away writes a listing still waiting to be saved", async () => {
    const s = storage(20);
    const fl = new FileList(s.page, ROOT, new MemoryStorage(), undefined, 60_000);
    await fl.refresh();
    expect(await s.io.exists(ROOT, LISTING_PATH)).toBe(false);
    await fl.setSource(s.page, "opfs://other");
    await until(() => s.ops.some((o) => o.op === "write" && o.path === LISTING_PATH), "the listing saved on leaving");
  });

  test("the listing is made and written only in a quiet turn, never between keystrokes; a switch still writes it at once", async () => {
    const s = storage(40);
    // The turn the page gives once input is quiet: held while the user types.
    let give = () => undefined as void;
    const turns = vi.fn(() => new Promise<void>((r) => (give = r)));
    const fl = new FileList(s.page, ROOT, new MemoryStorage(), undefined, 0, turns);
    const text = vi.spyOn(JSON, "stringify");
    try {
      await fl.refresh();
      await until(() => turns.mock.calls.length > 0, "the save waiting for its turn");
      for (let i = 0; i < 5; i++) await tick();
      // Nothing made or written while the turn is held.
      expect(text.mock.calls.filter((c) => (c[0] as { paths?: unknown })?.paths)).toEqual([]);
      expect(s.ops.some((o) => o.op === "write" && o.path === LISTING_PATH)).toBe(false);
      give();
      await until(() => s.ops.some((o) => o.op === "write" && o.path === LISTING_PATH), "the listing saved in its turn");
      const saved = JSON.parse(await s.io.read(ROOT, LISTING_PATH)) as { paths: string[] };
      expect(saved.paths.filter((p) => p.endsWith(".md"))).toHaveLength(40);

      // A save still waiting for its turn is written at once on a switch, and only once.
      s.ops.length = 0;
      s.io.seed(ROOT, "d1/added.md", "new");
      await fl.refresh();
      await until(() => turns.mock.calls.length > 1, "the second save waiting for its turn");
      await fl.setSource(s.page, "opfs://other");
      await until(() => s.ops.some((o) => o.op === "write" && o.path === LISTING_PATH), "the listing saved on leaving");
      give();
      for (let i = 0; i < 5; i++) await tick();
      expect(s.ops.filter((o) => o.op === "write" && o.path === LISTING_PATH)).toHaveLength(1);
    } finally {
      text.mockRestore();
    }
  });
});

describe("operations wait for the check", () => {
  test("moving a folder while the saved listing shows moves the files another program added to it too", async () => {
    const s = storage(10);
    await firstStart(s);
    s.io.seed(ROOT, "d2/from-elsewhere.md", "added while closed");
    s.holdWalks();
    const fl = new FileList(s.page, ROOT, new MemoryStorage(), undefined, 0);
    const first = fl.refresh();
    await until(() => fl.pathsLoaded, "the saved listing shown");
    expect(fl.allPaths).not.toContain("d2/from-elsewhere.md");
    const ctx: N.OpsContext = {
      io: s.page,
      root: ROOT,
      allPaths: () => fl.allPaths,
      notes: () => fl.files,
      refresh: () => fl.refresh(),
      checked: () => fl.whenChecked(),
      sync: vi.fn(),
      toast: vi.fn(),
      prompt: vi.fn(async () => null),
      confirm: vi.fn(async () => true),
      openNote: vi.fn(async () => undefined),
      remapOpen: vi.fn(),
      forgetPaths: vi.fn(),
      flushSave: vi.fn(async () => undefined),
      titleSync: () => false,
      pins: { get: () => new Set(), set: vi.fn() },
      collapsed: { get: () => new Set(), set: vi.fn() },
      recent: { get: () => [], set: vi.fn() },
      undoStack: [],
    };
    const moved = N.moveEntry(ctx, "d2", "d3", true);
    await tick();
    await tick();
    // Nothing moved on the unchecked listing.
    expect(s.io.storedPaths(ROOT).filter((p) => p.startsWith("d3/d2/"))).toEqual([]);
    s.releaseWalks();
    await Promise.all([first, moved]);
    const stored = s.io.storedPaths(ROOT);
    expect(stored.filter((p) => p.startsWith("d2/"))).toEqual([]);
    expect(stored).toContain("d3/d2/from-elsewhere.md");
    expect(stored).toContain("d3/d2/n2.md");
  });

  test("whenChecked lists when nothing is under way, and fails clearly when the vault cannot be listed", async () => {
    const s = storage(5);
    const fl = new FileList(s.page, ROOT, new MemoryStorage(), () => undefined, 0);
    await fl.whenChecked();
    expect(fl.checked).toBe(true);
    s.io.failHook = () => {
      throw new Error("gone");
    };
    const other = new FileList(s.page, ROOT, new MemoryStorage(), () => undefined, 0);
    await expect(other.whenChecked()).rejects.toThrow("列出文件失败");
  });
});

describe("per save, nothing proportional to the vault", () => {
  test("a save patches the shared documents list at its note and names it to readers; wider changes name none", async () => {
    const io = new MemoryVaultIO();
    for (let i = 0; i < 200; i++) io.seed(ROOT, `n${i}.md`, i === 7 ? "[[n3]]" : `text ${i}`);
    const idx = new ContentIndex(60_000);
    await idx.update(io, ROOT, await io.listMeta(ROOT));
    const docs = idx.docs;
    const rev = idx.revision;
    idx.touch("n5.md", "[[n3]] now");
    const after = idx.docs;
    expect(after).not.toBe(docs);
    expect(after.filter((d, i) => d !== docs[i]).map((d) => d.path)).toEqual(["n5.md"]);
    expect(idx.changesSince(rev)).toEqual(["n5.md"]);
    idx.touch("n6.md", "x");
    expect(idx.changesSince(rev)?.sort()).toEqual(["n5.md", "n6.md"]);
    expect(idx.changesSince(idx.revision)).toEqual([]);
    // A new note and a pass over the listing name their notes too.
    const r2 = idx.revision;
    idx.touch("brand-new.md", "x");
    expect(idx.changesSince(r2)).toEqual(["brand-new.md"]);
    io.seed(ROOT, "n9.md", "changed elsewhere");
    await idx.update(io, ROOT, await io.listMeta(ROOT));
    // (The touched notes were never written here: the listing puts back their
    // stored texts and drops the new one, and names them with the note changed.)
    expect(idx.changesSince(r2 + 1)?.sort()).toEqual(["brand-new.md", "n5.md", "n6.md", "n9.md"]);
    expect(idx.docs.find((d) => d.path === "n5.md")?.content).toBe("text 5");
    // A change wider than a reader should take note by note names none.
    const r3 = idx.revision;
    for (let i = 0; i < 100; i++) io.seed(ROOT, `n${i}.md`, `rewritten ${i}`);
    await idx.update(io, ROOT, await io.listMeta(ROOT));
    expect(idx.changesSince(r3)).toBeNull();
    expect(idx.changesSince(-5)).toBeNull();
    await idx.close();
  });

  test("backlinks follow single changes as a full update would", () => {
    const docs = new Map<string, string>([
      ["a.md", "[[b]] and [[c]]"],
      ["x/b.md", "[[c]]"],
      ["c.md", "none"],
    ]);
    const inc = new BacklinkIndex();
    inc.update([...docs].map(([path, content]) => ({ path, content })));
    const steps: [string, string | undefined][] = [
      ["c.md", "[[b]]"],
      ["a.md", "[[c]]"],
      ["x/b.md", undefined],
      ["d.md", "[[c]] [[b]]"],
      ["a.md", "[[c]]"],
    ];
    for (const [p, text] of steps) {
      if (text === undefined) docs.delete(p);
      else docs.set(p, text);
      inc.set(p, text);
      const full = new BacklinkIndex();
      full.update([...docs].map(([path, content]) => ({ path, content })));
      for (const target of ["b.md", "c.md", "a.md", "zz/b.md"]) expect(inc.backlinks(target)).toEqual(full.backlinks(target));
    }
    expect(inc.backlinks("b.md")).toEqual(["c.md", "d.md"]);
  });

  test("pruning the tabs looks each open tab up once, never the whole vault", () => {
    const has = vi.fn((p: string) => p !== "gone.md");
    const s = { tabs: ["a.md", "", "gone.md"], active: "gone.md" };
    expect(pruneTabs(s, has)).toEqual({ tabs: ["a.md", ""], active: null });
    expect(has.mock.calls.length).toBeLessThanOrEqual(3);
  });
});

test("leaving a large vault with its cache save pending writes the cache without stopping the page", async () => {
  const io = new MemoryVaultIO();
  const body = "a line of a note of a large vault\n".repeat(60);
  for (let i = 0; i < 10_000; i++) io.seed(ROOT, `d${i % 9}/n${i}.md`, `# ${i}\n${body}`);
  const idx = new ContentIndex(60_000);
  await idx.update(io, ROOT, await io.listMeta(ROOT));
  idx.touch("d0/n0.md", "typed");
  let ticked = false;
  let tickedBeforeWrite: boolean | null = null;
  io.failHook = (op, _root, path) => {
    if (op === "write" && path === CACHE_PATH) tickedBeforeWrite = ticked;
  };
  setTimeout(() => (ticked = true), 0);
  await idx.close();
  // The page's timers ran while the twenty megabytes were being serialized.
  expect(tickedBeforeWrite).toBe(true);
  expect(parseCache(await io.read(ROOT, CACHE_PATH)).find((e) => e.path === "d0/n0.md")?.content).toBe("typed");
});

describe("the listing saved in slices", () => {
  const collect = async (parts: AsyncIterable<string>) => {
    let s = "";
    for await (const p of parts) s += p;
    return s;
  };
  test.each([
    { what: "the tree's order first, then the rest", named: ["a.md", "b/c.md"], keys: ["b/c.md", ".larko/x", "a.md"], withListing: false },
    { what: "no sorted listing at hand", named: undefined, keys: ["z.md", "a.md"], withListing: true },
    { what: "an empty vault", named: undefined, keys: [], withListing: false },
    { what: "names JSON must escape", named: undefined, keys: ['q"uote.md', "back\\slash.md", "笔记/换行\n.md"], withListing: false },
  ])("gives the same text as one made at once: $what", async ({ named, keys, withListing }) => {
    const text = await collect(listingParts(named, keys, withListing, async () => undefined));
    const order = named ? [...named, ...keys.filter((k) => !named.includes(k))] : [...keys];
    if (!withListing) order.push(LISTING_PATH);
    expect(text).toBe(JSON.stringify({ v: 1, paths: order }));
  });

  test("a large listing pauses between slices, and a pause that throws ends it", async () => {
    const keys = Array.from({ length: 25_000 }, (_, i) => `d${i % 7}/note ${i}.md`);
    let pauses = 0;
    const text = await collect(listingParts(undefined, keys, true, async () => void pauses++));
    expect(pauses).toBeGreaterThanOrEqual(20);
    expect((JSON.parse(text) as { paths: string[] }).paths).toEqual(keys);
    let given = 0;
    await expect(
      collect(
        listingParts(undefined, keys, true, async () => {
          if (++given === 3) throw new Error("passed by a newer save");
        }),
      ),
    ).rejects.toThrow("passed by a newer save");
  });

  test("a back-end that takes parts gets the listing in parts; a newer save passes an older one still in its slices", async () => {
    const io = new MemoryVaultIO();
    for (let i = 0; i < 3000; i++) io.seed(ROOT, `d${i % 5}/n${i}.md`, "x");
    const written: string[] = [];
    let gate: (() => void) | null = null;
    let holdPauses = false;
    let passes = 0;
    const page = Object.assign(Object.create(io) as MemoryVaultIO, {
      writeParts: async (root: string, path: string, parts: AsyncIterable<string>) => {
        let s = "";
        for await (const p of parts) s += p;
        await io.write(root, path, s);
        written.push(s);
      },
    }) as VaultIO;
    // Slices wait while the test holds them, as they would while the user types.
    // The first turn (the save's start) passes; the next (a pause between slices) waits.
    const turn = () => (holdPauses && passes++ >= 1 ? new Promise<void>((r) => (gate = r)) : Promise.resolve());
    const fl = new FileList(page, ROOT, new MemoryStorage(), undefined, 0, turn);
    await fl.refresh();
    await until(() => written.length === 1, "the first listing saved");
    expect((JSON.parse(written[0]) as { paths: string[] }).paths).toHaveLength(3001);
    // A rename starts a save that stops at its first pause between slices ...
    holdPauses = true;
    passes = 0;
    expect(fl.moved("d0/n0.md", "d0/renamed.md", 1)).toBe(true);
    await until(() => gate !== null, "the save paused in its slices");
    // ... and another rename comes before it goes on: only the newer picture is written.
    holdPauses = false;
    expect(fl.moved("d1/n1.md", "d1/renamed.md", 1)).toBe(true);
    // The newer save waits for the older (one writer of the file at a time),
    // which gives up at the end of its pause instead of writing.
    await until(() => (fl as unknown as { saveTimer: unknown }).saveTimer === null, "the newer save begun");
    expect(written).toHaveLength(1);
    (gate as unknown as () => void)();
    await until(() => written.length === 2, "the newer listing saved");
    for (let i = 0; i < 50; i++) await tick();
    expect(written).toHaveLength(2);
    const paths = (JSON.parse(await io.read(ROOT, LISTING_PATH)) as { paths: string[] }).paths;
    expect(paths).toContain("d0/renamed.md");
    expect(paths).toContain("d1/renamed.md");
    expect(paths).not.toContain("d1/n1.md");
  });
});

test("a listing save that meets the file held by another tab's save is made again later, unlogged; other failures are told", async () => {
  const cases: { name: string; failures: number; logged: boolean }[] = [
    { name: "NoModificationAllowedError", failures: 1, logged: false },
    { name: "NoModificationAllowedError", failures: 10, logged: true },
    { name: "QuotaExceededError", failures: 1, logged: true },
  ];
  for (const c of cases) {
    const s = storage(20);
    let left = c.failures;
    s.io.failHook = (op, _root, path) => {
      if (op === "write" && path === LISTING_PATH && left > 0) {
        left--;
        throw Object.assign(new Error("held"), { name: c.name });
      }
    };
    const logged: string[] = [];
    const fl = new FileList(s.page, ROOT, new MemoryStorage(), (m) => void logged.push(m), 0);
    await fl.refresh();
    await until(() => (c.logged ? logged.length > 0 : s.io.roots.get(ROOT)!.has(LISTING_PATH)), c.name + " settled");
    expect({ case: c, logged }).toEqual({ case: c, logged: c.logged ? ["路径列表保存失败"] : [] });
    if (!c.logged) expect((JSON.parse(await s.io.read(ROOT, LISTING_PATH)) as { paths: string[] }).paths.filter((p) => p.endsWith(".md"))).toHaveLength(20);
  }
});
