// @vitest-environment jsdom
// PDF export through the print panel or the shell, the sync item's states,
// stored panel widths, and the title bar's window frame.
import { afterEach, expect, test, vi } from "vitest";
import { exportPdf, printHtml } from "../../src/pdf-export/pdfExport";
import { syncItem, TitleBar, typingTarget, Welcome } from "../../src/workspace/Workspace";
import { startWidth } from "../../src/panels/resizable";
import { wordCount } from "../../src/panels/wordCount";
import type { LarkoShell } from "../../src/sync/shell";
import type { WorkspaceModel } from "../../src/workspace/views";
import { click, mount, type Mounted } from "./support";
import { useSyncOverride } from "../../src/workspace/SyncStatusItem";
import { registerSyncState, registry, type HostContext } from "../../src/host/registry";

const noFrames = async () => undefined;

function fakeShell(answers: Record<string, unknown | Error>): LarkoShell & { calls: string[] } {
  const calls: string[] = [];
  return {
    os: "windows",
    calls,
    listen: async () => () => undefined,
    invoke: (async (cmd: string) => {
      calls.push(cmd);
      const a = answers[cmd];
      if (a instanceof Error) throw a.message;
      return a;
    }) as LarkoShell["invoke"],
  };
}

test("the printed note gets its title as heading unless it starts with it; scripts never survive", () => {
  expect(printHtml("a/Plan.md", "# plan\nbody")).not.toContain("<h1>Plan</h1>");
  expect(printHtml("a/A&B.md", "body")).toContain("<h1>A&amp;B</h1>");
  expect(printHtml("x.md", "<script>alert(1)</script><img src=x onerror=alert(1)>")).not.toMatch(/<script|onerror/);
});

test("in a browser the print panel opens directly; the container and class are gone afterwards", async () => {
  let seen = "";
  const print = vi.fn(() => {
    seen = document.getElementById("print-doc")!.innerHTML + "|" + document.documentElement.className;
  });
  await exportPdf({ path: "n.md", text: "hello" }, { shell: null, toast: vi.fn(), print, frames: noFrames });
  expect(print).toHaveBeenCalledTimes(1);
  expect(seen).toContain("<h1>n</h1>");
  expect(seen).toContain("printing");
  expect(document.getElementById("print-doc")).toBeNull();
  expect(document.documentElement.classList.contains("printing")).toBe(false);
});

test("vault pictures of the printed note come through the attachment service, from the note menu's command", async () => {
  await import("../../src/pdf-export/register");
  const { registry } = await import("../../src/host/registry");
  const cmd = registry.commands.find((c) => c.id === "export-pdf")!;
  const seen: (string | null)[] = [];
  const print = vi.spyOn(window, "print").mockImplementation(() => {
    const img = document.querySelector("#print-doc img");
    seen.push(img?.getAttribute("src") ?? null, img?.getAttribute("alt") ?? null);
  });
  const resolveImage = vi.fn(async (p: string) => "blob:vault/" + p);
  const model = { mainNote: { path: "notes/n.md", text: "# n\n\n![red](pics/red.png)" }, ops: { toast: vi.fn() } };
  await cmd.run({ model, resolveImage } as never);
  expect(resolveImage).toHaveBeenCalledWith("notes/pics/red.png");
  expect(seen).toEqual(["blob:vault/notes/pics/red.png", "red"]);
  print.mockRestore();
});

test.each([
  [{ export_pdf_supported: false }, ["export_pdf_supported"], "这个平台还没有原生导出，已打开打印面板（在里面选「另存为 PDF」）", 1],
  [{ export_pdf_supported: true, save: null }, ["export_pdf_supported", "save"], null, 0],
  [{ export_pdf_supported: true, save: "C:/out/n.pdf", export_pdf: null }, ["export_pdf_supported", "save", "export_pdf"], "已导出 PDF：C:/out/n.pdf", 0],
  [
    { export_pdf_supported: true, save: "C:/out/n.pdf", export_pdf: new Error("导出超时（超过 2 分钟）") },
    ["export_pdf_supported", "save", "export_pdf"],
    "导出 PDF 失败：导出超时（超过 2 分钟）；已改用打印面板",
    1,
  ],
])("inside the shell %o", async (answers, calls, message, prints) => {
  const shell = fakeShell(answers);
  const toast = vi.fn();
  const print = vi.fn();
  await exportPdf({ path: "n.md", text: "# n" }, { shell, toast, print, frames: noFrames });
  expect(shell.calls).toEqual(calls);
  if (message) expect(toast.mock.calls[0][0]).toBe(message);
  else expect(toast).not.toHaveBeenCalled();
  expect(print).toHaveBeenCalledTimes(prints);
  expect(document.getElementById("print-doc")).toBeNull();
});

