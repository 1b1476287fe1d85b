import { afterEach, describe, expect, test } from "vitest";
import { allowVaultFolder, backendKind, chooseVaultIO, copyVaultFiles, PermittedFolderIO } from "../../src/sync/backend";
import { base64ToBytes, bytesToBase64 } from "../../src/sync/base64";
import { DesktopVaultIO, desktopSeparator, joinPath, parentDir } from "../../src/sync/desktop-io";
import { FileList, SORT_KEY } from "../../src/sync/file-list";
import { MemoryVaultIO } from "../../src/sync/memory-io";
import { OpfsVaultIO } from "../../src/sync/opfs";
import {
  clearPendingPick,
  loadPendingPick,
  PENDING_PICK_KEY,
  pickSafFolder,
  SafVaultIO,
  savePendingPick,
  takePendingPick,
} from "../../src/sync/saf-io";
import type { LarkoShell } from "../../src/sync/shell";
import { isHiddenPath } from "../../src/sync/vault-io";
import { MemoryStorage } from "./support";

type Handler = (args: Record<string, unknown>) => unknown;

/** A bridge that answers from handlers per "plugin:cmd" and records every call. */
function fakeShell(handlers: Record<string, Handler>, os = "linux") {
  const calls: { plugin?: string; cmd: string; args: Record<string, unknown> }[] = [];
  const shell: LarkoShell = {
    os,
    async invoke<T>(cmd: string, args: Record<string, unknown> = {}, plugin?: string): Promise<T> {
      calls.push({ plugin, cmd, args });
      const h = handlers[`${plugin ?? ""}:${cmd}`];
      if (!h) throw `Command ${cmd} not found`;
      // Values cross the bridge as JSON.
      return JSON.parse(JSON.stringify((await h(args)) ?? null)) as T;
    },
    async listen() {
      return () => undefined;
    },
  };
  return { shell, calls };
}

/** The shell's file-system service over an in-memory tree of absolute paths, with a permitted scope. */
function fakeFs(scope: string[]) {
  const files = new Map<string, Uint8Array>();
  const dirs = new Set<string>();
  const inScope = (p: unknown) => {
    if (typeof p !== "string" || !scope.some((s) => p === s || p.startsWith(s + "/"))) throw `forbidden path: ${String(p)}`;
    return p;
  };
  const addDirs = (p: string) => {
    for (let d = parentDir(p); d && d !== "/"; d = parentDir(d)) dirs.add(d);
  };
  const put = (p: string, b: Uint8Array) => {
    if (!dirs.has(parentDir(p))) throw `write_file failed: No such file or directory (os error 2)`;
    files.set(p, b);
  };
  const handlers: Record<string, Handler> = {
    "fs:read_dir": ({ path }) => {
      const dir = inScope(path);
      const names = new Map<string, boolean>();
      for (const f of files.keys()) if (parentDir(f) === dir) names.set(f.slice(dir.length + 1), false);
      for (const d of dirs) if (parentDir(d) === dir) names.set(d.slice(dir.length + 1), true);
      return [...names].map(([name, isDir]) => ({ name, isDirectory: isDir, isFile: !isDir, isSymlink: false }));
    },
    "fs:stat": ({ path }) => {
      const p = inScope(path);
      const f = files.get(p);
      if (!f) throw "stat failed: No such file or directory (os error 2)";
      return { isFile: true, isDirectory: false, isSymlink: false, size: f.length, mtime: p.endsWith("nomtime.md") ? null : 1234 };
    },
    "fs:read_text_file": ({ path }) => new TextDecoder().decode(files.get(inScope(path)) ?? (() => { throw "read failed"; })()),
    "fs:read_file": ({ path }) => bytesToBase64(files.get(inScope(path)) ?? (() => { throw "read failed"; })()),
    "fs:write_text_file": ({ path, contents }) => put(inScope(path), new TextEncoder().encode(contents as string)),
    "fs:write_file": ({ path, data }) => put(inScope(path), base64ToBytes(data as string)),
    "fs:mkdir": ({ path, recursive }) => {
      const p = inScope(path);
      if (!recursive) throw "mkdir without recursive";
      dirs.add(p);
      addDirs(p);
    },
    "fs:remove": ({ path }) => {
      if (!files.delete(inScope(path))) throw "remove failed: No such file or directory (os error 2)";
    },
    "fs:exists": ({ path }) => files.has(inScope(path)) || dirs.has(inScope(path)),
  };
  const seed = (p: string, content: string) => {
    addDirs(p);
    files.set(p, new TextEncoder().encode(content));
  };
  return { handlers, files, dirs, seed };
}

