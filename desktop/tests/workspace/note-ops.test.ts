// The note and folder operations against an in-memory vault: renames, moves
// with undo, deletion to the trash, and the path rules for wiki targets and
// opening with the system.
import { beforeEach, expect, test, vi } from "vitest";
import { MemoryVaultIO } from "../../src/sync/memory-io";
import * as N from "../../src/workspace/noteOps";

const ROOT = "opfs://t";
let io: MemoryVaultIO;
let toasts: string[];
let opened: string[];
let ctx: N.OpsContext;
let pins: Set<string>;

async function seed(files: Record<string, string>) {
  for (const [p, t] of Object.entries(files)) await io.write(ROOT, p, t);
}
const all = () => io.list(ROOT);

beforeEach(() => {
  io = new MemoryVaultIO();
  toasts = [];
  opened = [];
  pins = new Set();
  let paths: string[] = [];
  ctx = {
    io,
    root: ROOT,
    allPaths: () => paths,
    notes: () => paths.filter((p) => p.endsWith(".md")),
    refresh: async () => {
      paths = (await io.list(ROOT)).filter((p) => !p.startsWith(".trash/"));
    },
    sync: vi.fn(),
    toast: (m) => void toasts.push(m),
    prompt: vi.fn(async () => null),
    confirm: vi.fn(async () => true),
    openNote: async (p) => void opened.push(p),
    remapOpen: vi.fn(),
    forgetPaths: vi.fn(),
    flushSave: vi.fn(async () => undefined),
    titleSync: () => true,
    pins: { get: () => pins, set: (s) => (pins = s) },
    collapsed: { get: () => new Set(), set: vi.fn() },
    recent: { get: () => [], set: vi.fn() },
    undoStack: [],
  };
});

test.each([
  ["x/y", "a/xy.md"],
  ["c.markdown", "a/c.md"],
  [".hidden", "a/hidden.md"],
  ["  ..dots.md ", "a/dots.md"],
])("renaming a/b.md to %j gives %s", async (name, target) => {
  await seed({ "a/b.md": "# b\ntext" });
  await ctx.refresh();
  await N.renameNote(ctx, "a/b.md", name);
  expect((await all()).sort()).toEqual([target]);
  // the first heading follows the new name
  expect(await io.read(ROOT, target)).toBe(`# ${target.slice(2, -3)}\ntext`);
});

test("renaming to its own name does nothing; onto an existing note takes the next free number", async () => {
  await seed({ "a/b.md": "b", "a/c.md": "c" });
  await ctx.refresh();
  await N.renameNote(ctx, "a/b.md", "b");
  await N.renameNote(ctx, "a/b.md", "...");
  expect((await all()).sort()).toEqual(["a/b.md", "a/c.md"]);
  await N.renameNote(ctx, "a/b.md", "c");
  expect((await all()).sort()).toEqual(["a/c-2.md", "a/c.md"]);
  expect(await io.read(ROOT, "a/c.md")).toBe("c");
});

test.each([
  // [typed name, file used, what the toast adds]
  ["../../etc/passwd", "a/etcpasswd.md", "「../../etc/passwd」改成了「etcpasswd」"],
  ["c", "a/c-2.md", "同名笔记已存在，加了序号"],
  ["plain", "a/plain.md", null],
])("a rename to %j says which name was used and why", async (name, target, why) => {
  await seed({ "a/b.md": "b", "a/c.md": "c" });
  await ctx.refresh();
  await N.renameNote(ctx, "a/b.md", name);
  expect(await all()).toContain(target);
  const toast = toasts.find((t) => t.startsWith("已重命名：b → "))!;
  expect(toast).toContain("→ " + target.slice(2, -3));
  if (why) expect(toast).toContain(why);
  else expect(toast).toBe("已重命名：b → plain");
});

test("a name over 255 bytes in UTF-8 is refused before anything is written", async () => {
  await seed({ "a/b.md": "b" });
  await ctx.refresh();
  const write = vi.spyOn(io, "write");
  for (const name of ["x".repeat(300), "字".repeat(85) /* 255 bytes + ".md" */]) {
    toasts.length = 0;
    await N.renameNote(ctx, "a/b.md", name);
    expect(toasts[0]).toMatch(/^重命名失败：名字太长：文件名最多 255 字节（UTF-8），这个有 \d+ 字节$/);
  }
  expect(write).not.toHaveBeenCalled();
  expect(await all()).toEqual(["a/b.md"]);
  // The prompt refuses it too, and keeps a name that fits.
  expect(N.nameTooLong("字".repeat(84) + ".md")).toBeNull();
  let validate: ((t: string) => string | null) | undefined;
  ctx.prompt = vi.fn(async (o) => {
    validate = o.validate;
    return null;
  });
  await N.renameNotePrompt(ctx, "a/b.md");
  expect(validate!("x".repeat(300))).toMatch(/^名字太长/);
  expect(validate!("短名字")).toBeNull();
});