const acc = { serverUrl: "http://s", email: "e", userId: 1 };
const ok = { pushed: 0, pulled: 0, merged: 0, conflicts: [], errors: [] };
test.each([
  [{ account: null, sessionExpired: false, syncing: false, lastReport: null }, "本地模式", "file"],
  [{ account: acc, sessionExpired: true, syncing: false, lastReport: { ...ok, errors: ["x"] } }, "登录已过期", "alert"],
  [{ account: acc, sessionExpired: false, syncing: true, lastReport: null }, "同步中", "sync"],
  [{ account: acc, sessionExpired: false, syncing: false, lastReport: { ...ok, errors: ["boom"] } }, "同步失败", "alert"],
  [{ account: acc, sessionExpired: false, syncing: false, lastReport: { ...ok, offline: true } }, "离线", "sync"],
  [{ account: acc, sessionExpired: false, syncing: false, lastReport: null }, "待同步", "sync"],
  [{ account: acc, sessionExpired: false, syncing: false, lastReport: ok }, "已同步", "sync"],
  // A save still pending: what the last run left is not what the note holds.
  [{ account: acc, sessionExpired: false, syncing: false, lastReport: ok, savePending: true }, "待同步", "sync"],
  [{ account: acc, sessionExpired: false, syncing: true, lastReport: ok, savePending: true }, "同步中", "sync"],
  [{ account: null, sessionExpired: false, syncing: false, lastReport: null, savePending: true }, "本地模式", "file"],
])("sync item %#", (m, label, icon) => {
  const s = syncItem(m as Parameters<typeof syncItem>[0]);
  expect([s.label, s.icon]).toEqual([label, icon]);
});

// Work under way that changes the vault (an import) while the last run's report still stands.
const importing = { label: "导入中", title: "正在导入 Obsidian 笔记", busy: true };
test.each([
  [{ account: acc, sessionExpired: false, syncing: false, lastReport: ok }, "导入中", "sync", "st-item st-sync busy", "sync"],
  [{ account: acc, sessionExpired: false, syncing: false, lastReport: null }, "导入中", "sync", "st-item st-sync busy", "sync"],
  [{ account: acc, sessionExpired: false, syncing: false, lastReport: { ...ok, offline: true } }, "导入中", "sync", "st-item st-sync busy", "sync"],
  [{ account: acc, sessionExpired: false, syncing: false, lastReport: { ...ok, errors: ["boom"] } }, "导入中", "alert", "st-item st-sync busy st-fail", "status"],
  [{ account: acc, sessionExpired: false, syncing: true, lastReport: ok }, "同步中", "sync", "st-item st-sync busy", "sync"],
  [{ account: acc, sessionExpired: true, syncing: false, lastReport: ok }, "登录已过期", "alert", "st-item st-sync", "login"],
  [{ account: null, sessionExpired: false, syncing: false, lastReport: null }, "本地模式", "file", "st-item st-sync", "login"],
])("sync item during an import %#", (m, label, icon, cls, action) => {
  const s = syncItem(m as Parameters<typeof syncItem>[0], importing);
  expect([s.label, s.icon, s.cls, s.action]).toEqual([label, icon, cls, action]);
  if (label === "导入中") expect(s.title).toBe("正在导入 Obsidian 笔记");
});

