// @vitest-environment jsdom
// Conflict copies and their originals, the server trash, and the pairing
// dialog's countdown.
import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { conflictOriginal, conflictsIn, copyContent } from "../../src/devices/conflicts";
import { PairingDialog, lifetime } from "../../src/devices/PairingDialog";
import { keepMine, useCopy } from "../../src/devices/resolve";
import { cloudDeleted, cloudDeletedGone, loadCloudDeleted, restoreFromCloud } from "../../src/devices/serverTrash";
import { TrashList, nameAndFolder } from "../../src/devices/TrashList";
import { sha256Hex, type DeletedFile } from "../../src/sync/api";
import { conflictCopyName, conflictText } from "../../src/sync/merge";
import { MemoryVaultIO } from "../../src/sync/memory-io";
import { click, flush, mount, type Mounted } from "../workspace/support";

let m: Mounted | null = null;
afterEach(() => {
  m?.unmount();
  m = null;
  vi.useRealTimers();
});

const STAMP = "2026-12-13T10-00-00";

describe("conflict copies and their originals", () => {
  it.each([
    // [copy, present originals, expected original, binary]
    ["a.conflict-2026-12-13T10-00-00.md", ["a.md"], "a.md", false],
    ["n/b/a.conflict-2026-12-13T10-00-00.md", ["n/b/a.md"], "n/b/a.md", false],
    ["a.conflict-2026-12-13T10-00-00.md", ["a.markdown"], "a.markdown", false],
    ["a.conflict-2026-12-13T10-00-00.md", ["a.MD"], "a.MD", false],
    ["a.conflict-2026-12-13T10-00-00.MD", ["a.md"], "a.md", false],
    ["notes/readme.conflict-2026-12-13T10-00-00.md", ["notes/readme"], "notes/readme", false],
    ["a.conflict-2026-12-13T10-00-00-1.md", ["a.md", "a.markdown"], "a.md", false],
    ["a.conflict-2026-12-13T10-00-00.md", [], null, false],
    ["img/photo.conflict-2026-12-13T10-00-00.png", ["img/photo.png"], "img/photo.png", true],
    ["img/photo.conflict-2026-12-13T10-00-00-2.png", ["img/photo.png"], "img/photo.png", true],
    [".gitignore.conflict-2026-12-13T10-00-00", [".gitignore"], ".gitignore", true],
    ["img/photo.conflict-2026-12-13T10-00-00.png", [], null, true],
  ] as const)("%s with %j belongs to %s", (copy, originals, want, binary) => {
    expect(conflictOriginal(copy, new Set([copy, ...originals]))).toEqual({ original: want, binary });
  });

  it("copies the sync engine names map back to their originals", () => {
    for (const [path, text] of [
      ["x/plan.md", true],
      ["x/plan.markdown", true],
      ["x/readme", true],
      ["x/pic.jpeg", false],
      ["x/.env", false],
    ] as const) {
      const copy = conflictCopyName(path, STAMP, text);
      expect(conflictOriginal(copy, new Set([path, copy])).original).toBe(path);
    }
  });

  it("lists the copies present, leaving out the trash, history and orphaned binaries", () => {
    const items = conflictsIn([
      "a.md",
      "a.conflict-2026-12-13T10-00-00.md",
      "gone.conflict-2026-12-13T10-00-00.md",
      "p.conflict-2026-12-13T10-00-00.png",
      ".trash/2026-12-13T10-00-00-a.conflict-2026-12-13T10-00-00.md",
      ".larko/history/x/a.conflict-2026-12-13T10-00-00.md",
      "normal.md",
    ]);
    expect(items).toEqual([
      { copy: "a.conflict-2026-12-13T10-00-00.md", original: "a.md", binary: false },
      { copy: "gone.conflict-2026-12-13T10-00-00.md", original: null, binary: false },
    ]);
  });

  it("using a copy takes the server's version out of an untouched copy, or the whole edited copy", () => {
    const m3 = { merged: null, ours: "mine\n```js\ncode\n```", theirs: "theirs line\n\nmore", base: "base" };
    const doc = conflictText("n/a.md", m3, STAMP);
    expect(copyContent(doc, "n/a.md")).toBe("theirs line\n\nmore");
    expect(copyContent(doc + "edited", "n/a.md")).toBe(doc + "edited");
    expect(copyContent("just my merged text", "n/a.md")).toBe("just my merged text");
    const empty = conflictText("e.md", { merged: null, ours: "", theirs: "", base: "" }, STAMP);
    expect(copyContent(empty, "e.md")).toBe("");
  });
});