test("moves are undone newest first, and an empty stack does nothing", async () => {
  await seed({ "x.md": "x", "y.md": "y", "f/keep.md": "k" });
  await ctx.refresh();
  await N.moveEntry(ctx, "x.md", "f", false);
  await N.moveEntry(ctx, "y.md", "f", false);
  expect(toasts).toContain("已移动到「f」，Ctrl+Z 可撤销");
  await N.undoMove(ctx);
  expect((await all()).sort()).toEqual(["f/keep.md", "f/x.md", "y.md"]);
  await N.undoMove(ctx);
  expect((await all()).sort()).toEqual(["f/keep.md", "x.md", "y.md"]);
  await N.undoMove(ctx);
  expect(toasts.filter((t) => t.startsWith("已撤销移动"))).toHaveLength(2);
});

test("a pinned folder keeps its pin when a file leaves it and follows a folder move", async () => {
  await seed({ "p/a.md": "a", "p/b.md": "b", "q/.keep": "" });
  await ctx.refresh();
  pins = new Set(["p"]);
  await N.moveEntry(ctx, "p/a.md", "q", false);
  expect(pins).toEqual(new Set(["p"]));
  await N.moveEntry(ctx, "p", "q", true);
  expect(pins).toEqual(new Set(["q/p"]));
});

test("deleting puts the note into the trash, twice in a row with a variant name", async () => {
  await seed({ "a/b.md": "one" });
  await ctx.refresh();
  await N.deleteNote(ctx, "a/b.md");
  await seed({ "a/b.md": "two" });
  await N.deleteNote(ctx, "a/b.md");
  const trash = (await all()).filter((p) => p.startsWith(".trash/")).sort();
  expect(trash).toHaveLength(2);
  expect(trash.every((p) => /^\.trash\/\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d-a__b(-1)?\.md$/.test(p))).toBe(true);
  expect(await all()).not.toContain("a/b.md");
});

test("a refused confirmation deletes nothing", async () => {
  await seed({ "n.md": "n" });
  ctx.confirm = async () => false;
  await N.deleteNote(ctx, "n.md");
  expect(await all()).toEqual(["n.md"]);
});

test("wiki targets: by title, by path, created only as a new note inside the vault", async () => {
  await seed({ "folder/note.md": "keep me", "t/Hello.md": "h" });
  await ctx.refresh();
  await N.openWikiTarget(ctx, "Hello");
  await N.openWikiTarget(ctx, "folder/note");
  expect(opened).toEqual(["t/Hello.md", "folder/note.md"]);
  expect(await io.read(ROOT, "folder/note.md")).toBe("keep me");
  for (const bad of ["../x", "/abs", "a//b", "a\\b", ".trash/x", "a/./b", "line\nbreak", ""]) {
    await N.openWikiTarget(ctx, bad);
  }
  expect((await all()).sort()).toEqual(["folder/note.md", "t/Hello.md"]);
  expect(toasts.filter((t) => t.startsWith("无法创建"))).toHaveLength(8);
  await N.openWikiTarget(ctx, "a/b");
  expect(await io.read(ROOT, "a/b.md")).toBe("# a/b\n\n");
  expect(opened.at(-1)).toBe("a/b.md");
});

test("opening a path with the system checks the path and the vault kind", async () => {
  const sys = vi.fn(async () => "revealed");
  ctx.openWithSystem = sys;
  await N.openPath(ctx, "../etc/passwd");
  expect(toasts.at(-1)).toMatch(/^无法打开/);
  await N.openPath(ctx, "doc.bin");
  expect(toasts.at(-1)).toBe("库里没有这个笔记：doc.bin");
  ctx.root = "/home/me/vault/";
  await N.openPath(ctx, "sub/doc.bin");
  expect(sys).toHaveBeenCalledWith("/home/me/vault/sub/doc.bin");
  expect(toasts.at(-1)).toBe("系统里没有能打开「doc.bin」的程序，已在文件夹中定位");
  expect(sys).toHaveBeenCalledTimes(1);
});

test("renaming a folder moves its files and refuses a taken name", async () => {
  await seed({ "a/x.md": "x", "a/s/y.md": "y", "b/z.md": "z" });
  await ctx.refresh();
  ctx.prompt = async () => " c/d ";
  await N.renameFolder(ctx, "a");
  expect((await all()).sort()).toEqual(["b/z.md", "cd/s/y.md", "cd/x.md"]);
  ctx.prompt = async () => "b";
  await N.renameFolder(ctx, "cd");
  expect(toasts.at(-1)).toBe("重命名失败：同名文件夹已存在");
});