afterEach(() => {
  delete (globalThis as { __LARKO_SHELL__?: unknown }).__LARKO_SHELL__;
});

describe("hidden entries", () => {
  test.each([
    [".obsidian/app.json", true],
    [".DS_Store", true],
    ["a/.DS_Store", true],
    [".trash/x.md", false],
    [".larko/history/a/1.md", false],
    ["a/.keep", false],
    ["a/.git/config", true],
    ["a/b.md", false],
    ["", true],
  ])("%j hidden: %j", (path, want) => {
    expect(isHiddenPath(path)).toBe(want);
  });
});

describe("desktop paths", () => {
  test.each([
    ["C:\\Notes\\", "a/b.md", "\\", "C:\\Notes\\a\\b.md"],
    ["/home/u/notes/", "a/b.md", "/", "/home/u/notes/a/b.md"],
    ["/home/u/notes//", "名字 #1.md", "/", "/home/u/notes/名字 #1.md"],
  ] as const)("joinPath(%j, %j)", (root, path, sep, want) => {
    expect(joinPath(root, path, sep)).toBe(want);
  });

  test.each([
    ["/a/b/c.md", "/a/b"],
    ["C:\\a\\b.md", "C:\\a"],
    ["/c.md", ""],
    ["c.md", ""],
  ])("parentDir(%j) is %j", (p, want) => {
    expect(parentDir(p)).toBe(want);
  });

  test("the separator follows the user agent", () => {
    expect(desktopSeparator("Mozilla/5.0 (Windows NT 10.0; Win64; x64)")).toBe("\\");
    expect(desktopSeparator("Mozilla/5.0 (X11; Linux x86_64)")).toBe("/");
  });
});

