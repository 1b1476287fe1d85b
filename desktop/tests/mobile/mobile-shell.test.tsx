// @vitest-environment jsdom
// The phone layout's wiring that a browser run does not reach cheaply: the
// sync button and toast, the banners, and the fragment kept for back.
import { act } from "react";
import { afterEach, describe, expect, test, vi } from "vitest";
import { registerSyncState, registry } from "../../src/host/registry";
import { MobileShell } from "../../src/mobile/MobileShell";
import { MemoryVaultIO } from "../../src/sync/memory-io";
import { ContentIndex } from "../../src/sync/content-index";
import { PROGRESS_EVERY_MS, SyncProgressFeed } from "../../src/sync/progress-feed";
import type { WorkspaceModel } from "../../src/workspace/model";
import type { SyncReport } from "../../src/workspace/syncPort";
import { click, flush, mount, typeInto, type Mounted } from "../workspace/support";
// The services the phone layout reaches (pictures, the move dialog), provided as in the app.
import "../../src/attachments/register";
import "../../src/palette/register";

const report = (r: Partial<SyncReport> = {}): SyncReport => ({ pushed: 0, pulled: 0, merged: 0, conflicts: [], errors: [], ...r }) as SyncReport;

function makeModel(over: Partial<WorkspaceModel> = {}): WorkspaceModel {
  const ops = {
    sync: vi.fn(async () => undefined),
    requestLogin: vi.fn(),
    toast: vi.fn(),
    openNote: vi.fn(async () => undefined),
    onMoves: () => () => undefined,
    vaults: { create: vi.fn(), remove: vi.fn(), bind: vi.fn(), unbind: vi.fn(), resumePick: vi.fn() },
  };
  const overlays = { isOpen: () => false, open: vi.fn(), close: vi.fn(), argOf: () => undefined, openIds: [] };
  return {
    account: null,
    vault: { id: -1, name: "本机", cursor: 0, versions: {}, bases: {} },
    placeholder: false,
    vaults: [],
    files: ["a.md"],
    io: new MemoryVaultIO(),
    root: "opfs://local",
    allFiles: ["a.md"],
    emptyDirs: [],
    allPaths: ["a.md"],
    filesVersion: 1,
    sortMode: "name",
    setSortMode: vi.fn(),
    mtimeOf: () => undefined,
    refreshFiles: vi.fn(async () => undefined),
    mainNote: null,
    splitNote: null,
    mainKey: "",
    splitKey: "",
    contentIndex: new ContentIndex(),
    indexVersion: 0,
    viewMode: "edit",
    setViewMode: vi.fn(),
    sidebarOpen: true,
    toggleSidebar: vi.fn(),
    appearance: { theme: "light" },
    setAppearance: vi.fn(),
    toggleTheme: vi.fn(),
    prefs: { livePreview: true, titleSync: true },
    setPreferences: vi.fn(),
    mobile: true,
    tabs: [],
    activeTab: null,
    syncing: false,
    lastReport: null,
    sessionExpired: false,
    settingsOpen: false,
    setSettingsOpen: vi.fn(),
    overlays,
    viewerPath: null,
    ops,
    ...over,
  } as unknown as WorkspaceModel;
}

const account = { serverUrl: "http://127.0.0.1:9", email: "a@b.c", userId: 1 };
let m: Mounted | null = null;
afterEach(() => {
  m?.unmount();
  m = null;
  vi.useRealTimers();
  history.replaceState(null, "", "/");
});

const button = (name: string) => [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === name || b.getAttribute("aria-label") === name);
const toastText = () => document.querySelector(".m-sync-toast")?.textContent ?? null;

