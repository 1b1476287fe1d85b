// @vitest-environment jsdom
// The resize handle, the right panel's tabs and rail, and the history panel
// driven as a user clicks through them.
import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { HistoryPanel, type HistoryProps, type HistorySource } from "../../src/panels/HistoryPanel";
import { dragWidth, keyWidth, resizablePanel, type ResizableOptions } from "../../src/panels/resizable";
import { RightPanel, type PanelTab } from "../../src/panels/RightPanel";
import { LinksPanel } from "../../src/panels/LinksPanel";
import { OutlinePanel } from "../../src/outline/OutlinePanel";
import { BacklinkIndex } from "../../src/panels/links";
import type { HistoryEntry } from "../../src/sync/history";
import { click, flush, key, mount, type Mounted } from "../workspace/support";
import { fullTime } from "../../src/panels/labels";

let m: Mounted | null = null;
afterEach(() => {
  m?.unmount();
  m = null;
});

function memStorage(init: Record<string, string> = {}): Storage {
  const map = new Map(Object.entries(init));
  return {
    getItem: (k: string) => map.get(k) ?? null,
    setItem: (k: string, v: string) => void map.set(k, v),
    removeItem: (k: string) => void map.delete(k),
    clear: () => map.clear(),
    key: () => null,
    get length() {
      return map.size;
    },
  } as Storage;
}

describe("resizing rules", () => {
  const o = { defaultWidth: 248, min: 200, max: 520 };
  it.each([
    ["ArrowLeft", false, "right", 300, 284],
    ["ArrowLeft", true, "right", 300, 236],
    ["ArrowRight", false, "right", 300, 316],
    ["ArrowLeft", false, "left", 300, 316],
    ["ArrowRight", true, "left", 300, 236],
    ["ArrowLeft", true, "right", 210, 200],
    ["ArrowRight", true, "right", 500, 520],
    ["Home", false, "left", 300, 200],
    ["End", false, "left", 300, 520],
    ["Enter", false, "left", 300, 248],
    ["a", false, "left", 300, null],
  ] as const)("%s (shift %s) on a %s-edge panel of %i gives %s", (k, shift, edge, w, want) => {
    expect(keyWidth(k, shift, w, { ...o, edge })).toBe(want);
  });

  it("drags: a left-edge panel widens when dragged left, always within bounds", () => {
    expect(dragWidth(248, -40, "left", 200, 520)).toBe(288);
    expect(dragWidth(248, 40, "right", 200, 520)).toBe(288);
    expect(dragWidth(248, 1000, "left", 200, 520)).toBe(200);
    expect(dragWidth(248, -1000, "left", 200, 520)).toBe(520);
    expect(dragWidth(248, 10.6, "right", 200, 520)).toBe(259);
  });

  function Probe({ o }: { o: ResizableOptions }) {
    const r = resizablePanel(o);
    return <div {...r.handleProps} data-width={r.width} />;
  }

  it("the handle reads, keys, double-clicks and stores its width", () => {
    const st = memStorage({ k: "1000" });
    m = mount(<Probe o={{ key: "k", storage: st, defaultWidth: 264, min: 200, max: 520, edge: "right", label: "侧栏" }} />);
    const h = m.host.querySelector<HTMLElement>("[role=separator]")!;
    expect(h.dataset.width).toBe("520");
    expect(h.getAttribute("aria-label")).toBe("侧栏宽度（方向键调整，双击复位）");
    expect(h.getAttribute("aria-valuemax")).toBe("520");
    expect(h.tabIndex).toBe(0);
    key(h, "ArrowLeft");
    expect(h.dataset.width).toBe("504");
    expect(st.getItem("k")).toBe("504");
    act(() => {
      h.dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    });
    expect(st.getItem("k")).toBe("264");
  });

  it.each([
    ["abc", "264"],
    ["", "264"],
    ["150", "200"],
    ["333.4", "333"],
  ])("a stored %j starts at %s", (raw, want) => {
    m = mount(<Probe o={{ key: "k", storage: memStorage({ k: raw }), defaultWidth: 264, min: 200, max: 520, edge: "right", label: "侧栏" }} />);
    expect(m.host.querySelector<HTMLElement>("[role=separator]")!.dataset.width).toBe(want);
    m.unmount();
    m = null;
  });
});