describe("DesktopVaultIO through the bridge", () => {
  test("lists, reads, writes with folders, removes; hidden entries are left out", async () => {
    const fs = fakeFs(["/home/u/notes"]);
    for (const p of [".obsidian/app.json", ".trash/x.md", ".larko/history/a/1.md", "a/.keep", ".DS_Store", "a/b c#?.md", "nomtime.md"]) fs.seed("/home/u/notes/" + p, "x");
    const { shell, calls } = fakeShell(fs.handlers);
    const io = new DesktopVaultIO(() => shell, "/");
    const root = "/home/u/notes/";
    expect((await io.list(root)).sort()).toEqual([".larko/history/a/1.md", ".trash/x.md", "a/.keep", "a/b c#?.md", "nomtime.md"]);
    const meta = await io.listMeta(root);
    expect(meta.find((m) => m.path === "nomtime.md")).toEqual({ path: "nomtime.md", mtime: 0, size: 1 });
    expect(meta.find((m) => m.path === "a/b c#?.md")).toEqual({ path: "a/b c#?.md", mtime: 1234, size: 1 });

    await io.write(root, "x/y/z.md", "# 标题\n");
    expect(await io.read(root, "x/y/z.md")).toBe("# 标题\n");
    const bytes = new Uint8Array(70000).map((_, i) => (i * 31) & 0xff);
    await io.writeBinary(root, "img/p.png", bytes);
    expect(await io.readBinary(root, "img/p.png")).toEqual(bytes);
    expect(await io.exists(root, "img/p.png")).toBe(true);
    await io.remove(root, "img/p.png");
    expect(await io.exists(root, "img/p.png")).toBe(false);
    expect(calls.every((c) => c.plugin === "fs")).toBe(true);
  });

  test("a folder outside the permitted scope fails with the service's error as message", async () => {
    const fs = fakeFs(["/home/u/notes"]);
    const { shell } = fakeShell(fs.handlers);
    const io = new DesktopVaultIO(() => shell, "/");
    await expect(io.write("/etc", "x.md", "no")).rejects.toThrow("forbidden path: /etc/x.md");
    await expect(io.list("/etc")).rejects.toThrow("forbidden path");
  });

  test("a folder vault used before the shell permitted it waits for the permission instead of failing", async () => {
    // The shell answers the permission late (the page is busy starting):
    // a note made meanwhile must still be written, and nothing overwritten.
    const scope: string[] = [];
    const fs = fakeFs(scope);
    let grant: () => void = () => undefined;
    const { shell, calls } = fakeShell({
      ...fs.handlers,
      ":allow_vault_path": ({ path }) =>
        new Promise<void>((resolve) => {
          grant = () => {
            scope.push(path as string);
            resolve();
          };
        }),
    });
    (globalThis as { __LARKO_SHELL__?: unknown }).__LARKO_SHELL__ = shell;
    const root = "/home/u/early";
    fs.seed(root + "/old.md", "kept");
    const io = chooseVaultIO(() => ({ id: -7, localPath: root }), true);
    const listed = io.list(root);
    const made = (async () => {
      if (await io.exists(root, "old.md")) await io.write(root, "new.md", "# new");
    })();
    await new Promise((r) => setTimeout(r, 20));
    expect(calls.filter((c) => c.plugin === "fs")).toEqual([]);
    grant();
    await made;
    expect((await listed).sort()).toEqual(["old.md"]);
    expect(await io.read(root, "new.md")).toBe("# new");
    expect(await io.read(root, "old.md")).toBe("kept");
    // Asked once for the folder, however many operations waited.
    expect(calls.filter((c) => c.cmd === "allow_vault_path")).toHaveLength(1);
  });

  test("the permission wrapper keeps what its back-end offers beyond the basics: stamped writes and its apply window", async () => {
    let grant: () => void = () => undefined;
    const { shell } = fakeShell({
      ":allow_vault_path": () => new Promise<void>((resolve) => (grant = resolve)),
    });
    (globalThis as { __LARKO_SHELL__?: unknown }).__LARKO_SHELL__ = shell;
    const written: string[] = [];
    const inner = Object.assign(new MemoryVaultIO(), {
      applyWindow: 64,
      othersWrite: true,
      writeStamped: async (_root: string, path: string, text: string) => (written.push(path), { mtime: 5, size: text.length }),
      writeBinaryStamped: async (_root: string, path: string, bytes: Uint8Array) => (written.push(path), { mtime: 6, size: bytes.length }),
    });
    const io = new PermittedFolderIO(inner);
    expect(io.applyWindow).toBe(64);
    expect(io.othersWrite).toBe(true);

    const st = io.writeStamped!("/home/u/stamped", "a.md", "abc");
    await new Promise((r) => setTimeout(r, 20));
    expect(written).toEqual([]);
    grant();
    expect(await st).toEqual({ mtime: 5, size: 3 });
    expect(await io.writeBinaryStamped!("/home/u/stamped", "p.png", new Uint8Array(2))).toEqual({ mtime: 6, size: 2 });
    expect(written).toEqual(["a.md", "p.png"]);
    // A back-end without them offers none.
    const plain = new PermittedFolderIO(new MemoryVaultIO());
    expect(plain.writeStamped).toBeUndefined();
    expect(plain.writeBinaryStamped).toBeUndefined();
    expect(plain.applyWindow).toBeUndefined();
  });

  test("allowVaultFolder asks the shell for folder paths only and ignores failures", async () => {
    const { shell, calls } = fakeShell({
      ":allow_vault_path": () => {
        throw "放行笔记库目录失败：denied";
      },
    });
    (globalThis as { __LARKO_SHELL__?: unknown }).__LARKO_SHELL__ = shell;
    await allowVaultFolder("");
    await allowVaultFolder("opfs://3");
    await expect(allowVaultFolder("/home/u/notes")).resolves.toBeUndefined();
    expect(calls).toEqual([{ plugin: undefined, cmd: "allow_vault_path", args: { path: "/home/u/notes" } }]);
  });
});

