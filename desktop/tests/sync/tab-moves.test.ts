// Saves, renames and applies of one file made by two tabs of a profile: the
// path's lock is held across tabs for private-storage vaults, a move is
// logged before the lock goes, and a save that finds its note moved writes
// nothing there and says where it went.
import { describe, expect, test, vi } from "vitest";
import { atBurstEnd, BURST_FILES, olderTabsByLocks, PathLocks, type LockMode, type SharedLockFn } from "../../src/sync/locks";
import { MemoryMoveLog, moveLog } from "../../src/sync/move-log";
import { MemoryVaultIO } from "../../src/sync/memory-io";
import { SyncEngine } from "../../src/sync/sync-engine";
import { TabPostingIO } from "../../src/sync/tab-io";

/**
 * A stand-in for the Web Locks every tab shares: one queue per name, where
 * shared holders run together and an exclusive one alone, in the order
 * asked; with a record of who asked and what is held.
 */
function sharedLocks() {
  const asked: string[] = [];
  type Waiter = { mode: LockMode; go: () => void };
  const queues = new Map<string, { held: LockMode | null; count: number; waiting: Waiter[] }>();
  const pump = (name: string) => {
    const q = queues.get(name)!;
    while (q.waiting.length > 0) {
      const w = q.waiting[0];
      if (q.held === "exclusive" || (q.held === "shared" && w.mode === "exclusive")) break;
      q.waiting.shift();
      q.held = w.mode;
      q.count++;
      w.go();
    }
  };
  const lock: SharedLockFn = async (name, fn, mode = "exclusive") => {
    asked.push(mode === "shared" ? name + " (shared)" : name);
    if (!queues.has(name)) queues.set(name, { held: null, count: 0, waiting: [] });
    const q = queues.get(name)!;
    await new Promise<void>((go) => {
      q.waiting.push({ mode, go });
      pump(name);
    });
    try {
      return await fn();
    } finally {
      if (--q.count === 0) q.held = null;
      pump(name);
    }
  };
  const held = (name: string) => queues.get(name)?.held ?? null;
  /** What the browser's `navigator.locks.query()` would say. */
  const query = async () => ({
    held: [...queues].filter(([, q]) => q.held !== null).map(([name]) => ({ name })),
    pending: [...queues].filter(([, q]) => q.waiting.length > 0).map(([name]) => ({ name })),
  });
  return { asked, lock, held, query };
}

describe("the lock of a path", () => {
  test.each([
    ["a private-storage vault", "opfs://local", ["pelnik.vault.opfs://local (shared)", "pelnik.file.opfs://local\u0000a.md", "pelnik.file.opfs://local\u0000a.md"]],
    ["a folder vault", "/home/u/notes", []],
    ["a vault in memory", "mem://x", []],
  ])("in %s is shared with the other tabs only where they share its files", async (_what, root, names) => {
    const shared = sharedLocks();
    const locks = new PathLocks(shared.lock);
    await Promise.all([locks.run(root, "a.md", async () => 1), locks.run(root, "a.md", async () => 2)]);
    expect(shared.asked).toEqual(names);
  });

  test("two tabs' holders of one path run one after the other, and a failing holder lets go", async () => {
    const shared = sharedLocks();
    const tab1 = new PathLocks(shared.lock);
    const tab2 = new PathLocks(shared.lock);
    const log: string[] = [];
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const first = tab1.run("opfs://local", "n.md", async () => {
      log.push("1 in");
      await held;
      log.push("1 out");
      throw new Error("write failed");
    });
    const second = tab2.run("opfs://local", "n.md", async () => void log.push("2 in"));
    const other = tab2.run("opfs://local", "other.md", async () => void log.push("other"));
    await other;
    expect(log).toEqual(["1 in", "other"]);
    release();
    await expect(first).rejects.toThrow("write failed");
    await second;
    expect(log).toEqual(["1 in", "other", "1 out", "2 in"]);
  });
});

