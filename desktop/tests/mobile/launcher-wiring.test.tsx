// @vitest-environment jsdom
// The launcher bridge as the application drives it: the root controller's
// state goes out to a fake Android plugin, and the plugin's actions come back
// through the controller's own operations.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { dailyPath } from "../../src/daily/daily";
import { commandMenuEntries } from "../../src/host/FeatureHost";
import type { HostContext } from "../../src/host/registry";
import { activeLauncher } from "../../src/mobile/useMobileBridges";
import { MemoryVaultIO } from "../../src/sync/memory-io";
import { AppStateStore, STATE_KEY } from "../../src/sync/state";
import type { LarkoShell } from "../../src/sync/shell";
import { MemoryKeyStore, TokenSealer } from "../../src/sync/token-seal";
import { PreferenceStore } from "../../src/workspace/preferences";
import { AppRoot, WELCOMED_KEY } from "../../src/workspace/AppRoot";
import { RECENT_KEY } from "../../src/workspace/recent";
import type { RootServices } from "../../src/workspace/services";
import { emptyReport, PathLocks, type SyncPort } from "../../src/workspace/syncPort";
import type { WorkspaceModel } from "../../src/workspace/views";
import { MemoryStorage } from "../sync/support";
import { flush, mount, type Mounted, until } from "../workspace/support";
import "../../src/features"; // the feature modules register with the hosts, as the page's entry does

const ROOT = "opfs://local";
const ANDROID = "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 Chrome/126 Mobile Safari/537.36";
const DESKTOP = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Larko";

type Call = { cmd: string; args: Record<string, unknown> };

class FakeShell implements LarkoShell {
  readonly os = "android";
  calls: Call[] = [];
  answers: Record<string, unknown> = { take_launch_action: { action: null }, bound_notes: [], take_pending_toggles: [] };
  handlers = new Map<string, (p: unknown) => void>();
  async invoke<T>(cmd: string, args: Record<string, unknown> = {}, plugin?: string): Promise<T> {
    if (plugin === "pelnik-launcher") this.calls.push({ cmd, args });
    const a = this.answers[cmd];
    return (typeof a === "function" ? a(args) : a) as T;
  }
  async listen(event: string, handler: (p: unknown) => void) {
    this.handlers.set(event, handler);
    return () => void this.handlers.delete(event);
  }
  sent(cmd: string) {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }
  /** The phone has a home-screen action waiting and says so. */
  launch(action: Record<string, unknown>) {
    this.answers.take_launch_action = () => {
      this.answers.take_launch_action = { action: null };
      return { action };
    };
    this.handlers.get("plugin:pelnik-launcher:launch")?.({});
  }
}

interface Harness {
  m: Mounted;
  io: MemoryVaultIO;
  shell: FakeShell;
  model(): WorkspaceModel;
  toasts(): string[];
}