describe("SafVaultIO through the plugin", () => {
  function fakeSaf() {
    const tree = new Map<string, string>(); // path → Base64
    const { shell, calls } = fakeShell({
      "pelnik-saf:list_entries": () => [...tree.keys()].map((path) => ({ path, mtime: 5, size: base64ToBytes(tree.get(path)!).length })),
      "pelnik-saf:read_text": ({ path }) => new TextDecoder().decode(base64ToBytes(tree.get(path as string)!)),
      "pelnik-saf:write_text": ({ path, content }) => void tree.set(path as string, bytesToBase64(new TextEncoder().encode(content as string))),
      "pelnik-saf:read_binary": ({ path }) => tree.get(path as string),
      "pelnik-saf:write_binary": ({ path, base64 }) => void tree.set(path as string, base64 as string),
      "pelnik-saf:remove_entry": ({ path }) => void tree.delete(path as string),
      "pelnik-saf:entry_exists": ({ path }) => tree.has(path as string),
    });
    return { tree, shell, calls };
  }

  test("every operation is one plugin command with the tree", async () => {
    const saf = fakeSaf();
    const io = new SafVaultIO(() => saf.shell);
    const T = "content://com.android/tree/primary%3ANotes";
    await io.write(T, "a.md", "文本");
    saf.tree.set(".hidden/x.md", "");
    saf.tree.set("b/.DS_Store", "");
    expect(await io.list(T)).toEqual(["a.md"]);
    expect(await io.listMeta(T)).toEqual([{ path: "a.md", mtime: 5, size: 6 }]);
    expect(await io.read(T, "a.md")).toBe("文本");
    expect(await io.exists(T, "a.md")).toBe(true);
    await io.remove(T, "a.md");
    expect(await io.exists(T, "a.md")).toBe(false);
    expect(saf.calls.every((c) => c.plugin === "pelnik-saf" && c.args.tree === T)).toBe(true);
  });

  test.each([0, 1, 2, 3, 32767, 32768, 32769, 65536, 65537, 98305])("%d bytes survive the Base64 trip intact", async (n) => {
    const saf = fakeSaf();
    const io = new SafVaultIO(() => saf.shell);
    const bytes = new Uint8Array(n).map((_, i) => (i * 7919 + (i >> 8)) & 0xff);
    await io.writeBinary("content://t", "f.bin", bytes);
    const sent = saf.calls.find((c) => c.cmd === "write_binary")!.args.base64 as string;
    expect(sent).toBe(Buffer.from(bytes).toString("base64"));
    expect(await io.readBinary("content://t", "f.bin")).toEqual(bytes);
  });

  test("the desktop build's stub failure reaches the caller as an error", async () => {
    const { shell } = fakeShell({
      "pelnik-saf:list_entries": () => {
        throw "SAF 只在安卓上可用";
      },
    });
    await expect(new SafVaultIO(() => shell).list("content://t")).rejects.toThrow("SAF 只在安卓上可用");
  });

  test("folder pick: cancelled, picked, pending", async () => {
    let answer: Handler = () => {
      throw "用户已取消";
    };
    const { shell } = fakeShell({
      "pelnik-saf:pick_vault_folder": (a) => answer(a),
      "pelnik-saf:take_pending_pick": () => ({ name: "x" }),
    });
    expect(await pickSafFolder(() => shell)).toBeNull();
    answer = () => {
      throw "Pick CANCELLED by user";
    };
    expect(await pickSafFolder(() => shell)).toBeNull();
    answer = () => ({ uri: "content://t", name: "笔记" });
    expect(await pickSafFolder(() => shell)).toEqual({ uri: "content://t", name: "笔记" });
    answer = () => {
      throw "permission denied";
    };
    await expect(pickSafFolder(() => shell)).rejects.toThrow("permission denied");
    expect(await takePendingPick(() => shell)).toBeNull();
  });

  test.each([
    ['{"action":"bind","vaultId":3,"at":5}', { action: "bind", vaultId: 3, at: 5 }],
    ['{"action":"create","vaultId":"x","at":5}', { action: "create", vaultId: null, at: 5 }],
    ['{"action":"delete","vaultId":3,"at":5}', null],
    ['{"action":"bind","vaultId":3}', null],
    ["not json", null],
    ["null", null],
  ])("pending pick %s", (raw, want) => {
    const s = new MemoryStorage();
    s.setItem(PENDING_PICK_KEY, raw);
    expect(loadPendingPick(s)).toEqual(want);
    clearPendingPick(s);
    expect(loadPendingPick(s)).toBeNull();
    savePendingPick({ action: "bind", vaultId: null, at: 1 }, s);
    expect(loadPendingPick(s)).toEqual({ action: "bind", vaultId: null, at: 1 });
  });
});