describe("the vault's lock across tabs", () => {
  const ROOT = "opfs://local";
  const VAULT = "pelnik.vault." + ROOT;
  const tick = () => new Promise<void>((r) => setTimeout(r, 1));
  const until = async (ok: () => boolean) => {
    for (let i = 0; i < 10_000 && !ok(); i++) await tick();
  };

  /** Applies `n` files through `locks`, `window` at a time, each taking a moment; says which ran when. */
  async function applies(locks: PathLocks, n: number, window: number, log: string[], inside: { n: number }) {
    let next = 0;
    const lane = async () => {
      while (next < n) {
        const i = next++;
        await locks.apply(ROOT, `f${i}.md`, async () => {
          inside.n++;
          log.push(`apply ${i}`);
          await tick();
          inside.n--;
        });
      }
    };
    await Promise.all(Array.from({ length: window }, lane));
  }

  test("a tab of an older build, which takes only a path's lock, makes applies take each path's lock again", async () => {
    const shared = sharedLocks();
    vi.stubGlobal("navigator", { locks: { query: shared.query } });
    const locks = new PathLocks(shared.lock, olderTabsByLocks());
    vi.unstubAllGlobals();
    // A save in another vault, open in another tab, is no sign of an older build.
    let otherDone!: () => void;
    const other = shared.lock("pelnik.file.opfs://other\u0000x.md", () => new Promise<void>((r) => (otherDone = r)));
    await applies(locks, 4, 2, [], { n: 0 });
    expect(shared.asked.filter((a) => a.startsWith(`pelnik.file.${ROOT}`))).toEqual([]);
    await until(() => shared.held(VAULT) === null);
    // The older tab saves f3.md, holding only that path's lock, while the download starts.
    let saved!: () => void;
    const log: string[] = [];
    const older = shared.lock(`pelnik.file.${ROOT}\u0000f3.md`, () => new Promise<void>((r) => (saved = () => (log.push("older save"), r()))));
    const download = applies(locks, 8, 8, log, { n: 0 });
    await until(() => shared.asked.filter((a) => a.startsWith("pelnik.file.")).length > 1);
    expect(log).not.toContain("apply 3");
    saved();
    await Promise.all([older, download]);
    otherDone();
    await other;
    expect(log.indexOf("older save")).toBeLessThan(log.indexOf("apply 3"));
    // From then on every apply takes its path's lock, also in later bursts.
    shared.asked.length = 0;
    await until(() => shared.held(VAULT) === null);
    await applies(locks, 4, 2, [], { n: 0 });
    expect(shared.asked.filter((a) => a.startsWith("pelnik.file."))).toHaveLength(4);
  });

  test("a download's applies take the vault in bursts, and no file lock of their own", async () => {
    const shared = sharedLocks();
    const locks = new PathLocks(shared.lock);
    const n = BURST_FILES * 3 + 5;
    await applies(locks, n, 8, [], { n: 0 });
    expect(shared.asked.every((a) => a === VAULT)).toBe(true);
    // Bursts end by their size or their time: never one request per file.
    expect(shared.asked.length).toBeGreaterThanOrEqual(4);
    expect(shared.asked.length).toBeLessThan(n / 4);
    // Let go once the applies stop.
    await until(() => shared.held(VAULT) === null);
    expect(shared.held(VAULT)).toBeNull();
  });

  test("another tab's save waits for the burst under way, runs between two bursts, and never beside an apply", async () => {
    const shared = sharedLocks();
    const tab1 = new PathLocks(shared.lock);
    const tab2 = new PathLocks(shared.lock);
    const log: string[] = [];
    const inside = { n: 0 };
    const download = applies(tab1, BURST_FILES * 4, 8, log, inside);
    await tick();
    let beside = -1;
    const save = tab2.run(ROOT, "f1.md", async () => {
      beside = inside.n;
      log.push("save");
      return "saved";
    });
    expect(await save).toBe("saved");
    await download;
    expect(beside).toBe(0);
    const at = log.indexOf("save");
    // Not held up until the whole download is done: at most about a burst.
    expect(at).toBeGreaterThan(0);
    expect(at).toBeLessThan(BURST_FILES * 2 + 8);
    await until(() => shared.held(VAULT) === null);
    expect(shared.held(VAULT)).toBeNull();
  });

  test("within a tab a save joins the burst, a run nested in an apply does not wait for it, and a failing holder lets go", async () => {
    const shared = sharedLocks();
    const locks = new PathLocks(shared.lock);
    const log: string[] = [];
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const apply = locks.apply(ROOT, "a.md", async () => {
      log.push("apply a in");
      // A write of another path made while applying (a conflict copy, the trash).
      await locks.run(ROOT, "a.conflict.md", async () => void log.push("nested"));
      await gate;
      log.push("apply a out");
    });
    // The same path waits for the apply in this tab's queue; another path goes ahead inside the burst.
    const sameSave = locks.run(ROOT, "a.md", async () => void log.push("save a"));
    const otherSave = locks.run(ROOT, "b.md", async () => void log.push("save b"));
    await otherSave;
    await until(() => log.includes("nested"));
    expect([...log].sort()).toEqual(["apply a in", "nested", "save b"]);
    release();
    await apply;
    await sameSave;
    expect(log.slice(3)).toEqual(["apply a out", "save a"]);
    await expect(locks.apply(ROOT, "c.md", async () => Promise.reject(new Error("write failed")))).rejects.toThrow("write failed");
    await expect(locks.apply(ROOT, "c.md", async () => "again")).resolves.toBe("again");
    // Held exclusive by this tab, the others wait: the saves asked for no file lock.
    expect(shared.asked.filter((a) => a.startsWith("pelnik.file."))).toEqual([]);
    await until(() => shared.held(VAULT) === null);
    expect(shared.held(VAULT)).toBeNull();
  });

  test("what waits for a burst's end runs as it ends, before another tab enters; outside a burst nothing waits", async () => {
    const shared = sharedLocks();
    const tab1 = new PathLocks(shared.lock);
    const tab2 = new PathLocks(shared.lock);
    const log: string[] = [];
    expect(atBurstEnd(ROOT, () => log.push("never"))).toBe(false);
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const apply = tab1.apply(ROOT, "a.md", async () => {
      expect(atBurstEnd(ROOT, () => log.push("told"))).toBe(true);
      expect(atBurstEnd("opfs://other", () => log.push("other vault"))).toBe(false);
      await gate;
      log.push("applied");
    });
    await until(() => shared.held(VAULT) === "exclusive");
    const save = tab2.run(ROOT, "b.md", async () => void log.push("saved"));
    release();
    await apply;
    await save;
    expect(log).toEqual(["applied", "told", "saved"]);
  });

  test("a refused lock fails its waiters and the next request asks again", async () => {
    let refuse = true;
    const inner = sharedLocks();
    const lock: SharedLockFn = (name, fn, mode) => (refuse ? Promise.reject(new DOMException("aborted", "AbortError")) : inner.lock(name, fn, mode));
    const locks = new PathLocks(lock);
    const both = [locks.apply(ROOT, "a.md", async () => 1), locks.run(ROOT, "b.md", async () => 2)];
    for (const p of both) await expect(p).rejects.toThrow("aborted");
    refuse = false;
    await expect(locks.apply(ROOT, "a.md", async () => 3)).resolves.toBe(3);
  });
});