const del = (path: string, over: Partial<DeletedFile> = {}): DeletedFile => ({
  path,
  version: 2,
  blob_hash: "h-" + path,
  size: 10,
  deleted_at: "2026-12-13T10:00:00Z",
  ...over,
});

describe("server trash", () => {
  it("lists server deletions minus the paths present (the trash does not count)", () => {
    const files = [del("a.md"), del("b.md"), del("c.png")];
    expect(cloudDeleted(files, ["b.md", ".trash/2026-01-01T00-00-00-a.md"]).map((f) => f.path)).toEqual(["a.md", "c.png"]);
  });

  describe("leaves out what this device still has under another path or in its trash", () => {
    const enc = (t: string) => new TextEncoder().encode(t);
    const note = async (path: string, text: string): Promise<DeletedFile> => del(path, { blob_hash: await sha256Hex(enc(text)), size: enc(text).length });
    const OLD = "# Old name\nthe body — 正文\n";
    it.each([
      // case, the deleted entry's path and last text, present paths with their synced texts, local trash, listed
      ["moved: the same text at another path", "a.md", "x", { "dir/a.md": "x" }, [], false],
      ["renamed here: the title heading followed the name", "Old name.md", OLD, { "New name.md": "# New name\nthe body — 正文\n" }, [], false],
      ["held in the local trash", "gone.md", "y", {}, [".trash/2026-12-13T09-00-00-gone.md"], false],
      ["held in the local trash from a folder", "n/gone.md", "y", {}, [".trash/2026-12-13T09-00-00-n__gone.md"], false],
      ["deleted elsewhere and gone here", "gone.md", "y", { "other.md": "z" }, [], true],
      ["a different body under another title", "Old name.md", OLD, { "New name.md": "# New name\nanother body\n" }, [], true],
      ["the same text in the trash of another path only", "a.md", "x", {}, [".trash/2026-12-13T09-00-00-b.md"], true],
    ] as const)("%s", async (_case, path, text, bases, trash, listed) => {
      const entry = await note(path, text);
      const blobText = vi.fn(async (h: string) => {
        if (h !== entry.blob_hash) throw new Error("unknown blob");
        return text;
      });
      const got = await cloudDeletedGone([entry], [...Object.keys(bases), ...trash], { trash, bases, blobText });
      expect(got.map((f) => f.path)).toEqual(listed ? [path] : []);
    });

    it("matches binary files by their synced hash and lists an entry whose blob cannot be read", async () => {
      const img = del("img/p.png", { blob_hash: "hash-p" });
      const doc = del("doc.md", { blob_hash: "hash-d", size: 3 });
      const got = await cloudDeletedGone([img, doc], ["pics/p.png", "b.md"], {
        trash: [],
        bases: { "b.md": "abc" },
        assets: { "pics/p.png": "hash-p" },
        blobText: async () => Promise.reject(new Error("offline")),
      });
      expect(got.map((f) => f.path)).toEqual(["doc.md"]);
    });
  });

  it("is empty without asking for a local-only vault or without a client; a failure gives an empty list", async () => {
    const client = { deletedFiles: vi.fn(async () => ({ files: [del("a.md")] })) };
    expect(await loadCloudDeleted(client, -1, [])).toEqual([]);
    expect(await loadCloudDeleted(null, 3, [])).toEqual([]);
    expect(client.deletedFiles).not.toHaveBeenCalled();
    expect((await loadCloudDeleted(client, 3, [])).map((f) => f.path)).toEqual(["a.md"]);
    const log = vi.fn();
    expect(await loadCloudDeleted({ deletedFiles: async () => Promise.reject(new Error("down")) }, 3, [], log)).toEqual([]);
    expect(log).toHaveBeenCalledWith("云端已删除清单读取失败", expect.any(Error));
  });

  it("restores text as text and bytes as bytes, refuses a taken path and an unsafe one", async () => {
    const io = new MemoryVaultIO();
    const toast = vi.fn();
    const blobs: Record<string, Uint8Array> = {
      "h-n/a.md": new TextEncoder().encode("hello ü"),
      "h-p.png": new Uint8Array([0, 255, 1]),
      "h-bad.txt": new Uint8Array([0xff, 0xfe, 0x41]),
    };
    const d = {
      io,
      root: "r",
      client: { getBlob: async (h: string) => blobs[h] },
      refresh: vi.fn(),
      sync: vi.fn(),
      toast,
      errText: (e: unknown) => (e instanceof Error ? e.message : String(e)),
    };
    expect(await restoreFromCloud(d, del("n/a.md"))).toBe(true);
    expect(await io.read("r", "n/a.md")).toBe("hello ü");
    expect(toast).toHaveBeenLastCalledWith("已从云端找回：n/a.md", "ok");
    expect(await restoreFromCloud(d, del("p.png"))).toBe(true);
    expect([...(await io.readBinary("r", "p.png"))]).toEqual([0, 255, 1]);
    expect(await restoreFromCloud(d, del("bad.txt"))).toBe(true);
    expect(await io.read("r", "bad.txt")).toBe("\ufffd\ufffdA");
    expect(await restoreFromCloud(d, del("n/a.md"))).toBe(false);
    expect(toast).toHaveBeenLastCalledWith("n/a.md 本地已经有一份了，没有覆盖", "error");
    for (const bad of ["../x.md", "/etc/passwd", ".trash/x.md", ".larko/cache/content.json", "a//b.md"]) {
      expect(await restoreFromCloud(d, del(bad))).toBe(false);
      expect(toast).toHaveBeenLastCalledWith("找回失败：不是有效的笔记路径：" + bad, "error");
    }
    expect(d.sync).toHaveBeenCalledTimes(3);
  });
});

