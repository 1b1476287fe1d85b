// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { CommandPalette, MoveDialog, TagDialog, folderList, moveChoices, tagChips } from "../../src/palette/CommandPalette";
import type { PaletteState } from "../../src/host/services";
import { LISTED, paletteCommands, paletteKeyAction } from "../../src/palette/commands";
import { commandRows, displayPath, fuzzyMatch, searchRows, switcherRows } from "../../src/palette/fuzzy";
import { click, key, mount, typeInto, type Mounted } from "../workspace/support";

let m: Mounted | null = null;
afterEach(() => {
  m?.unmount();
  m = null;
});

describe("fuzzy match", () => {
  it.each([
    // query, title, score, ranges
    ["ab", "a-b", 32, [[0, 1], [2, 3]]],
    ["ba", "ab", null, null],
    ["", "anything", 0, []],
    ["   ", "anything", 0, []],
    // consecutive: 1 + 6, then 8; + 20; gap 0
    ["ab", "abc", 35, [[0, 2]]],
    // "c" at 2 after "/": 1 + 4 + (20 − 2) − 0
    ["c", "a/c", 23, [[2, 3]]],
    // blanks in the query are skipped; case is ignored
    // ("t" is found first inside "note", after a letter)
    ["N T", "my Note Title", 1 + 4 + 1 + (20 - 3) - Math.floor((5 - 3 - 2 + 1) / 2), [[3, 4], [5, 6]]],
    // Chinese separators count
    ["记", "读书、笔记", 1 + 0 + 20 - 4, [[4, 5]]],
    ["笔", "读书、笔记", 1 + 4 + 20 - 3, [[3, 4]]],
    // a character outside the basic plane is matched whole
    ["😀x", "a😀x", 1 + 8 + 19, [[1, 4]]],
  ])("%j in %j", (q, title, score, ranges) => {
    const r = fuzzyMatch(title as string, q as string);
    if (score === null) expect(r).toBeNull();
    else expect(r).toEqual({ score, ranges });
  });

  it("shows paths as folder / name", () => {
    expect(displayPath("a/b/c.md")).toBe("a/b / c");
    expect(displayPath("x.MarkDown")).toBe("x");
    expect(displayPath("/x.md")).toBe("x");
  });
});

const docs = ["z.md", "work/plan.md", "work/notes.md", "a/b.md"].map((path) => ({ path, content: "hello " + path }));

describe("rows", () => {
  it("orders commands by score, keeping the list order on ties", () => {
    const cmds = ["打开回收站", "打开标签面板", "设置"].map((label, i) => ({ id: "c" + i, label, run: () => undefined }));
    expect(commandRows(cmds, "").map((r) => r.title)).toEqual(["打开回收站", "打开标签面板", "设置"]);
    expect(commandRows(cmds, "标签").map((r) => r.title)).toEqual(["打开标签面板"]);
    expect(commandRows(cmds, "打开").map((r) => r.title)).toEqual(["打开回收站", "打开标签面板"]);
  });

  it("puts recent notes first in the switcher, marked while the query is empty, 30 at most", () => {
    const open = vi.fn();
    const rows = switcherRows(docs, ["a/b.md", "work/notes.md", "gone.md"], "  ", open);
    expect(rows.map((r) => [r.title, r.preview])).toEqual([
      ["a / b", ["最近打开"]],
      ["work / notes", ["最近打开"]],
      ["z", []],
      ["work / plan", []],
    ]);
    rows[0].run();
    expect(open).toHaveBeenCalledWith("a/b.md");
    expect(switcherRows(docs, ["work/notes.md"], "wp", open).map((r) => r.title)).toEqual(["work / plan"]);
    // Score first with a query; recency breaks ties.
    expect(switcherRows(docs, ["work/notes.md"], "work", open).map((r) => r.title)).toEqual(["work / notes", "work / plan"]);
    const many = Array.from({ length: 50 }, (_, i) => ({ path: `n${i}.md`, content: "" }));
    expect(switcherRows(many, [], "", open)).toHaveLength(30);
    expect(switcherRows(many, [], "x".repeat(10_000), open)).toEqual([]);
  });

  it("searches the vault with preview lines, or lists the first notes", () => {
    const rows = searchRows(docs, "plan", () => undefined);
    expect(rows.map((r) => [r.title, r.preview])).toEqual([["work / plan", ["hello work/plan.md"]]]);
    expect(searchRows(docs, " ", () => undefined).map((r) => r.title)).toEqual(["z", "work / plan", "work / notes", "a / b"]);
  });
});

const state: PaletteState = { vaultActive: true, splitOpen: false, theme: "light", version: null, signedIn: false, noteOpen: false };