describe("back-end choice", () => {
  test.each([
    ["content://tree/x", true, "saf"],
    ["content://tree/x", false, "saf"],
    ["/home/u/notes", true, "desktop"],
    ["/home/u/notes", false, "opfs"],
    ["opfs://3", true, "opfs"],
    ["", true, "opfs"],
    [undefined, false, "opfs"],
  ] as const)("%j inside shell %j → %s", (lp, inside, want) => {
    expect(backendKind(lp, inside)).toBe(want);
  });

  test("chooseVaultIO builds the matching class", () => {
    expect(chooseVaultIO(() => ({ id: 3, localPath: "content://t" }), false)).toBeInstanceOf(SafVaultIO);
    expect(chooseVaultIO(() => ({ id: 3, localPath: "/x" }), true)).toBeInstanceOf(PermittedFolderIO);
    expect(chooseVaultIO(() => null, true)).toBeInstanceOf(OpfsVaultIO);
  });
});

describe("copyVaultFiles", () => {
  test("copies text and bytes, skips the interface's folders, applies tombstones", async () => {
    const src = new MemoryVaultIO();
    const dst = new MemoryVaultIO();
    const png = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0, 255]);
    src.seed("s", "a.MD", "文");
    src.seed("s", "sub dir/b#1.markdown", "b");
    src.seed("s", "img/p.png", png);
    src.seed("s", ".larko/history/x.md", "h");
    src.seed("s", ".trash/old.md", "t");
    src.seed("s", ".hidden.md", "h");
    dst.seed("d", "deleted.md", "was deleted in the source");
    dst.seed("d", "keep.md", "only in target");
    const n = await copyVaultFiles(src, "s", dst, "d", { "deleted.md": 4, "a.MD": 1 });
    expect(n).toBe(3);
    expect(dst.storedPaths("d")).toEqual(["a.MD", "img/p.png", "keep.md", "sub dir/b#1.markdown"]);
    expect(await dst.readBinary("d", "img/p.png")).toEqual(png);
    expect(src.storedPaths("s")).toHaveLength(6);
  });

  test("a target that fails mid-copy reports it and the source is untouched", async () => {
    const src = new MemoryVaultIO();
    const dst = new MemoryVaultIO();
    for (let i = 0; i < 5; i++) src.seed("s", `n${i}.md`, `note ${i}`);
    let n = 0;
    dst.failHook = (op) => {
      if (op === "write" && ++n === 3) throw new Error("存储空间不足");
    };
    await expect(copyVaultFiles(src, "s", dst, "d")).rejects.toThrow("存储空间不足");
    expect(src.storedPaths("s")).toEqual(["n0.md", "n1.md", "n2.md", "n3.md", "n4.md"]);
    for (let i = 0; i < 5; i++) expect(await src.read("s", `n${i}.md`)).toBe(`note ${i}`);
  });

  test("a target that silently drops files fails the copy", async () => {
    const src = new MemoryVaultIO();
    const dst = new MemoryVaultIO();
    src.seed("s", "a.md", "a");
    src.seed("s", "b.md", "b");
    src.seed("s", "c.md", "c");
    dst.dropHook = (_r, p) => p !== "a.md";
    await expect(copyVaultFiles(src, "s", dst, "d")).rejects.toThrow("复制后在新位置找不到 2 个文件（如 b.md），已放弃");
  });
});

