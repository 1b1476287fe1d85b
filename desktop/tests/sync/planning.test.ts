// Trash names, the trash actions, and the move and folder-rename planners.
import { describe, expect, test, vi } from "vitest";
import { MemoryVaultIO } from "../../src/sync/memory-io";
import {
  checkFolderRename,
  nextVariant,
  planMove,
  remapPath,
  remapUnder,
  restorePath,
  trashPath,
  TrashBin,
  undoOps,
  uniqueName,
  type ConfirmOptions,
} from "../../src/sync/trash";

const at = new Date(Date.UTC(2024, 2, 2, 10, 11, 12, 345));

test.each([
  ["a/b.md", ".trash/2024-03-02T10-11-12-a__b.md", "a/b.md"],
  ["top.png", ".trash/2024-03-02T10-11-12-top.png", "top.png"],
])("trash entry of %s", (path, entry, back) => {
  expect(trashPath(path, at)).toBe(entry);
  expect(restorePath(entry)).toBe(back);
});

test.each([
  [".trash/2024-03-02T10-11-12-a__b.md", ".trash/2024-03-02T10-11-12-a__b-1.md"],
  [".trash/2024-03-02T10-11-12-a__b-1.md", ".trash/2024-03-02T10-11-12-a__b-2.md"],
  [".trash/2024-03-02T10-11-12-noext", ".trash/2024-03-02T10-11-12-noext-1"],
  [".trash/.hidden", ".trash/.hidden-1"],
])("nextVariant(%s)", (entry, next) => {
  expect(nextVariant(entry)).toBe(next);
});

test("a restored variant keeps its number", () => {
  expect(restorePath(nextVariant(trashPath("a/b.md", at)))).toBe("a/b-1.md");
});

test.each([
  ["x.md", "dir", ["dir/x.md", "dir/x-2.md"], "x-3.md"],
  ["x.md", "", ["other.md"], "x.md"],
  ["archive.tar.gz", "", ["archive.tar.gz"], "archive.tar-2.gz"],
  ["noext", "", ["noext"], "noext-2"],
])("uniqueName(%s in %s)", (name, folder, taken, out) => {
  expect(uniqueName(name, folder, (p) => taken.includes(p))).toBe(out);
});

test("uniqueName falls back to the time when 2…999 are taken", () => {
  expect(uniqueName("a.md", "", () => true, () => 42)).toBe("a-42.md");
});

describe("planMove", () => {
  const all = ["x.md", "dir/x.md", "dir/x-2.md", "f/a.md", "f/sub/b.md", "page.html", "page.html.data.json", "g/keep"];
  test.each<[string, string, boolean, ReturnType<typeof planMove>]>([
    ["x.md", "dir", false, [{ from: "x.md", to: "dir/x-3.md" }]],
    ["dir/x.md", "dir", false, null],
    ["f", "f/sub", true, null],
    ["f", "f", true, null],
    ["", "dir", false, null],
    ["page.html", "dir", false, [
      { from: "page.html", to: "dir/page.html" },
      { from: "page.html.data.json", to: "dir/page.html.data.json" },
    ]],
    ["f", "g", true, [
      { from: "f/a.md", to: "g/f/a.md" },
      { from: "f/sub/b.md", to: "g/f/sub/b.md" },
    ]],
    ["empty", "g", true, null],
  ])("%s → %s", (src, target, isFolder, ops) => {
    expect(planMove(src, target, all, isFolder)).toEqual(ops);
  });

  test("a folder whose name is taken in the target gets a number", () => {
    expect(planMove("f", "h", ["f/a.md", "h/f/z.md"], true)).toEqual([{ from: "f/a.md", to: "h/f-2/a.md" }]);
  });
});

test("remapPath, undoOps and remapUnder", () => {
  const ops = [
    { from: "a.md", to: "b/a.md" },
    { from: "c.md", to: "b/c.md" },
  ];
  expect(remapPath("c.md", ops)).toBe("b/c.md");
  expect(remapPath("z.md", ops)).toBe("z.md");
  expect(undoOps(ops)).toEqual([
    { from: "b/c.md", to: "c.md" },
    { from: "b/a.md", to: "a.md" },
  ]);
  expect(remapUnder(["a", "a/b", "ab", "c"], "a", "z")).toEqual(["z", "z/b", "ab", "c"]);
});

test.each<[string, string, ReturnType<typeof checkFolderRename>]>([
  ["a/b", " a/b ", { ok: true, dir: "a/ab", ops: [{ from: "a/b/n.md", to: "a/ab/n.md" }] }],
  ["a/b", "b", { ok: false, reason: "same" }],
  ["a/b", "  ", { ok: false, reason: "invalid" }],
  ["a/b", "..", { ok: false, reason: "invalid" }],
  ["", "x", { ok: false, reason: "invalid" }],
  ["a/b", "c", { ok: false, reason: "taken" }],
  ["a/b", "d\\e", { ok: true, dir: "a/de", ops: [{ from: "a/b/n.md", to: "a/de/n.md" }] }],
])("checkFolderRename(%s, %s)", (folder, name, out) => {
  expect(checkFolderRename(folder, name, ["a/b/n.md", "a/c/m.md"])).toEqual(out);
});