describe("sync button and toast", () => {
  test("signed out, the sync button asks for the login", async () => {
    const model = makeModel();
    m = mount(<MobileShell model={model} />);
    await flush();
    const b = button("登录后同步");
    expect(b?.getAttribute("title")).toBe("本地模式：点此登录后多端同步");
    click(b);
    expect(model.ops.requestLogin).toHaveBeenCalledOnce();
    expect(model.ops.sync).not.toHaveBeenCalled();
  });

  test("a running import shows in the top bar until it ends; a sync shows as a sync", async () => {
    let model = makeModel({ account });
    m = mount(<MobileShell model={model} />);
    await flush();
    const sign = () => document.querySelector(".m-sync-dot")?.getAttribute("aria-label") ?? null;
    expect(sign()).toBeNull();
    // A feature's work under way, as the import tells it.
    let running = false;
    const listeners = new Set<() => void>();
    const set = (on: boolean) => act(() => ((running = on), listeners.forEach((fn) => fn())));
    registerSyncState({
      id: "test-work",
      subscribe: (fn) => (listeners.add(fn), () => void listeners.delete(fn)),
      get: () => (running ? { label: "导入中", title: "正在导入 Obsidian 笔记", busy: true } : null),
    });
    m.unmount();
    m = mount(<MobileShell model={model} />);
    await flush();
    set(true);
    try {
      await flush();
      expect(sign()).toBe("导入中");
      expect(document.querySelector(".m-sync-dot")?.getAttribute("title")).toBe("正在导入 Obsidian 笔记");
      model = { ...model, syncing: true };
      m.render(<MobileShell model={model} />);
      expect(sign()).toBe("同步中");
      model = { ...model, syncing: false };
      m.render(<MobileShell model={model} />);
      expect(sign()).toBe("导入中");
      set(false);
      expect(sign()).toBeNull();
    } finally {
      registry.syncStates.splice(registry.syncStates.findIndex((s) => s.id === "test-work"), 1);
    }
  });

  test("a sync the user asked for ends in a toast for 2.2 s; one that moved nothing on its own says nothing", async () => {
    vi.useFakeTimers();
    let model = makeModel({ account });
    m = mount(<MobileShell model={model} />);
    await flush();
    click(button("立即同步"));
    expect(model.ops.sync).toHaveBeenCalledOnce();
    model = { ...model, syncing: true };
    m.render(<MobileShell model={model} />);
    expect(button("同步中")).toBeTruthy();
    expect(document.querySelector(".m-sync-dot")?.getAttribute("aria-label")).toBe("同步中");
    model = { ...model, syncing: false, lastReport: report({ pushed: 2, pulled: 1 }) };
    m.render(<MobileShell model={model} />);
    expect(toastText()).toBe("已同步 ↑2 ↓1");
    act(() => void vi.advanceTimersByTime(2199));
    expect(toastText()).toBe("已同步 ↑2 ↓1");
    act(() => void vi.advanceTimersByTime(1));
    expect(toastText()).toBeNull();

    // A background sync: quiet unless it moved something.
    model = { ...model, syncing: true };
    m.render(<MobileShell model={model} />);
    model = { ...model, syncing: false, lastReport: report() };
    m.render(<MobileShell model={model} />);
    expect(toastText()).toBeNull();
    model = { ...model, syncing: true };
    m.render(<MobileShell model={model} />);
    model = { ...model, syncing: false, lastReport: report({ pulled: 3, conflicts: ["x.md"] }) };
    m.render(<MobileShell model={model} />);
    expect(toastText()).toBe("↑0 ↓3 · 冲突1");
  });

  test("a long run shows how far it is where the toast goes, and the figure gives way to the toast", async () => {
    vi.useFakeTimers();
    const feed = new SyncProgressFeed();
    let model = makeModel({ account, syncProgress: feed });
    m = mount(<MobileShell model={model} />);
    await act(async () => undefined);
    click(button("立即同步"));
    model = { ...model, syncing: true };
    m.render(<MobileShell model={model} />);
    act(() => feed.report({ phase: "upload", done: 120, total: 10100 }));
    expect(toastText()).toBeNull(); // a short run shows no figure
    act(() => void vi.advanceTimersByTime(PROGRESS_EVERY_MS));
    expect(toastText()).toBe("同步中 上传 120/10100");
    act(() => feed.report({ phase: "download", done: 7, total: 40 }));
    act(() => void vi.advanceTimersByTime(PROGRESS_EVERY_MS));
    expect(toastText()).toBe("同步中 下载 7/40");
    // An expired session stops counting: the banner asks for the login instead.
    m.render(<MobileShell model={{ ...model, sessionExpired: true }} />);
    expect(toastText()).toBeNull();
    m.render(<MobileShell model={model} />);
    expect(toastText()).toBe("同步中 下载 7/40");
    act(() => feed.report(null));
    model = { ...model, syncing: false, lastReport: report({ pushed: 10100 }) };
    m.render(<MobileShell model={model} />);
    expect(toastText()).toBe("已同步 ↑10100 ↓0");
  });

  test("an asked-for sync with errors shows the error banner instead of a toast", async () => {
    let model = makeModel({ account });
    m = mount(<MobileShell model={model} />);
    await flush();
    click(button("立即同步"));
    model = { ...model, syncing: true };
    m.render(<MobileShell model={model} />);
    model = { ...model, syncing: false, lastReport: report({ errors: ["network_error: 连不上"] }) };
    m.render(<MobileShell model={model} />);
    expect(toastText()).toBeNull();
    expect(document.querySelector(".m-banner")?.textContent).toBe("⚠ network_error: 连不上");
  });
});