describe("commands and keys", () => {
  it("shows a listed command only with its condition and something to run", () => {
    const run = () => undefined;
    const all = Object.fromEntries(LISTED.map((c) => [c.id, run]));
    expect(paletteCommands(state, all).map((c) => c.id)).toEqual([
      "new-note", "new-folder", "import-obsidian", "daily", "graph", "sync-status", "split", "from-template", "toggle-theme", "settings", "trash", "tags",
    ]);
    const labels = paletteCommands({ ...state, splitOpen: true, theme: "dark", signedIn: true, noteOpen: true, version: "1.2.3" }, all).map((c) => c.label);
    expect(labels).toContain("关闭左右分栏");
    expect(labels).toContain("切换到浅色主题");
    expect(labels).toContain("添加设备（配对码）");
    expect(labels[labels.length - 1]).toBe("检查更新（当前 v1.2.3）");
    // A registered command fills a listed id without an action; others follow.
    const reg = [{ id: "history", label: "x", run }, { id: "extra", label: "别的", run }];
    expect(paletteCommands({ ...state, noteOpen: true }, { "new-note": run }, reg).map((c) => [c.id, c.label])).toEqual([
      ["new-note", "新建笔记"],
      ["history", "查看文件历史（找回误改的内容）"],
      ["extra", "别的"],
    ]);
  });

  it.each([
    [{ key: "k", ctrlKey: true, metaKey: false }, true, "search"],
    [{ key: "O", ctrlKey: false, metaKey: true }, true, "switcher"],
    [{ key: "p", ctrlKey: true, metaKey: false }, true, "commands"],
    [{ key: ",", ctrlKey: true, metaKey: false }, false, "settings"],
    [{ key: "k", ctrlKey: true, metaKey: false }, false, null],
    [{ key: "k", ctrlKey: false, metaKey: false }, true, null],
  ])("%j with a vault %s gives %s", (e, v, want) => expect(paletteKeyAction(e, v)).toBe(want));
});

describe("overlay and dialogs", () => {
  it("selects with the arrows, runs with Enter and closes", () => {
    const ran: string[] = [];
    const onClose = vi.fn();
    const cmds = ["一", "二", "三"].map((label) => ({ id: label, label, run: () => ran.push(label) }));
    m = mount(<CommandPalette mode="commands" docs={[]} recent={[]} commands={cmds} onOpenNote={() => undefined} onClose={onClose} />);
    const input = m.host.querySelector<HTMLInputElement>(".palette-input")!;
    expect(document.activeElement).toBe(input);
    expect(input.placeholder).toBe("输入命令名…");
    key(input, "ArrowDown");
    key(input, "ArrowDown");
    key(input, "ArrowDown");
    expect(m.host.querySelector(".palette-item.active")!.textContent).toBe("三");
    key(input, "ArrowUp");
    key(input, "Enter");
    expect(ran).toEqual(["二"]);
    expect(onClose).toHaveBeenCalledTimes(1);
    typeInto(input, "zzz");
    expect(m.host.querySelector(".palette-empty")!.textContent).toBe("无结果");
    typeInto(input, "三");
    expect(m.host.querySelector(".pi-hit")!.textContent).toBe("三");
    key(input, "Escape");
    expect(onClose).toHaveBeenCalledTimes(2);
    expect(m.host.querySelector(".palette-foot")!.textContent).toBe("↑↓ 选择 · Enter 打开 · Esc 关闭");
  });

  it("lists the move dialog's folders without the moved folder and below, current one shown but not chosen", () => {
    const folders = folderList(["a/x.md", "a/b/y.md", "c/d/z.png", "top.md"], ["empty", "a/b"]);
    expect(folders).toEqual(["a", "a/b", "c", "c/d", "empty"].sort(new Intl.Collator("zh-Hans-CN").compare));
    expect(moveChoices("a", true, folders)).toEqual(["", ...folders.filter((f) => f !== "a" && !f.startsWith("a/"))]);
    const onPick = vi.fn();
    m = mount(<MoveDialog source="a/x.md" isFolder={false} folders={folders} onPick={onPick} onClose={() => undefined} />);
    expect(m.host.querySelector(".dlg-title")!.textContent).toBe("移动「x.md」到…");
    const here = m.host.querySelector<HTMLButtonElement>(".move-item.here")!;
    expect([here.disabled, here.textContent]).toEqual([true, "a当前位置"]);
    click(m.host.querySelector(".move-item"));
    expect(onPick).toHaveBeenCalledWith("");
    m.render(<MoveDialog source="only" isFolder folders={["only"]} onPick={onPick} onClose={() => undefined} />);
    expect(m.host.querySelector(".dlg-desc")!.textContent).toBe("还没有别的文件夹。先用「新建文件夹」建一个。");
  });

  it("shows tag chips by count and picks one", () => {
    const tdocs = [
      { path: "a.md", content: "#x #y" },
      { path: "b.md", content: "#y" },
    ];
    expect(tagChips(tdocs)).toEqual([
      { tag: "y", count: 2 },
      { tag: "x", count: 1 },
    ]);
    const onPick = vi.fn();
    m = mount(<TagDialog docs={tdocs} onPick={onPick} onClose={() => undefined} />);
    expect(m.host.querySelector(".tag-chip")!.textContent).toBe("#y 2");
    click(m.host.querySelector(".tag-chip"));
    expect(onPick).toHaveBeenCalledWith("y");
  });
});
