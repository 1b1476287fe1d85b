import { describe, expect, test } from "vitest";
import { chooserRelativePath, importNotes, importReport, obsidianImport, walkFolder, type DirEntry } from "../../src/attachments/importer";
import { MemoryVaultIO } from "../../src/sync/memory-io";
import { registry, type HostContext } from "../../src/host/registry";
import "../../src/attachments/register";

const ROOT = "opfs://v";

// A source folder as a tree: strings are files, objects folders, "@link" a linked folder.
type Tree = { [name: string]: string | Tree };
const SOURCE: Tree = {
  ".obsidian": { "app.json": "{}", "x.md": "hidden" },
  ".trash": { "x.md": "trashed" },
  notes: { "a.md": "A", "B.MARKDOWN": "B", "图.png": "png", ".dot.md": "dot", deep: { "c.md": "C [[a]]" } },
  "board.canvas": "{}",
  "root.md": "R",
  linked: "@link",
};

function fsOf(tree: Tree) {
  const at = (rel: string): Tree | string => rel.split("/").filter(Boolean).reduce<Tree | string>((t, k) => (t as Tree)[k], tree);
  const list = async (rel: string): Promise<DirEntry[]> =>
    Object.entries(at(rel) as Tree).map(([name, v]) => ({
      name,
      isDirectory: typeof v !== "string" || v === "@link",
      isFile: typeof v === "string" && v !== "@link",
      isSymlink: v === "@link",
    }));
  const read = async (rel: string) => {
    const v = at(rel);
    if (v === "bad") throw new Error("unreadable");
    return v as string;
  };
  return { list, read };
}

describe("listing a source folder", () => {
  test("hidden folders and linked folders skipped, Markdown of any case taken, dotted files kept", async () => {
    const { list, read } = fsOf(SOURCE);
    const notes = await walkFolder(list, read);
    expect(notes.map((n) => n.path)).toEqual(["notes/.dot.md", "notes/B.MARKDOWN", "notes/a.md", "notes/deep/c.md", "root.md"]);
    expect(await notes[3].read()).toBe("C [[a]]");
  });

  test.each([
    ["Vault/notes/a.md", "a.md", "notes/a.md"],
    ["Vault/a.md", "a.md", "a.md"],
    ["", "a.md", "a.md"],
  ])("chooser path %s → %s", (rel, name, want) => {
    expect(chooserRelativePath(rel, name)).toBe(want);
  });
});

describe("importing", () => {
  test("identical notes are skipped, different ones kept beside, failures counted and the rest goes on", async () => {
    const io = new MemoryVaultIO();
    io.seed(ROOT, "same.md", "S");
    io.seed(ROOT, "diff.md", "mine");
    const src = [
      { path: "same.md", read: async () => "S" },
      { path: "diff.md", read: async () => "theirs" },
      { path: "bad.md", read: async () => Promise.reject(new Error("no")) },
      { path: "../escape.md", read: async () => "x" },
      { path: "new/n.md", read: async () => "N" },
    ];
    const seen: string[] = [];
    const r = await importNotes(io, ROOT, src, (p) => seen.push(`${p.done}/${p.total}`));
    expect(r).toEqual({ imported: 2, skipped: 1, renamed: 1, failed: ["bad.md", "../escape.md"] });
    expect(await io.read(ROOT, "diff.md")).toBe("mine");
    expect(await io.read(ROOT, "diff-1.md")).toBe("theirs");
    expect(await io.read(ROOT, "new/n.md")).toBe("N");
    expect(seen).toEqual(["0/5", "1/5", "2/5", "3/5", "4/5", "5/5"]);
  });

  test.each([
    [{ imported: 3, skipped: 0, renamed: 0, failed: [] }, false, "已从 Obsidian 导入 3 个笔记", "ok"],
    [{ imported: 3, skipped: 0, renamed: 0, failed: [] }, true, "已从 Obsidian 导入 3 个笔记，正在同步到服务器…", "ok"],
    [{ imported: 3, skipped: 1, renamed: 2, failed: [] }, true, "已从 Obsidian 导入 3 个笔记，相同的跳过 1 个，同名另存 2 个，正在同步到服务器…", "ok"],
    [{ imported: 8, skipped: 0, renamed: 0, failed: ["x/a.md", "b.md"] }, true, "导入完成：成功 8 个，失败 2 个（首个失败：x/a.md）", "error"],
  ] as const)("report %#", (r, signedIn, msg, kind) => {
    expect(importReport({ ...r, failed: [...r.failed] }, signedIn)).toEqual({ msg, kind });
  });

  test("a run: dismissed chooser writes nothing; a run refreshes then syncs push-only; one at a time", async () => {
    const io = new MemoryVaultIO();
    const toasts: string[] = [];
    const order: string[] = [];
    const base = { io, root: ROOT, refreshFiles: async () => void order.push("refresh"), toast: (m: string) => void toasts.push(m) };
    expect(await obsidianImport.run({ ...base, choose: async () => null })).toBeNull();
    expect(io.storedPaths(ROOT)).toEqual([]);
    expect(obsidianImport.importing).toBe(false);

    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const first = obsidianImport.run({
      ...base,
      afterImport: async () => void order.push("push"),
      choose: async () => {
        await gate;
        return [{ path: "a.md", read: async () => "A" }];
      },
    });
    expect(obsidianImport.importing).toBe(true);
    expect(await obsidianImport.run({ ...base, choose: async () => [] })).toBeNull();
    release();
    expect((await first)?.imported).toBe(1);
    expect(order).toEqual(["refresh", "push"]);
    expect(toasts).toEqual(["已从 Obsidian 导入 1 个笔记，正在同步到服务器…"]);
    expect(obsidianImport.progress).toBeNull();

    await obsidianImport.run({ ...base, choose: async () => Promise.reject(new Error("dialog broke")) });
    expect(toasts.at(-1)).toBe("导入失败：dialog broke");
  });

  test("the status hears of the import for the whole run, up to the start of its upload, and of its end whatever the outcome", async () => {
    const io = new MemoryVaultIO();
    const state = registry.syncStates.find((s) => s.id === "import-obsidian")!;
    const tasks = () => {
      const o = state.get({} as HostContext);
      return o ? [`${o.label} ${o.title} ${o.busy}`] : [];
    };
    let told = 0;
    const off = state.subscribe(() => told++);
    const seen: Record<string, string[]> = {};
    const base = { io, root: ROOT, toast: () => undefined };
    expect(tasks()).toEqual([]);
    await obsidianImport.run({
      ...base,
      refreshFiles: async () => void (seen.refresh = tasks()),
      afterImport: async () => void (seen.upload = tasks()),
      choose: async () => {
        seen.choose = tasks();
        return ["a", "b", "c"].map((n) => ({ path: `${n}.md`, read: async () => ((seen.copy = tasks()), n) }));
      },
    });
    const on = ["导入中 正在导入 Obsidian 笔记 true"];
    expect(seen).toEqual({ choose: on, copy: on, refresh: on, upload: on });
    expect(tasks()).toEqual([]);
    // Told of the start and the end, not of each note.
    expect(told).toBe(2);
    off();
    for (const choose of [async () => null, async () => Promise.reject(new Error("x"))]) {
      await obsidianImport.run({ ...base, refreshFiles: async () => undefined, choose });
      expect(tasks()).toEqual([]);
    }
  });
});