describe("banners", () => {
  test("an expired session offers the login; withheld deletions open the sync status", async () => {
    const model = makeModel({ account, sessionExpired: true, lastReport: report({ massDelete: { missing: 4, known: 4, paths: [] } }) });
    m = mount(<MobileShell model={model} />);
    await flush();
    expect(document.querySelector(".m-banner span")?.textContent).toBe("⚠ 登录已过期，笔记不会丢");
    click(button("重新登录"));
    expect(model.ops.requestLogin).toHaveBeenCalledOnce();
    m.render(<MobileShell model={{ ...model, sessionExpired: false }} />);
    expect(document.querySelector(".m-banner span")?.textContent).toBe("⚠ 本地少了 4 篇，已暂停删除");
    click(button("查看"));
    expect(model.overlays.open).toHaveBeenCalledWith("syncStatus");
  });
});

describe("back navigation", () => {
  test("the drawer pushes its fragment, a history pop closes it, and leaving the layout drops the fragment", async () => {
    const model = makeModel();
    m = mount(<MobileShell model={model} />);
    await flush();
    click(button("打开文件列表"));
    expect(location.hash).toBe("#drawer");
    expect(document.querySelector(".m-drawer.open")).toBeTruthy();
    act(() => void window.dispatchEvent(new PopStateEvent("popstate")));
    expect(document.querySelector(".m-drawer.open")).toBeNull();

    click(button("打开文件列表"));
    expect(location.hash).toBe("#drawer");
    m.unmount();
    m = null;
    expect(location.hash).toBe("");
  });

  test("a fragment present at start opens nothing and is dropped", async () => {
    history.replaceState(null, "", "/#sheet");
    m = mount(<MobileShell model={makeModel()} />);
    await flush();
    expect(location.hash).toBe("");
    expect(document.querySelector(".m-sheet2")).toBeNull();
  });
});

describe("the drawer's tree at ten thousand notes", () => {
  test("draws a screenful of rows; scrolling draws the far ones, a tap opens one, folding shrinks the list", async () => {
    const files = Array.from({ length: 10_000 }, (_, i) => `f${String(Math.floor(i / 1000)).padStart(2, "0")}/n${String(i).padStart(5, "0")}.md`);
    const model = makeModel({ files, allFiles: files, allPaths: files });
    m = mount(<MobileShell model={model} />);
    await flush();
    click(button("打开文件列表"));
    const rows = () => [...document.querySelectorAll(".m-tree [role=treeitem]")] as HTMLElement[];
    const tree = document.querySelector(".m-tree") as HTMLElement;
    // 10 folders and 10,000 notes, all open, in a list of full height.
    expect(tree.style.height).toBe(`${10_010 * 40}px`);
    expect(rows().length).toBeGreaterThan(10);
    expect(rows().length).toBeLessThan(100);
    expect(rows()[0].dataset.path).toBe("f00");

    // Scrolling the drawer's body to the 7,000th note draws its row, at its place.
    const body = document.querySelector(".m-drawer-body") as HTMLElement;
    const at = 7 * 1001 + 1 + 0; // f07's first note: 7 folders of 1,000 notes and a folder row each before it, then f07's row
    act(() => {
      body.scrollTop = at * 40;
      body.dispatchEvent(new Event("scroll"));
    });
    const far = rows().find((r) => r.dataset.path === "f07/n07000.md");
    expect(far?.style.top).toBe(`${at * 40}px`);
    expect(rows().length).toBeLessThan(100);
    click(far);
    expect(model.ops.openNote).toHaveBeenCalledWith("f07/n07000.md");

    // Folding the first folder takes its 1,000 rows out of the list.
    act(() => {
      body.scrollTop = 0;
      body.dispatchEvent(new Event("scroll"));
    });
    click(rows().find((r) => r.dataset.path === "f00"));
    expect(tree.style.height).toBe(`${9_010 * 40}px`);
    expect(rows()[1].dataset.path).toBe("f01");
  });
});

describe("the drawer's search", () => {
  test("says the index is building while the vault's notes are first read, never 'no match'; once read, a missing word is 'no match'", async () => {
    const contentIndex = new ContentIndex();
    const model = makeModel({ contentIndex });
    m = mount(<MobileShell model={model} />);
    await flush();
    click(button("打开文件列表"));
    typeInto(document.querySelector('input[aria-label="搜索笔记"]') as HTMLInputElement, "apple");
    await flush();
    const shown = () => document.querySelector(".m-drawer-body")?.textContent ?? "";
    expect(shown()).toBe("正在建立索引…");
    // Read through: now a word nowhere is "no match".
    contentIndex.ready = true;
    m.render(<MobileShell model={{ ...model, indexVersion: 1 }} />);
    await flush();
    expect(shown()).toBe("没有匹配的笔记");
  });
});