describe("trash view", () => {
  it("shows names, folders, server entries and the empty texts", () => {
    expect(nameAndFolder("Notes/a.md")).toEqual({ name: "a", folder: "Notes" });
    expect(nameAndFolder("b.MARKDOWN")).toEqual({ name: "b", folder: "" });
    const restore = vi.fn();
    const cloudRestore = vi.fn();
    m = mount(
      <TrashList
        list={[".trash/2026-12-13T10-00-00-Notes__a.md", ".trash/odd name"]}
        onRestore={restore}
        onPurge={vi.fn()}
        onPurgeAll={vi.fn()}
        cloud={[del("x/c.png", { size: 2048, deleted_at: new Date(Date.now() - 120_000).toISOString() })]}
        onCloudRestore={cloudRestore}
      />,
    );
    const rows = [...m.host.querySelectorAll<HTMLElement>(".trash-item")];
    expect(rows.map((r) => [r.title, r.querySelector(".trash-main")!.textContent])).toEqual([
      ["Notes/a.md", "aNotes"],
      ["odd name", "odd name"],
      ["x/c.png · 2.0 KB", "c.pngx · 2 分钟前 删除"],
    ]);
    expect(m.host.querySelector(".trash-head")!.textContent).toBe("2 项清空");
    expect(m.host.querySelector(".trash-cloud-head")!.textContent).toBe("云端已删除 · 1 项");
    click(rows[0].querySelector("[title='恢复到原位置']"));
    expect(restore).toHaveBeenCalledWith(".trash/2026-12-13T10-00-00-Notes__a.md");
    click(rows[2].querySelector("[title='从云端找回到原位置']"));
    expect(cloudRestore).toHaveBeenCalled();
    m.render(<TrashList list={[]} onRestore={vi.fn()} onPurge={vi.fn()} onCloudRestore={vi.fn()} />);
    expect(m.host.textContent).toBe("空回收站是空的。删掉的笔记会先到这里，可以原路恢复；别的设备删掉的，同步过来时也会先进这里。");
    m.render(<TrashList list={[]} onRestore={vi.fn()} onPurge={vi.fn()} cloud={[del("a.md")]} onCloudRestore={vi.fn()} />);
    expect(m.host.querySelector(".side-empty")!.textContent).toBe("回收站是空的。删掉的笔记会先到这里，可以原路恢复。");
  });
});