describe("the move log", () => {
  test("says where a path went; a move onto a path ends what an older move away from it said", async () => {
    const log = new MemoryMoveLog();
    await log.record("opfs://local", "a.md", "b.md");
    expect(await log.movedTo("opfs://local", "a.md")).toBe("b.md");
    expect(await log.movedTo("opfs://other", "a.md")).toBeNull();
    await log.record("opfs://local", "b.md", "a.md");
    expect(await log.movedTo("opfs://local", "a.md")).toBeNull();
    expect(await log.movedTo("opfs://local", "b.md")).toBe("a.md");
  });

  test("a tab's rename of a note is logged before it resolves; a move into the trash or the app's folder is not", async () => {
    const io = new TabPostingIO(new MemoryVaultIO());
    await io.write("opfs://local", "x/old.md", "t");
    await io.write("opfs://local", "gone.md", "t");
    await io.rename("opfs://local", "x/old.md", "x/new.md");
    await io.rename("opfs://local", "gone.md", ".trash/gone.md");
    expect(await moveLog().movedTo("opfs://local", "x/old.md")).toBe("x/new.md");
    expect(await moveLog().movedTo("opfs://local", "gone.md")).toBeNull();
  });
});

describe("a save of a note that is not where it was", () => {
  const root = "opfs://local";

  test("moved by another tab: nothing is written, and the save is told where the note is", async () => {
    const io = new MemoryVaultIO();
    io.seed(root, "new.md", "# new\n\nbody");
    const moved = await new SyncEngine().writeNote(io, root, "old.md", "# old\n\nbody typed", {
      base: "# old\n\nbody",
      movedTo: async (p) => (p === "old.md" ? "new.md" : null),
    });
    expect(moved).toEqual({ text: "# old\n\nbody typed", merged: false, conflict: null, moved: "new.md" });
    expect(io.storedPaths(root)).toEqual(["new.md"]);
    // At the new place the typing merges with the other tab's retitling.
    const saved = await new SyncEngine().writeNote(io, root, "new.md", "# old\n\nbody typed", { base: "# old\n\nbody" });
    expect(saved.text).toBe("# new\n\nbody typed");
  });

  test("removed, with no move known: the typing brings the note back", async () => {
    const io = new MemoryVaultIO();
    const saved = await new SyncEngine().writeNote(io, root, "old.md", "typed", { base: "before", movedTo: async () => null });
    expect(saved).toEqual({ text: "typed", merged: false, conflict: null });
    expect(await io.read(root, "old.md")).toBe("typed");
  });

  test("there but unreadable: the save fails and writes nothing", async () => {
    const io = new MemoryVaultIO();
    io.seed(root, "n.md", "disk");
    io.failHook = (op, _r, p) => {
      if (op === "read" && p === "n.md") throw new Error("unreadable");
    };
    await expect(new SyncEngine().writeNote(io, root, "n.md", "typed", { movedTo: async () => null })).rejects.toThrow("unreadable");
    io.failHook = null;
    expect(await io.read(root, "n.md")).toBe("disk");
  });
});