test("an account of this program's own server that is not running says so, not a network guess", () => {
  const failed = { account: acc, sessionExpired: false, syncing: false, lastReport: { ...ok, errors: ["连不上服务器（…）。可能是①服务端版本太旧"], offline: true } };
  const down = { label: "本机同步没开", title: "这台电脑上的同步服务没有在运行", overlay: "localServer" };
  const s = syncItem(failed as Parameters<typeof syncItem>[0], down);
  expect([s.label, s.icon, s.action]).toEqual(["本机同步没开", "alert", "overlay"]);
  expect(s.title).toContain("这台电脑上的同步服务没有在运行");
  expect(s.title).not.toContain("版本");
  expect(syncItem({ ...failed, sessionExpired: true } as Parameters<typeof syncItem>[0], down).label).toBe("登录已过期");
});

test("a fault a feature knows of shows before work under way, whatever their order", () => {
  const states = [
    { id: "t-work", label: "导入中", title: "正在导入 Obsidian 笔记", busy: true },
    { id: "t-fault", label: "本机同步没开", title: "t", overlay: "localServer" },
  ];
  const saved = registry.syncStates.splice(0);
  let shown: string | null = null;
  function Probe() {
    shown = useSyncOverride({} as HostContext)?.label ?? null;
    return null;
  }
  try {
    for (const order of [states, [...states].reverse()]) {
      registry.syncStates.splice(0);
      for (const { id, ...o } of order) registerSyncState({ id, subscribe: () => () => undefined, get: () => o });
      const r = mount(<Probe />);
      expect(shown).toBe("本机同步没开");
      r.unmount();
    }
    registry.syncStates.splice(0);
    registerSyncState({ id: "t-work", subscribe: () => () => undefined, get: () => states[0] });
    const r = mount(<Probe />);
    expect(shown).toBe("导入中");
    r.unmount();
  } finally {
    registry.syncStates.splice(0, registry.syncStates.length, ...saved);
  }
});

test("stored panel widths are clamped; non-numbers give the default", () => {
  const o = { defaultWidth: 264, min: 200, max: 520 };
  expect(startWidth("900", o)).toBe(520);
  expect(startWidth("150", o)).toBe(200);
  expect(startWidth("abc", o)).toBe(264);
  expect(startWidth(null, { ...o, defaultWidth: 248 })).toBe(248);
  expect(startWidth("300", o)).toBe(300);
});

test("helpers: typing targets and word counts", () => {
  const input = document.createElement("input");
  const div = document.createElement("div");
  document.body.append(input, div);
  expect(typingTarget(input)).toBe(true);
  expect(typingTarget(div)).toBe(false);
  expect(wordCount("hello world 你好")).toEqual({ words: 4, characters: 14 });
});

let m: Mounted | null = null;
afterEach(() => {
  m?.unmount();
  m = null;
  delete (window as { __LARKO_SHELL__?: unknown }).__LARKO_SHELL__;
});

function model(over: Partial<WorkspaceModel> = {}): WorkspaceModel {
  return {
    mainNote: null,
    tabs: [],
    activeTab: null,
    sidebarOpen: true,
    sortMode: "name",
    viewMode: "edit",
    toggleSidebar: vi.fn(),
    setSortMode: vi.fn(),
    setViewMode: vi.fn(),
    ops: { selectTab: vi.fn(), closeTab: vi.fn(), newTab: vi.fn() },
    ...over,
  } as unknown as WorkspaceModel;
}

function bar(mdl: WorkspaceModel) {
  m = mount(<TitleBar model={mdl} onNewNote={vi.fn()} onNewFolder={vi.fn()} onCollapseAll={vi.fn()} noteMenu={[]} openMenu={vi.fn()} />);
  return m.host;
}

test("the title bar reads Larko Note without tabs or note, and shows breadcrumbs of the note", () => {
  expect(bar(model()).querySelector(".tb-empty")?.textContent).toBe("Larko Note");
  m!.unmount();
  m = null;
  const h = bar(model({ mainNote: { path: "a/b/Note.md", text: "" } }));
  expect([...h.querySelectorAll(".tb-dir, .tb-name")].map((e) => e.textContent)).toEqual(["a", "b", "Note"]);
  expect(h.querySelector(".win-buttons")).toBeNull();
});

