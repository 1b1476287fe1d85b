// Saves, renames and applies of one file made by two tabs of a profile: the
// path's lock is held across tabs for private-storage vaults, a move is
// logged before the lock goes, and a save that finds its note moved writes
// nothing there and says where it went.
import { describe, expect, test } from "vitest";
import { PathLocks, type SharedLockFn } from "../../src/sync/locks";
import { MemoryMoveLog, moveLog } from "../../src/sync/move-log";
import { MemoryVaultIO } from "../../src/sync/memory-io";
import { SyncEngine } from "../../src/sync/sync-engine";
import { TabPostingIO } from "../../src/sync/tab-io";

/** A stand-in for the Web Locks every tab shares: one queue per name, with a record of who asked. */
function sharedLocks() {
  const asked: string[] = [];
  const tails = new Map<string, Promise<unknown>>();
  const lock: SharedLockFn = (name, fn) => {
    asked.push(name);
    const run = (tails.get(name) ?? Promise.resolve()).then(fn, fn);
    tails.set(
      name,
      run.catch(() => undefined),
    );
    return run;
  };
  return { asked, lock };
}

describe("the lock of a path", () => {
  test.each([
    ["a private-storage vault", "opfs://local", ["pelnik.file.opfs://local\u0000a.md", "pelnik.file.opfs://local\u0000a.md"]],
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