describe("TrashBin", () => {
  function bin(confirmAnswer = true) {
    const io = new MemoryVaultIO();
    const toasts: [string, string | undefined][] = [];
    const confirms: ConfirmOptions[] = [];
    const sync = vi.fn();
    const refreshFiles = vi.fn();
    const b = new TrashBin({
      io,
      root: "r",
      refreshFiles,
      sync,
      toast: (m, k) => toasts.push([m, k]),
      confirm: async (o) => {
        confirms.push(o);
        return confirmAnswer;
      },
      errText: (e) => (e instanceof Error ? e.message : String(e)),
    });
    return { io, b, toasts, confirms, sync, refreshFiles };
  }

  test("restore writes the entry back, removes it and syncs", async () => {
    const { io, b, toasts, sync } = bin();
    io.seed("r", ".trash/2024-03-02T10-11-12-a__b.md", "hello");
    io.seed("r", "keep.md", "k");
    await b.reload();
    expect(b.list).toEqual([".trash/2024-03-02T10-11-12-a__b.md"]);
    expect(b.open).toBe(true);
    await b.restore(b.list[0]);
    expect(await io.read("r", "a/b.md")).toBe("hello");
    expect(io.storedPaths("r")).toEqual(["a/b.md", "keep.md"]);
    expect(b.list).toEqual([]);
    expect(sync).toHaveBeenCalledTimes(1);
    expect(toasts).toEqual([["已恢复：a/b.md", "ok"]]);
  });

  test.each([
    [".trash/2024-03-02T10-11-12-a__b.md", "恢复失败：a/b.md 已存在同名笔记"],
    [".trash/2024-03-02T10-11-12-..__..__etc__passwd", "恢复失败：不是有效的笔记路径：../../etc/passwd"],
    [".trash/2024-03-02T10-11-12-.trash__x.md", "恢复失败：不是有效的笔记路径：.trash/x.md"],
  ])("restore of %s is refused", async (entry, msg) => {
    const { io, b, toasts, sync } = bin();
    io.seed("r", "a/b.md", "existing");
    io.seed("r", entry, "x");
    await b.reload();
    await b.restore(entry);
    expect(toasts).toEqual([[msg, "error"]]);
    expect(io.storedPaths("r")).toEqual(["a/b.md", entry].sort());
    expect(await io.read("r", "a/b.md")).toBe("existing");
    expect(sync).not.toHaveBeenCalled();
  });

  // A folder on disk: another program may create the note's name between the
  // check and the restore. The restore moves the entry in one step that never
  // replaces a file; the other program's note stays as it wrote it.
  test.each([
    ["created as the restore began", false],
    ["there before", true],
  ])("restore onto a name another program %s keeps that file", async (_when, before) => {
    const { io, b, toasts } = bin();
    const entry = ".trash/2024-03-02T10-11-12-a__b.md";
    io.seed("r", entry, "from the trash");
    if (before) io.seed("r", "a/b.md", "written by a shell");
    // The shell's file appears once the restore has begun: right after its
    // first look at the name, or as its move starts.
    let raced = before;
    const race = () => {
      if (!raced) io.seed("r", "a/b.md", "written by a shell");
      raced = true;
    };
    const exists = io.exists.bind(io);
    io.exists = async (r: string, p: string) => {
      const there = await exists(r, p);
      if (p === "a/b.md") race();
      return there;
    };
    Object.assign(io, {
      rename: async (r: string, from: string, to: string) => {
        race();
        if (await exists(r, to)) throw new Error("rename failed: File exists (os error 17)");
        await io.writeBinary(r, to, await io.readBinary(r, from));
        await io.remove(r, from);
      },
    });
    await b.reload();
    await b.restore(entry);
    expect(toasts).toEqual([["恢复失败：a/b.md 已存在同名笔记", "error"]]);
    expect(await io.read("r", "a/b.md")).toBe("written by a shell");
    expect(await io.read("r", entry)).toBe("from the trash");
  });

  test("restore through a one-step move when the back-end has one", async () => {
    const { io, b, toasts } = bin();
    const entry = ".trash/2024-03-02T10-11-12-a__b.md";
    io.seed("r", entry, "hello");
    const moves: string[][] = [];
    Object.assign(io, {
      rename: async (r: string, from: string, to: string) => {
        moves.push([from, to]);
        await io.writeBinary(r, to, await io.readBinary(r, from));
        await io.remove(r, from);
      },
    });
    await b.reload();
    await b.restore(entry);
    expect(moves).toEqual([[entry, "a/b.md"]]);
    expect(await io.read("r", "a/b.md")).toBe("hello");
    expect(toasts).toEqual([["已恢复：a/b.md", "ok"]]);
  });

  test("purge asks first; purgeAll keeps what it could not remove", async () => {
    const { io, b, toasts, confirms } = bin();
    for (const n of ["1", "2", "3"]) io.seed("r", `.trash/2024-03-02T10-11-12-${n}.md`, n);
    await b.reload();
    await b.purge(b.list[0]);
    expect(confirms[0]).toEqual({ title: "彻底删除", description: ".trash/2024-03-02T10-11-12-1.md 将被永久删除，不可恢复。", confirmText: "永久删除", danger: true });
    expect(b.list).toHaveLength(2);
    io.failHook = (op, _r, p) => {
      if (op === "remove" && p?.endsWith("3.md")) throw new Error("busy");
    };
    await b.purgeAll();
    expect(confirms[1].description).toBe("2 个文件将被永久删除，不可恢复。");
    expect(b.list).toEqual([".trash/2024-03-02T10-11-12-3.md"]);
    expect(toasts.at(-1)).toEqual(["还有 1 个没删掉", "error"]);
  });

  test("nothing is removed when the user declines", async () => {
    const { io, b } = bin(false);
    io.seed("r", ".trash/2024-03-02T10-11-12-1.md", "1");
    await b.reload();
    await b.purge(b.list[0]);
    await b.purgeAll();
    expect(io.storedPaths("r")).toEqual([".trash/2024-03-02T10-11-12-1.md"]);
  });
});