test.each([
  // [viewer path, main note, crumbs, mode toggle shown]
  ["docs/Spec.pdf", null, ["docs", "Spec.pdf"], false],
  ["docs/Spec.PDF", "a/Note.md", ["docs", "Spec.PDF"], false],
  ["pics/red.png", "a/Note.md", ["a", "Note"], true],
  [null, "a/Note.md", ["a", "Note"], true],
])("with %s in the viewer and note %s the breadcrumbs read %j", (viewerPath, note, crumbs, toggle) => {
  const h = bar(model({ viewerPath, mainNote: note ? { path: note, text: "" } : null }));
  expect([...h.querySelectorAll(".tb-dir, .tb-name")].map((e) => e.textContent)).toEqual(crumbs);
  expect(!!h.querySelector(".tb-mode")).toBe(toggle);
});

test("on the desktop the welcome card stands over the title bar and an empty frame", () => {
  const calls = { onOpenFolder: vi.fn(), onImport: vi.fn(), onBlank: vi.fn(), onSkip: vi.fn(), onLogin: vi.fn() };
  m = mount(<Welcome model={model({ mobile: false })} {...calls} />);
  const h = m.host;
  expect(h.querySelector(".top-bar .tb-empty")?.textContent).toBe("Larko Note");
  expect([h.querySelector(".ribbon"), h.querySelector(".sidebar"), h.querySelector(".status-bar")]).toEqual([null, null, null]);
  expect(h.querySelector(".app-frame.welcome-frame")?.childElementCount).toBe(0);
  expect(h.querySelector(".welcome-mask .welcome-card h1")?.textContent).toBe("欢迎使用 Larko Note");
});

test("window buttons and resize handles appear only inside the shell on Windows", () => {
  const ua = vi.spyOn(navigator, "userAgent", "get").mockReturnValue("Mozilla/5.0 (Windows NT 10.0; Win64; x64)");
  expect(bar(model()).querySelector(".win-buttons")).toBeNull();
  m!.unmount();
  (window as { __LARKO_SHELL__?: unknown }).__LARKO_SHELL__ = fakeShell({ is_maximized: false });
  const h = bar(model());
  expect([...h.querySelectorAll(".win-btn")].map((b) => b.getAttribute("title"))).toEqual(["最小化", "最大化", "关闭"]);
  expect(h.querySelectorAll(".win-resize")).toHaveLength(8);
  expect(document.documentElement.classList.contains("frameless")).toBe(true);
  m!.unmount();
  m = null;
  expect(document.documentElement.classList.contains("frameless")).toBe(false);
  ua.mockReturnValue("Mozilla/5.0 (Linux; Android 14)");
  (window as { __LARKO_SHELL__?: unknown }).__LARKO_SHELL__ = fakeShell({ is_maximized: false });
  expect(bar(model()).querySelector(".win-buttons")).toBeNull();
  ua.mockRestore();
});

test("on a phone the welcome card stands alone over an empty frame, and each choice runs its own action", () => {
  const calls = { onOpenFolder: vi.fn(), onImport: vi.fn(), onBlank: vi.fn(), onSkip: vi.fn(), onLogin: vi.fn() };
  m = mount(<Welcome model={model({ mobile: true })} {...calls} />);
  const h = m.host;
  expect(h.querySelector(".welcome-mask.phone .welcome-card h1")?.textContent).toBe("欢迎使用 Larko Note");
  expect([h.querySelector(".top-bar"), h.querySelector(".ribbon"), h.querySelector(".status-bar")]).toEqual([null, null, null]);
  expect(h.querySelector(".app-frame.welcome-frame")?.childElementCount).toBe(0);
  const items = [...h.querySelectorAll<HTMLButtonElement>(".welcome-item")];
  expect(items.map((b) => b.querySelector(".wi-title")?.textContent)).toEqual(["打开本地文件夹", "从 Obsidian 导入", "新建空白库"]);
  items.forEach((b) => click(b));
  click([...h.querySelectorAll("button")].find((b) => b.textContent === "跳过，先随便看看"));
  click([...h.querySelectorAll("button")].find((b) => b.textContent === "已有账号？登录同步"));
  expect(Object.values(calls).map((f) => f.mock.calls.length)).toEqual([1, 1, 1, 1, 1]);
});