const noop = () => undefined;
const tabs = (host: HTMLElement) => [...host.querySelectorAll("[role=tab]")].map((t) => t.textContent);

describe("right panel", () => {
  it("rail, tabs, outline jump and links", () => {
    const toggle = vi.fn();
    const panelTabs: PanelTab[] = [
      { id: "outline", label: "大纲", body: () => <OutlinePanel path="a.md" text={"# One\ntext\n## Two"} /> },
      {
        id: "links",
        label: "反向链接（3）",
        body: () => <LinksPanel wikiOut={["X"]} wikiBack={["n/b.md", "c.markdown", "d.md"]} onOpenWiki={openWiki} onOpenWikiPath={openPath} />,
      },
    ];
    const openWiki = vi.fn();
    const openPath = vi.fn();
    m = mount(<RightPanel tabs={panelTabs} collapsed onToggle={toggle} width={248} />);
    click(m.host.querySelector("[title='展开大纲与反链']"));
    expect(toggle).toHaveBeenCalledTimes(1);

    const jumps: unknown[] = [];
    const onJump = (e: Event) => jumps.push((e as CustomEvent).detail);
    window.addEventListener("pelnik-jump", onJump);
    m.render(<RightPanel tabs={panelTabs} collapsed={false} onToggle={toggle} width={248} />);
    expect(tabs(m.host)).toEqual(["大纲", "反向链接（3）"]);
    expect(m.host.querySelector<HTMLElement>(".right-panel")!.style.width).toBe("248px");
    const hs = [...m.host.querySelectorAll<HTMLElement>(".rp-h")];
    expect(hs.map((h) => [h.textContent, h.className, h.title])).toEqual([
      ["One", "rp-h rp-h1", "One"],
      ["Two", "rp-h rp-h2", "Two"],
    ]);
    click(hs[1]);
    window.removeEventListener("pelnik-jump", onJump);
    expect(jumps).toEqual([{ offset: 11, path: "a.md", editorId: "main" }]);

    click(m.host.querySelectorAll("[role=tab]")[1]);
    const links = [...m.host.querySelectorAll<HTMLElement>(".rp-link")];
    expect(links.map((l) => l.textContent)).toEqual(["X", "b", "c", "d"]);
    click(links[0]);
    click(links[1]);
    expect(openWiki).toHaveBeenCalledWith("X");
    expect(openPath).toHaveBeenCalledWith("n/b.md");
    click(m.host.querySelector("[title='收起']"));
    expect(toggle).toHaveBeenCalledTimes(2);
  });

  it("empty texts, and a wanted tab is shown and consumed", () => {
    m = mount(<OutlinePanel path="a.md" text="plain" />);
    expect(m.host.textContent).toBe("这篇还没有标题");
    m.render(<LinksPanel wikiOut={[]} wikiBack={[]} onOpenWiki={noop} onOpenWikiPath={noop} />);
    expect(m.host.textContent).toBe("这篇还没有双链。在正文里写 [[笔记名]] 建立联系。");
    const consumed = vi.fn();
    const panelTabs: PanelTab[] = [
      { id: "outline", label: "大纲", body: () => <i>outline</i> },
      { id: "history", label: "历史", hint: "这篇笔记的历史版本：本机快照 + 云端每一版，可对照、可恢复", body: () => <i>history body</i> },
    ];
    m.render(<RightPanel tabs={panelTabs} collapsed={false} onToggle={noop} width={300} />);
    expect(m.host.querySelector(".rp-body")!.textContent).toBe("outline");
    m.render(<RightPanel tabs={panelTabs} collapsed={false} onToggle={noop} width={300} wantTab="history" onWantTabConsumed={consumed} />);
    expect(consumed).toHaveBeenCalled();
    expect(m.host.querySelector(".rp-body")!.textContent).toBe("history body");
    expect(m.host.querySelector<HTMLElement>(".rp-tab.on")!.title).toBe("这篇笔记的历史版本：本机快照 + 云端每一版，可对照、可恢复");
  });
});