describe("FileList", () => {
  function listing() {
    const io = new MemoryVaultIO();
    // Code-point order is 中, 北, 阿; pinyin order is a, bei, zhong.
    io.seed("r", "北京.md", "", 300);
    io.seed("r", "阿.md", "", 100);
    io.seed("r", "中文.md", "", 200);
    io.seed("r", "x.markdown", "", 50);
    io.seed("r", "doc.PDF", "", 400);
    io.seed("r", "empty/.keep", "", 10);
    io.seed("r", ".trash/t.md", "", 999);
    io.seed("r", ".larko/history/a.md/1.md", "", 999);
    io.seed("r", ".DS_Store", "", 1);
    return io;
  }

  test("groups of paths and both sort modes", async () => {
    const store = new MemoryStorage();
    const fl = new FileList(listing(), "r", store);
    expect(fl.loaded).toBe(false);
    await fl.refresh();
    expect(fl.loaded).toBe(true);
    expect(fl.sortMode).toBe("name");
    expect(fl.files).toEqual(["阿.md", "北京.md", "中文.md"]);
    expect(fl.pdfs).toEqual(["doc.PDF"]);
    expect(fl.allFiles).toContain("x.markdown");
    expect(fl.allFiles).not.toContain("empty/.keep");
    expect(fl.emptyDirs).toEqual(["empty"]);
    expect(fl.mdStamps.map((m) => m.path).sort()).toEqual(["x.markdown", "中文.md", "北京.md", "阿.md"]);
    expect(fl.allPaths).toContain(".larko/history/a.md/1.md");
    expect(fl.allPaths).not.toContain(".trash/t.md");
    fl.setSortMode("mtime");
    expect(store.getItem(SORT_KEY)).toBe("mtime");
    expect(fl.files).toEqual(["北京.md", "中文.md", "阿.md"]);
    expect(new FileList(listing(), "r", store).sortMode).toBe("mtime");
  });

  test("a file without a time comes last in mtime mode", async () => {
    const io = new MemoryVaultIO();
    io.seed("r", "old.md", "", 0);
    io.seed("r", "new.md", "", 5);
    const s = new MemoryStorage();
    s.setItem(SORT_KEY, "mtime");
    const fl = new FileList(io, "r", s);
    await fl.refresh();
    expect(fl.files).toEqual(["new.md", "old.md"]);
  });

  test("a failed listing keeps the previous one and is logged", async () => {
    const io = listing();
    const logged: string[] = [];
    const fl = new FileList(io, "r", new MemoryStorage(), (m) => logged.push(m));
    await fl.refresh();
    io.failHook = () => {
      throw new Error("gone");
    };
    await fl.refresh();
    expect(logged).toEqual(["列出文件失败"]);
    expect(fl.files).toHaveLength(3);
    expect(fl.loaded).toBe(true);
  });

  test("switching roots lists the new root", async () => {
    const io = listing();
    io.seed("other", "z.md", "");
    const fl = new FileList(io, "r", new MemoryStorage());
    await fl.refresh();
    let notified = 0;
    fl.subscribe(() => notified++);
    await fl.setSource(io, "other");
    expect(fl.files).toEqual(["z.md"]);
    expect(notified).toBe(1);
  });
});