let h: Harness | null = null;
const realUA = navigator.userAgent;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
});
afterEach(() => {
  h?.m.unmount();
  h = null;
  delete (window as { __LARKO_SHELL__?: LarkoShell }).__LARKO_SHELL__;
  Object.defineProperty(navigator, "userAgent", { value: realUA, configurable: true });
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function tick(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

async function setup(
  opts: {
    ua?: string;
    files?: Record<string, string>;
    storage?: Record<string, string>;
    shell?: FakeShell;
    noShell?: boolean;
    state?: Record<string, unknown>;
  } = {},
): Promise<Harness> {
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  Object.defineProperty(navigator, "userAgent", { value: opts.ua ?? ANDROID, configurable: true });
  const shell = opts.shell ?? new FakeShell();
  if (!opts.noShell) window.__LARKO_SHELL__ = shell;
  const storage = new MemoryStorage();
  storage.setItem(WELCOMED_KEY, "1");
  for (const [k, v] of Object.entries(opts.storage ?? {})) storage.setItem(k, v);
  if (opts.state) storage.setItem(STATE_KEY, JSON.stringify(opts.state));
  const io = new MemoryVaultIO();
  for (const [p, t] of Object.entries(opts.files ?? {})) io.seed(ROOT, p, t);
  const sealer = new TokenSealer(new MemoryKeyStore());
  const locks = new PathLocks();
  const port: SyncPort = {
    runSync: async () => emptyReport(),
    withPathLock: (root, path, fn) => locks.run(root, path, fn),
    snapshotBefore: async () => undefined,
  };
  const services: RootServices = {
    storage,
    appState: new AppStateStore(storage, sealer),
    prefs: new PreferenceStore(storage, sealer),
    vaultIO: () => io,
    makeClient: () => {
      throw new Error("no server here");
    },
    login: async () => {
      throw new Error("no server here");
    },
    registerDevice: async () => "dev",
    reconcile: async (_c, state, activeId) => ({ vaults: state.vaults, activeId, linked: null, released: [], obsoleteStorage: [], removeObsolete: async () => undefined }),
    sync: port,
    allowFolder: async () => undefined,
    insideShell: () => false,
    watchFolder: () => () => undefined,
  };
  let model: WorkspaceModel | null = null;
  const capture = ({ model: md }: { model: WorkspaceModel }) => {
    model = md;
    return <div className="test-ws">{md.mainNote?.text}</div>;
  };
  const m = mount(<AppRoot services={services} views={{ workspace: capture, mobile: capture }} />);
  await until(() => !!m.host.querySelector("[data-app-root]"));
  await flush(10);
  await tick(0);
  h = {
    m,
    io,
    shell,
    model: () => {
      if (!model) throw new Error("workspace not shown");
      return model;
    },
    toasts: () => [...m.host.querySelectorAll(".toast")].map((e) => e.textContent ?? ""),
  };
  return h;
}

async function open(hh: Harness, path: string) {
  await act(async () => {
    await hh.model().ops.openNote(path);
  });
}

const hostOf = (hh: Harness): HostContext => ({
  model: hh.model(),
  overlays: hh.model().overlays,
  openFile: () => undefined,
  openAt: () => undefined,
  openWiki: () => undefined,
  docs: [],
});

test.each([
  ["a desktop browser", DESKTOP, false],
  ["the Linux desktop program inside its shell", DESKTOP, true],
  ["an Android browser without the shell", ANDROID, false],
])("off in %s: no plugin call, no pin entry", async (_name, ua, inShell) => {
  const shell = new FakeShell();
  const hh = await setup({ ua, files: { "a.md": "- [ ] t" }, shell, noShell: !inShell });
  await open(hh, "a.md");
  act(() => hh.model().ops.edit("a.md", "changed"));
  await tick(3000);
  await flush();
  expect(shell.calls).toEqual([]);
  expect(activeLauncher()).toBeNull();
  expect(commandMenuEntries(hostOf(hh), "note", "a.md").map((e) => (e.type === "sep" ? "" : e.label))).not.toContain("添加到桌面");
});

describe("on Android inside the shell", () => {
  test("state changes publish once, 800 ms after the last one, with the vault's records", async () => {
    const hh = await setup({
      files: { "a.md": "A", "b.md": "B", "pic.png": "x" },
      storage: { [RECENT_KEY]: JSON.stringify(["gone.md", "b.md"]) },
    });
    await tick(800);
    hh.shell.calls = [];
    await open(hh, "a.md");
    await tick(400);
    await act(async () => hh.model().ops.createNote(""));
    await tick(799);
    expect(hh.shell.sent("set_shortcuts")).toEqual([]);
    await tick(1);
    const shortcuts = hh.shell.sent("set_shortcuts");
    expect(shortcuts).toHaveLength(1);
    expect(shortcuts[0].shortcuts).toEqual([
      { kind: "new", label: "新建笔记", path: "", vaultId: 0 },
      { kind: "daily", label: "今日日记", path: "", vaultId: 0 },
      { kind: "open", label: "b", path: "b.md", vaultId: -1 },
    ]);
    expect(hh.shell.sent("set_recent_notes")).toHaveLength(1);
    const lists = hh.shell.sent("set_note_list");
    expect(lists).toHaveLength(1);
    expect((lists[0].list as { root: string; items: { path: string }[] }).root).toBe(ROOT);
    expect((lists[0].list as { items: { path: string }[] }).items.map((i) => i.path).sort()).toEqual(["a.md", "b.md", "untitled.md"]);
    // The open note's card went out at once, as the recent one.
    expect(hh.shell.sent("set_note_snapshot")[0]).toMatchObject({ snapshot: { path: "a.md", preview: "A", recent: true } });
  });

  test("a save refreshes the note's cards; renames and moves rebind them", async () => {
    const hh = await setup({ files: { "a.md": "A" } });
    await open(hh, "a.md");
    hh.shell.calls = [];
    act(() => hh.model().ops.edit("a.md", "plain\nbody"));
    await tick(800);
    await flush();
    expect(hh.shell.sent("set_note_snapshot")).toContainEqual({ snapshot: expect.objectContaining({ path: "a.md", preview: "plain\nbody", recent: true }) });
    // The title follows a new heading: the cards follow the rename.
    act(() => hh.model().ops.edit("a.md", "# New\nbody"));
    await tick(800);
    await flush();
    expect(hh.model().mainNote?.path).toBe("New.md");
    act(() => hh.model().ops.remapOpen([{ from: "New.md", to: "dir/New.md" }]));
    expect(hh.shell.sent("rebind_notes")).toEqual([
      { ops: [{ fromVaultId: -1, from: "a.md", toVaultId: -1, to: "New.md" }] },
      { ops: [{ fromVaultId: -1, from: "New.md", toVaultId: -1, to: "dir/New.md" }] },
    ]);
  });

  test("a save that lands after a vault switch does not reach the new vault's cards", async () => {
    const vault = (id: number, localPath: string) => ({ id, name: `v${id}`, cursor: 0, versions: {}, bases: {}, localPath });
    const hh = await setup({ files: { "a.md": "A" }, state: { vaults: { "-1": vault(-1, ROOT), "-2": vault(-2, "opfs://two") } } });
    await open(hh, "a.md");
    act(() => hh.model().ops.edit("a.md", "typed before leaving"));
    act(() => hh.model().ops.switchVault(-2));
    hh.shell.calls = [];
    await tick(800);
    await flush();
    expect(await hh.io.read(ROOT, "a.md")).toBe("typed before leaving");
    expect(hh.model().vault.id).toBe(-2);
    expect(hh.shell.sent("set_note_snapshot").map((a) => (a.snapshot as { path: string }).path)).not.toContain("a.md");
  });

  test.each([
    ["a note that no longer exists", { kind: "open", vaultId: -1, path: "old/gone.md" }, "「gone」已经不在这个库里了"],
    ["a vault that no longer exists", { kind: "open", vaultId: 42, path: "elsewhere.md" }, "「elsewhere」已经不在这个库里了"],
  ])("a launch action for %s shows the toast and opens nothing", async (_n, action, toast) => {
    const hh = await setup({ files: { "a.md": "A" } });
    await act(async () => hh.shell.launch({ ...action, at: Date.now() }));
    await flush();
    expect(hh.toasts()).toContain(toast);
    expect(hh.model().mainNote).toBeNull();
  });

  test.each([
    ["new", () => "untitled.md", ""],
    ["daily", () => dailyPath(new Date()), "## 待办"],
  ])("the %s shortcut creates its note and opens it", async (kind, pathOf, content) => {
    const hh = await setup({ files: { "a.md": "A" } });
    await act(async () => hh.shell.launch({ kind, vaultId: 0, path: "", at: Date.now() }));
    await flush(10);
    expect(hh.model().mainNote?.path).toBe(pathOf());
    expect(await hh.io.read(ROOT, pathOf())).toContain(content);
  });

  test("a launch action opens its note and keeps the last note from reopening over it", async () => {
    const shell = new FakeShell();
    shell.answers.take_launch_action = () => {
      shell.answers.take_launch_action = { action: null };
      return { action: { kind: "open", vaultId: -1, path: "b.md", at: Date.now() } };
    };
    const hh = await setup({ files: { "a.md": "A", "b.md": "B" }, storage: { "pelnik.lastOpen.-1": "a.md" }, shell });
    await flush();
    expect(hh.model().mainNote).toEqual({ path: "b.md", text: "B" });
    expect(hh.model().tabs).toEqual(["b.md"]);
  });

  test("ticks from the widget: a moved line is found by its text, a changed one is left alone", async () => {
    const hh = await setup({ files: { "t.md": "# T\nnew first line\n- [ ] buy milk\n- [ ] call" } });
    await tick(800);
    const todo = hh.shell.handlers.get("plugin:pelnik-launcher:todo")!;
    expect(hh.shell.sent("set_todo_live")).toEqual([{ live: true }]);
    hh.shell.calls = [];
    await act(async () => todo({ vaultId: -1, path: "t.md", title: "T", line: 1, raw: "buy milk", text: "buy milk" }));
    await flush();
    expect(await hh.io.read(ROOT, "t.md")).toBe("# T\nnew first line\n- [x] buy milk\n- [ ] call");
    // The task widget hears at once, without waiting for the debounce.
    expect(hh.shell.sent("set_todo_snapshot").at(-1)).toMatchObject({ snapshot: { items: [{ raw: "call", line: 3 }] } });
    await act(async () => todo({ vaultId: -1, path: "t.md", title: "T", line: 2, raw: "buy bread", text: "buy bread" }));
    await flush();
    expect(hh.toasts()).toContain("「buy bread」这一行已经变了，没有改");
    expect(await hh.io.read(ROOT, "t.md")).toBe("# T\nnew first line\n- [x] buy milk\n- [ ] call");
  });

  test("添加到桌面 is a note-menu entry that pins the editor's text", async () => {
    const hh = await setup({ files: { "a.md": "A" } });
    hh.shell.answers.pin_note_widget = { mode: "bound", count: 2 };
    await open(hh, "a.md");
    act(() => hh.model().ops.edit("a.md", "unsaved text"));
    const entry = commandMenuEntries(hostOf(hh), "note", "a.md").find((e) => e.type !== "sep" && e.label === "添加到桌面");
    expect(entry).toBeDefined();
    await act(async () => entry!.type === undefined && entry!.run?.());
    await flush();
    expect(hh.shell.sent("pin_note_widget")).toEqual([{ snapshot: expect.objectContaining({ path: "a.md", preview: "unsaved text", recent: false }) }]);
    expect(hh.toasts()).toContain("已显示在桌面上的 2 张笔记卡片里");
  });

  test("unmounting stops listening and tells the plugin", async () => {
    const hh = await setup();
    expect(hh.shell.handlers.has("plugin:pelnik-launcher:todo")).toBe(true);
    hh.m.unmount();
    h = null;
    await flush();
    expect(hh.shell.handlers.size).toBe(0);
    expect(hh.shell.sent("set_todo_live").at(-1)).toEqual({ live: false });
    expect(hh.shell.sent("remove_listener").map((a) => a.event).sort()).toEqual(["launch", "todo"]);
    expect(activeLauncher()).toBeNull();
  });
});

test.each([
  ["runs with the phone layout and stops on unmount", ANDROID, "0px"],
  ["stays off with the desktop layout", DESKTOP, ""],
])("the keyboard tracker %s", async (_n, ua, published) => {
  const hh = await setup({ ua });
  const root = document.documentElement;
  expect(root.style.getPropertyValue("--kb-inset")).toBe(published);
  hh.m.unmount();
  h = null;
  expect(root.style.getPropertyValue("--kb-inset")).toBe("");
  expect(root.hasAttribute("data-kb")).toBe(false);
});