describe("pairing dialog", () => {
  it("counts down once a second, expires, and regenerates", async () => {
    vi.useFakeTimers();
    const codes = [
      { code: "123456", expires_in: 3 },
      { code: "654321", expires_in: 60 },
    ];
    const create = vi.fn(async () => codes.shift()!);
    const toast = vi.fn();
    const writeText = vi.fn(async () => undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    m = mount(<PairingDialog create={create} toast={toast} onClose={vi.fn()} lanUrl="http://192.168.1.5:8080" />);
    await flush();
    const text = (sel: string) => m!.host.querySelector(sel)?.textContent;
    const btn = (name: string) => [...m!.host.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === name)!;
    expect(text(".pair-code")).toBe("123456");
    expect(text(".pair-left")).toBe("3 秒后过期，仅可使用一次");
    expect(text(".pair-lan")).toBe("新设备若问服务器地址，填 http://192.168.1.5:8080（同一个 Wi-Fi 下也可以让它自己「找找附近的电脑」）。");
    click(btn("复制配对码"));
    await flush();
    expect(writeText).toHaveBeenCalledWith("123456");
    expect(toast).toHaveBeenLastCalledWith("配对码已复制", "ok");
    for (let i = 0; i < 3; i++) act(() => void vi.advanceTimersByTime(1000));
    expect(text(".pair-left")).toBe("这个码已经过期了，点「重新生成」再来一次");
    expect(m.host.querySelector(".pair-code")!.className).toBe("pair-code expired");
    expect(btn("复制配对码").disabled).toBe(true);
    click(btn("重新生成"));
    await flush();
    expect(text(".pair-code")).toBe("654321");
    expect(text(".pair-left")).toBe("60 秒后过期，仅可使用一次");
    act(() => void vi.advanceTimersByTime(1000));
    expect(text(".pair-left")).toBe("59 秒后过期，仅可使用一次");
  });

  it("says when the server refuses, and odd lifetimes count as expired", async () => {
    const toast = vi.fn();
    m = mount(<PairingDialog create={async () => Promise.reject(new Error("HTTP 500"))} toast={toast} onClose={vi.fn()} />);
    await flush();
    expect(toast).toHaveBeenCalledWith("生成配对码失败：HTTP 500", "error");
    expect(m.host.querySelector(".pair-lan")).toBeNull();
    expect([lifetime(-5), lifetime("60"), lifetime(NaN), lifetime(59.7)]).toEqual([0, 0, 0, 59]);
  });
});

describe("resolving a conflict", () => {
  async function setup() {
    const io = new MemoryVaultIO();
    const written: [string, string][] = [];
    const d = {
      io,
      root: "r",
      writeNote: async (p: string, t: string) => {
        written.push([p, t]);
        await io.write("r", p, t);
      },
      withPathLock: <T,>(_p: string, fn: () => Promise<T>) => fn(),
    };
    return { io, d, written };
  }

  it("text: keep mine removes only the copy; use the copy writes the other version through the restore path", async () => {
    const { io, d, written } = await setup();
    const copy = "a.conflict-2026-12-13T10-00-00.md";
    await io.write("r", "a.md", "mine");
    await io.write("r", copy, conflictText("a.md", { merged: null, ours: "mine", theirs: "theirs", base: "b" }, STAMP));
    await keepMine(d, { copy, original: "a.md", binary: false });
    // The copy goes to the trash, where both versions stay at hand.
    const visible = async () => (await io.list("r")).filter((p) => !p.startsWith(".trash/"));
    expect(await visible()).toEqual(["a.md"]);
    expect((await io.list("r")).filter((p) => p.startsWith(".trash/") && p.includes(".conflict-"))).toHaveLength(1);
    expect(await io.read("r", "a.md")).toBe("mine");
    await io.write("r", copy, conflictText("a.md", { merged: null, ours: "mine", theirs: "theirs", base: "b" }, STAMP));
    await useCopy(d, { copy, original: "a.md", binary: false });
    expect(written).toEqual([["a.md", "theirs"]]);
    expect(await visible()).toEqual(["a.md"]);
  });

  it("binary: keep mine puts the copy's bytes back over the path; the other version leaves the path's bytes", async () => {
    const { io, d } = await setup();
    const copy = "img/p.conflict-2026-12-13T10-00-00.png";
    await io.writeBinary("r", "img/p.png", new Uint8Array([2, 2]));
    await io.writeBinary("r", copy, new Uint8Array([1, 1]));
    await keepMine(d, { copy, original: "img/p.png", binary: true });
    expect([...(await io.readBinary("r", "img/p.png"))]).toEqual([1, 1]);
    expect(await io.exists("r", copy)).toBe(false);
    await io.writeBinary("r", copy, new Uint8Array([9]));
    await useCopy(d, { copy, original: "img/p.png", binary: true });
    expect([...(await io.readBinary("r", "img/p.png"))]).toEqual([1, 1]);
    expect(await io.exists("r", copy)).toBe(false);
  });

  it("a copy without an original is refused and nothing changes", async () => {
    const { io, d } = await setup();
    const copy = "gone.conflict-2026-12-13T10-00-00.md";
    await io.write("r", copy, "x");
    await expect(useCopy(d, { copy, original: null, binary: false })).rejects.toThrow("找不到它对应的笔记");
    expect(await io.list("r")).toEqual([copy]);
  });
});