describe("backlink index", () => {
  it("lists other notes linking to the title and re-reads only changed notes", () => {
    const idx = new BacklinkIndex();
    const docs = [
      { path: "a.md", content: "[[b]] and [[a]]" },
      { path: "x/c.md", content: "[[b|alias]]" },
      { path: "d.md", content: "[[bb]]" },
      { path: "b.md", content: "[[b]]" },
    ];
    idx.update(docs);
    expect(idx.backlinks("folder/b.md")).toEqual(["a.md", "b.md", "x/c.md"]);
    expect(idx.backlinks("b.md")).toEqual(["a.md", "x/c.md"]);
    idx.update([{ path: "a.md", content: "none" }, docs[1]]);
    expect(idx.backlinks("b.md")).toEqual(["x/c.md"]);
  });
});

function entry(over: Partial<HistoryEntry> & { text?: string; fail?: string }): HistoryEntry {
  const { text = "", fail, ...rest } = over;
  return {
    id: "local:" + Math.random(),
    kind: "local",
    at: Date.now() - 120_000,
    load: async () => {
      if (fail) throw new Error(fail);
      return text;
    },
    ...rest,
  };
}

describe("history panel", () => {
  function setup(
    list: HistoryEntry[],
    opts: { error?: string | null; cloud?: boolean; current?: string; restore?: (p: string, t: string) => Promise<void>; deletedAt?: number } = {},
  ) {
    const toast = vi.fn();
    const onRestore = vi.fn(opts.restore ?? (async () => undefined));
    const entries = vi.fn(async () => ({ entries: list, error: opts.error ?? null, deletedAt: opts.deletedAt ?? null }));
    const history: HistorySource = { cloud: opts.cloud ?? true, entries };
    const props: HistoryProps = { path: "n.md", current: opts.current ?? "a\nb\nc", history, onRestore, toast };
    m = mount(<HistoryPanel {...props} />);
    return { toast, onRestore, entries, props };
  }
  const items = () => [...m!.host.querySelectorAll<HTMLElement>("[role=option]")];
  const text = (sel: string) => m!.host.querySelector(sel)?.textContent ?? null;

  it("no note, local mode and no history", async () => {
    m = mount(<HistoryPanel path={null} current="" history={{ cloud: false, entries: async () => ({ entries: [], error: null }) }} onRestore={async () => undefined} toast={noop} />);
    expect(m.host.textContent).toBe("打开一篇笔记，这里会列出它的历史版本。");
    m.unmount();
    setup([], { cloud: false });
    await flush();
    expect(text(".hp-count")).toBe("没有历史");
    expect(m!.host.textContent).toContain("本地模式只有本机快照");
    expect(m!.host.textContent).toContain("还没有历史。每次改动落盘前会自动留一张快照（同一篇 5 分钟一张，保留 30 天）。");
  });

  it("lists both sources, diffs, switches to full, copies and restores", async () => {
    const cloud = entry({ id: "cloud:3", kind: "cloud", version: 3, mine: false, size: 2048, text: "a\nB\nc", at: Date.now() - 30_000 });
    const snap = entry({ text: "a\nb\nc" });
    const { toast, onRestore, entries } = setup([cloud, snap], { error: "连不上" });
    await flush();
    expect(text(".hp-count")).toBe("2 个版本");
    expect(text(".hp-error")).toBe("云端版本读不到：连不上（本机快照照常可用）");
    expect(items().map((i) => i.textContent)).toEqual(["刚才云端 v3 · 另一台设备2.0 KB", "2 分钟前本机快照"]);
    expect(items()[0].title).toMatch(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d · 2\.0 KB$/);

    click(items()[1]);
    await flush();
    expect(text(".hp-body")).toBe("这一版和现在一模一样。");
    expect(m!.host.querySelector<HTMLButtonElement>(".hp-foot .primary")!.disabled).toBe(true);

    click(items()[0]);
    await flush();
    expect(items()[0].getAttribute("aria-selected")).toBe("true");
    const rows = [...m!.host.querySelectorAll(".hp-row")].map((r) => r.textContent);
    expect(rows).toEqual([" a", "\u2212b", "+B", " c"]);
    click([...m!.host.querySelectorAll(".hp-tab")][1]);
    expect(text(".hp-full")).toBe("a\nB\nc");

    const writeText = vi.fn(async () => undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    click([...m!.host.querySelectorAll(".hp-foot .btn")][0]);
    await flush();
    expect(writeText).toHaveBeenCalledWith("a\nB\nc");
    expect(toast).toHaveBeenLastCalledWith("已复制这一版的全文", "ok");

    click(m!.host.querySelector(".hp-foot .primary"));
    await flush();
    expect(onRestore).toHaveBeenCalledWith("n.md", "a\nB\nc");
    expect(toast).toHaveBeenLastCalledWith("已恢复到 刚才 的版本（Ctrl+Z 或再选一版可以改回来）", "ok");
    expect(m!.host.querySelector(".hp-detail")).toBeNull();
    expect(entries).toHaveBeenCalledTimes(2);
  });

  it("an earlier file's versions at the same path come after a divider naming the deletion, not as the note's", async () => {
    const deletedAt = Date.now() - 3_600_000;
    const own = entry({ id: "cloud:3", kind: "cloud", version: 3, mine: true, text: "a\nb\nc", at: Date.now() - 30_000 });
    const gone = entry({ id: "cloud:2", kind: "cloud", version: 2, deleted: true, at: deletedAt, earlier: true });
    const old = entry({ id: "cloud:1", kind: "cloud", version: 1, text: "another note", at: deletedAt - 60_000, earlier: true });
    setup([own, gone, old], { deletedAt });
    await flush();
    expect(text(".hp-count")).toBe("1 个版本");
    const list = m!.host.querySelector(".hp-list")!;
    expect([...list.children].map((c) => c.getAttribute("role"))).toEqual(["option", "separator", "option", "option"]);
    expect(text(".hp-divider")).toBe("以下是 " + fullTime(deletedAt) + " 删除之前的同名文件的版本，不是这篇笔记的");
    click(items()[2]);
    await flush();
    expect(text(".hp-earlier")).toBe("这一版属于 " + fullTime(deletedAt) + " 删除之前的同名文件，不是这篇笔记的历史。");
    expect(text(".hp-full") ?? text(".hp-diff")).toContain("another note");

    // Only an earlier file's versions: the note itself has none yet.
    m!.unmount();
    setup([old], { deletedAt });
    await flush();
    expect(text(".hp-count")).toBe("没有历史");
    expect(m!.host.textContent).toContain("还没有历史。");
    expect(items()).toHaveLength(1);
  });

  it("a version that cannot be read, a delete, and a failed restore", async () => {
    const broken = entry({ id: "cloud:5", kind: "cloud", version: 5, fail: "404 blob" });
    const del = entry({ id: "cloud:4", kind: "cloud", version: 4, deleted: true, mine: true });
    const ok = entry({ text: "old" });
    const { toast } = setup([broken, del, ok], { restore: async () => Promise.reject(new Error("磁盘满了")) });
    await flush();
    click(items()[0]);
    await flush();
    expect(toast).toHaveBeenLastCalledWith("读取这一版失败：404 blob", "error");
    expect(m!.host.querySelector(".hp-detail")).toBeNull();

    click(items()[1]);
    await flush();
    expect(text(".hp-detail")).toContain("这一步是删除，没有内容。选它上面一版可以看到删除前的样子。");
    expect(text(".hp-detail")).toContain("云端 v4 · 删除");
    expect(m!.host.querySelector(".hp-foot")).toBeNull();

    click(items()[2]);
    await flush();
    click(m!.host.querySelector(".hp-foot .primary"));
    await flush();
    expect(toast).toHaveBeenLastCalledWith("恢复失败：磁盘满了", "error");
    expect(m!.host.querySelector(".hp-detail")).not.toBeNull();
  });
});