describe("DesktopVaultIO batches side-by-side file calls", () => {
  // A shell whose `files` answers batches; each request waits until released.
  function batchingShell() {
    const disk = new Map<string, Uint8Array>();
    const requests: { kind: "write" | "read"; paths: string[] }[] = [];
    const gates: (() => void)[] = [];
    const held = () => new Promise<void>((r) => gates.push(r));
    const files = {
      read: async () => {
        throw "single read used";
      },
      write: async () => {
        throw "single write used";
      },
      tree: async () => [],
      writeMany: async (items: { path: string; data: Uint8Array }[]) => {
        requests.push({ kind: "write" as const, paths: items.map((i) => i.path) });
        await held();
        if (items.some((i) => i.path.endsWith("/boom.md"))) throw "write_file failed: malformed batch";
        return items.map((i) => {
          if (i.path.includes("/forbidden/")) return { error: "forbidden path: " + i.path };
          disk.set(i.path, i.data);
          return { stamp: { size: i.data.length, mtime: 1000 + disk.size } };
        });
      },
      readMany: async (paths: string[]) => {
        requests.push({ kind: "read" as const, paths });
        await held();
        return paths.map((p) => (disk.has(p) ? { bytes: disk.get(p)! } : { error: "read_file failed: No such file or directory (os error 2)" }));
      },
    };
    const shell = { invoke: async () => null, listen: async () => () => undefined, os: "linux", files } as unknown as LarkoShell;
    const release = async () => {
      while (gates.length === 0) await new Promise((r) => setTimeout(r, 1));
      gates.shift()!();
    };
    return { shell, disk, requests, release };
  }

  test("calls of one turn share a request, calls made meanwhile the next; each call keeps its own outcome", async () => {
    const { shell, disk, requests, release } = batchingShell();
    const io = new DesktopVaultIO(() => shell, "/", true);
    const root = "/v";
    const first = ["a.md", "b.md", "forbidden/c.md"].map((p) => io.write(root, p, "# " + p).then(() => "ok", (e: Error) => e.message));
    await release();
    // Made while the first request is out: they wait and go together.
    const second = ["d.md", "e.md"].map((p) => io.write(root, p, p));
    expect(await Promise.all(first)).toEqual(["ok", "ok", "forbidden path: /v/forbidden/c.md"]);
    await release();
    await Promise.all(second);
    expect(requests).toEqual([
      { kind: "write", paths: ["/v/a.md", "/v/b.md", "/v/forbidden/c.md"] },
      { kind: "write", paths: ["/v/d.md", "/v/e.md"] },
    ]);
    expect(new TextDecoder().decode(disk.get("/v/b.md"))).toBe("# b.md");

    // A request that fails as a whole fails each of its calls, and the next batch still goes.
    const failed = [io.write(root, "boom.md", "x"), io.write(root, "f.md", "x")].map((p) => p.then(() => "ok", (e: Error) => e.message));
    await release();
    expect(await Promise.all(failed)).toEqual(["write_file failed: malformed batch", "write_file failed: malformed batch"]);
    const after = io.write(root, "g.md", "g");
    await release();
    await after;
    expect(disk.has("/v/g.md")).toBe(true);

    // Reads: one request, bytes or the error per file, a byte-order mark kept.
    disk.set("/v/bom.md", new Uint8Array([0xef, 0xbb, 0xbf, 0x41]));
    const reads = [io.read(root, "a.md"), io.read(root, "none.md").catch((e: Error) => e.message), io.read(root, "bom.md"), io.readBinary(root, "g.md")];
    await release();
    expect(await Promise.all(reads)).toEqual(["# a.md", "read_file failed: No such file or directory (os error 2)", "\ufeffA", new TextEncoder().encode("g")]);
    expect(requests.at(-1)).toEqual({ kind: "read", paths: ["/v/a.md", "/v/none.md", "/v/bom.md", "/v/g.md"] });
  });

  test("without batching each call is a request of its own", async () => {
    const { shell, requests } = batchingShell();
    const calls: string[] = [];
    const files = (shell as unknown as { files: Record<string, unknown> }).files;
    files.write = async (p: string) => void calls.push("write " + p);
    files.read = async (p: string) => (calls.push("read " + p), new Uint8Array([0x41]));
    const io = new DesktopVaultIO(() => shell, "/", false);
    await Promise.all([io.write("/v", "a.md", "a"), io.write("/v", "b.md", "b")]);
    expect(await io.read("/v", "a.md")).toBe("A");
    expect(calls).toEqual(["write /v/a.md", "write /v/b.md", "read /v/a.md"]);
    expect(requests).toEqual([]);
  });

  test("by default notes are read and written together, each write telling its stamp; attachments go alone", async () => {
    const { shell, disk, requests, release } = batchingShell();
    const files = (shell as unknown as { files: Record<string, unknown> }).files;
    const singles: string[] = [];
    files.read = async (p: string) => (singles.push("read " + p), disk.get(p)!);
    files.write = async (p: string, data: Uint8Array) => {
      singles.push("write " + p);
      disk.set(p, data);
      return { size: data.length, mtime: 1_700_000_000_123 };
    };
    // The shell tells no stamp for a link, and a stamp that does not fit what
    // was written (the file changed meanwhile) is not believed.
    const many = files.writeMany as (items: { path: string; data: Uint8Array }[]) => Promise<unknown[]>;
    files.writeMany = async (items: { path: string; data: Uint8Array }[]) =>
      (await many(items)).map((r, i) => {
        const p = items[i].path;
        if (p.endsWith("link.md")) return { stamp: null };
        if (p.endsWith("moved.md")) return { stamp: { size: 99, mtime: 1_700_000_000_456 } };
        return "stamp" in (r as object) ? { stamp: { size: items[i].data.length, mtime: 1_700_000_000_456 } } : r;
      });
    const io = new DesktopVaultIO(() => shell, "/");
    const writes = [io.writeStamped("/v", "a.md", "# 标题"), io.writeStamped("/v", "link.md", "x"), io.writeStamped("/v", "moved.md", "y"), io.write("/v", "b.md", "b")];
    const picture = io.writeBinaryStamped("/v", "p.png", new Uint8Array([1, 2, 3]));
    await release();
    expect(await Promise.all(writes)).toEqual([{ size: 8, mtime: 1_700_000_000_456 }, null, null, undefined]);
    expect(await picture).toEqual({ size: 3, mtime: 1_700_000_000_123 });
    expect(io.othersWrite).toBe(true);
    const reads = [io.read("/v", "a.md"), io.read("/v", "link.md"), io.readBinary("/v", "p.png")];
    await release();
    expect(await Promise.all(reads)).toEqual(["# 标题", "x", new Uint8Array([1, 2, 3])]);
    expect(requests).toEqual([
      { kind: "write", paths: ["/v/a.md", "/v/link.md", "/v/moved.md", "/v/b.md"] },
      { kind: "read", paths: ["/v/a.md", "/v/link.md"] },
    ]);
    expect(singles).toEqual(["write /v/p.png", "read /v/p.png"]);
  });

  test("a pull's question whether a file is there is its read (a note's in the batch, an attachment's alone); other failures still throw", async () => {
    const { shell, disk, requests, release } = batchingShell();
    const asked: string[] = [];
    (shell as unknown as { invoke: (cmd: string, args: { path: string }) => Promise<unknown> }).invoke = async (cmd, args) => {
      asked.push(cmd + " " + args.path);
      return cmd === "exists" ? disk.has(args.path) : null;
    };
    const files = (shell as unknown as { files: Record<string, unknown> }).files;
    const alone: string[] = [];
    files.read = async (p: string) => {
      alone.push(p);
      if (p.endsWith("/locked.png")) throw new Error("read_file failed: Permission denied (os error 13)");
      if (!disk.has(p)) throw new Error("read_file failed: No such file or directory (os error 2)");
      return disk.get(p)!;
    };
    const many = files.readMany as (paths: string[]) => Promise<unknown[]>;
    files.readMany = async (paths: string[]) =>
      (await many(paths)).map((r, i) =>
        paths[i].includes("/file.md/") ? { error: "read_file failed: Not a directory (os error 20)" } : paths[i].endsWith("/locked.md") ? { error: "read_file failed: Permission denied (os error 13)" } : r,
      );
    disk.set("/v/a.md", new TextEncoder().encode("\ufeff# a"));
    disk.set("/v/p.png", new Uint8Array([7]));
    const io = new DesktopVaultIO(() => shell, "/");
    const got = [io.readIfExists("/v", "a.md", true), io.readIfExists("/v", "none.md", true), io.readIfExists("/v", "file.md/x.md", true), io.readIfExists("/v", "locked.md", true).catch((e: Error) => e.message)];
    await release();
    expect(await Promise.all(got)).toEqual(["\ufeff# a", null, null, "read_file failed: Permission denied (os error 13)"]);
    expect(requests).toEqual([{ kind: "read", paths: ["/v/a.md", "/v/none.md", "/v/file.md/x.md", "/v/locked.md"] }]);
    expect(asked).toEqual([]);
    // An attachment is read alone, and that read is the question: no call to ask first.
    expect(await io.readIfExists("/v", "p.png", false)).toEqual(new Uint8Array([7]));
    expect(await io.readIfExists("/v", "q.png", false)).toBeNull();
    await expect(io.readIfExists("/v", "locked.png", false)).rejects.toThrow("os error 13");
    expect(alone).toEqual(["/v/p.png", "/v/q.png", "/v/locked.png"]);
    expect(asked).toEqual([]);
    expect(requests).toHaveLength(1);
  });

  test("a batch holds at most 128 files and 8 MB (a bigger file goes alone)", async () => {
    const { shell, requests, release } = batchingShell();
    const io = new DesktopVaultIO(() => shell, "/", true);
    const small = Array.from({ length: 135 }, (_, i) => io.write("/v", `n${i}.md`, "x"));
    const big = [io.writeBinary("/v", "big1.bin", new Uint8Array(5 << 20)), io.writeBinary("/v", "big2.bin", new Uint8Array(5 << 20))];
    for (let i = 0; i < 3; i++) await release();
    await Promise.all([...small, ...big]);
    expect(requests.map((r) => r.paths.length)).toEqual([128, 8, 1]);
    expect(requests[1].paths.slice(-1)).toEqual(["/v/big1.bin"]);
  });
});
