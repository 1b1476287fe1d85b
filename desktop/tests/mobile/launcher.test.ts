import { readFileSync } from "node:fs";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import {
  deletedSnapshot,
  launcherActive,
  LauncherBridge,
  noteList,
  noteSnapshot,
  rebindOps,
  recentNotes,
  shortcutSpecs,
  todoSnapshot,
  type LauncherActions,
  type LauncherInputs,
  type LauncherPlugin,
} from "../../src/mobile/launcher";
import type { LarkoShell } from "../../src/sync/shell";
import { shape } from "../support/json-shape";

const NOW = 1_765_700_000_000;

class FakePlugin implements LauncherPlugin {
  calls: { cmd: string; args?: Record<string, unknown> }[] = [];
  handlers = new Map<string, (p: unknown) => void>();
  answers: Record<string, unknown> = {};
  async invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
    this.calls.push({ cmd, args });
    const a = this.answers[cmd];
    if (a instanceof Error) throw a;
    return (typeof a === "function" ? a() : a) as T;
  }
  async listen(event: string, handler: (p: unknown) => void) {
    this.handlers.set(event, handler);
    return () => this.handlers.delete(event);
  }
  sent(cmd: string) {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }
}

function actions(over: Partial<LauncherActions> = {}) {
  return {
    canSwitchVault: vi.fn(() => true),
    switchVault: vi.fn(),
    knowsVault: vi.fn((id: number) => id === 3 || id === 7),
    createNote: vi.fn(),
    openDaily: vi.fn(),
    openInTab: vi.fn(),
    toast: vi.fn(),
    toggleTask: vi.fn(async () => true),
    readText: vi.fn(async () => "# T\nbody"),
    log: vi.fn(),
    now: () => NOW,
    ...over,
  } satisfies LauncherActions;
}

function inputs(over: Partial<LauncherInputs> = {}): LauncherInputs {
  const notes = ["a.md", "b.md", "pic.png", ".trash/x.md"];
  return {
    vaultId: 3,
    root: "opfs://v",
    notes,
    loaded: true,
    stamps: notes.map((path, i) => ({ path, mtime: 1000 + i, size: 10 })),
    recent: ["gone.md", "pic.png", "b.md", "a.md"],
    openPath: null,
    openText: "",
    docs: [],
    indexReady: false,
    ...over,
  };
}

const flush = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());


describe("record builders match the plugin's fixture shapes", () => {
  const fixture = JSON.parse(readFileSync(new URL("../fixtures/launcher-payloads.json", import.meta.url), "utf8")).payloads as Record<string, Record<string, unknown>[]>;
  const exists = () => true;
  // Edge values: fractional ids and times must still come out as whole numbers; a missing root is "".
  const mt = () => 1765700000000.7;
  const built: Record<string, Record<string, unknown>> = {
    set_shortcuts: { shortcuts: shortcutSpecs(-1.5, ["a.md", "b.md", "c.md"], exists) },
    set_recent_notes: { items: recentNotes(-1, ["a.md"], exists, mt) },
    set_note_list: { list: noteList(12.2, null, ["a.md", "b/c.markdown"], () => undefined) },
    set_note_snapshot: { snapshot: noteSnapshot(3.9, "a.md", "x", 0.5, true, NOW + 0.25) },
    pin_note_widget: { snapshot: noteSnapshot(3, "a.md", "x", undefined, false, NOW) },
    set_todo_snapshot: { snapshot: todoSnapshot(-1, undefined, [{ path: "t.md", content: "- [ ] **bread**" }], mt) },
    rebind_notes: { ops: rebindOps(3, [{ from: "a.md", to: "b.md" }]) },
  };

  // The fixture's first sample of each command has non-empty lists, so the element shapes are compared too.
  test.each(Object.keys(built))("%s", (cmd) => {
    expect(shape(built[cmd])).toEqual(shape(fixture[cmd][0]));
  });

  test("the deleted-note card carries all six fields", () => {
    expect(shape({ snapshot: deletedSnapshot(7, "gone.md") })).toEqual(shape(fixture.set_note_snapshot[1]));
    expect(deletedSnapshot(7, "gone.md")).toMatchObject({ preview: "（这篇笔记已被删除或移走）", mtime: 0, recent: false });
  });

  test("every launcher command of the fixture is covered", () => {
    const noArgs = ["bound_notes", "take_launch_action", "take_pending_toggles", "set_todo_live"];
    expect(Object.keys(fixture).sort()).toEqual([...Object.keys(built), ...noArgs].sort());
  });
});

describe("launcherActive", () => {
  const shell = {} as LarkoShell;
  test.each([
    ["Mozilla/5.0 (Linux; Android 14; Pixel 8)", shell, true],
    ["Mozilla/5.0 (X11; Linux x86_64)", shell, false],
    ["Mozilla/5.0 (Linux; Android 14; Pixel 8)", null, false],
  ] as const)("%s in shell=%s", (ua, sh, want) => expect(launcherActive(ua, sh)).toBe(want));

  test("a disabled bridge sends nothing and its actions do nothing", async () => {
    const act = actions();
    const b = new LauncherBridge(null, act);
    await b.start();
    b.update(inputs({ openPath: "a.md" }));
    await b.pinToHome("a.md");
    await vi.advanceTimersByTimeAsync(2000);
    expect(b.enabled).toBe(false);
    expect(act.toast).not.toHaveBeenCalled();
  });
});

describe("publications", () => {
  test("shortcuts and recent notes are debounced 800 ms and skip deleted and non-text notes", async () => {
    const p = new FakePlugin();
    const b = new LauncherBridge(p, actions());
    b.update(inputs());
    await vi.advanceTimersByTimeAsync(700);
    b.update(inputs({ recent: ["gone.md", "pic.png", "b.md", "a.md"] })); // a new change restarts the wait
    await vi.advanceTimersByTimeAsync(700);
    expect(p.sent("set_shortcuts")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(100);
    expect(p.sent("set_shortcuts")).toEqual([
      {
        shortcuts: [
          { kind: "new", label: "新建笔记", path: "", vaultId: 0 },
          { kind: "daily", label: "今日日记", path: "", vaultId: 0 },
          { kind: "open", label: "b", path: "b.md", vaultId: 3 },
          { kind: "open", label: "a", path: "a.md", vaultId: 3 },
        ],
      },
    ]);
    expect(p.sent("set_recent_notes")[0]).toEqual({ items: [{ vaultId: 3, path: "b.md", title: "b", mtime: 1001 }, { vaultId: 3, path: "a.md", title: "a", mtime: 1000 }] });
    // The note list leaves out non-notes and the trash, and is not resent unchanged.
    expect(p.sent("set_note_list")).toHaveLength(1);
    expect((p.sent("set_note_list")[0]!.list as { items: { path: string }[] }).items.map((i) => i.path)).toEqual(["a.md", "b.md"]);
    b.update(inputs({ stamps: [...inputs().stamps] }));
    await vi.advanceTimersByTimeAsync(800);
    expect(p.sent("set_note_list")).toHaveLength(1);
  });

  test("a bound note deleted in the vault gets the deleted card once", async () => {
    const p = new FakePlugin();
    p.answers.bound_notes = [{ vaultId: 3, path: "a.md" }, { vaultId: 99, path: "b.md" }];
    const act = actions();
    const b = new LauncherBridge(p, act);
    b.update(inputs());
    await flush();
    // vault 99 is unknown and b.md exists here: rebound to vault 3.
    expect(p.sent("rebind_notes")).toEqual([{ ops: [{ fromVaultId: 99, from: "b.md", toVaultId: 3, to: "b.md" }] }]);
    expect(p.sent("set_note_snapshot").map((a) => (a!.snapshot as { path: string }).path).sort()).toEqual(["a.md", "b.md"]);
    const gone = inputs({ notes: ["b.md"], stamps: [{ path: "b.md", mtime: 1001, size: 10 }] });
    b.update(gone);
    await flush();
    b.update({ ...gone, stamps: [{ path: "b.md", mtime: 1001, size: 10 }] });
    await flush();
    const deleted = p.sent("set_note_snapshot").filter((a) => (a!.snapshot as { preview: string }).preview === "（这篇笔记已被删除或移走）");
    expect(deleted).toEqual([{ snapshot: { vaultId: 3, path: "a.md", title: "a", preview: "（这篇笔记已被删除或移走）", mtime: 0, recent: false } }]);
  });
});

describe("launch actions", () => {
  test.each([
    ["3 minutes old: ignored", { kind: "new", vaultId: 0, path: "", at: NOW - 180_000 }, "none"],
    ["fresh new", { kind: "new", vaultId: 0, path: "", at: NOW - 1000 }, "createNote"],
    ["daily without at", { kind: "daily", vaultId: 0, path: "" }, "openDaily"],
    ["open existing", { kind: "open", vaultId: 3, path: "a.md", at: NOW }, "openInTab"],
    ["app only clears", { kind: "app", vaultId: 0, path: "", at: NOW }, "none"],
  ] as const)("%s", async (_n, action, want) => {
    const p = new FakePlugin();
    p.answers.take_launch_action = { action };
    const act = actions();
    const b = new LauncherBridge(p, act);
    await b.start();
    b.update(inputs());
    for (const k of ["createNote", "openDaily", "openInTab"] as const) expect(act[k]).toHaveBeenCalledTimes(k === want ? 1 : 0);
    expect(b.hasPendingAction).toBe(false);
  });

  test("a note that no longer exists shows its toast", async () => {
    const p = new FakePlugin();
    p.answers.take_launch_action = { action: { kind: "open", vaultId: 3, path: "dir/gone.md", at: NOW } };
    const act = actions();
    await new LauncherBridge(p, act).start();
    expect(act.toast).not.toHaveBeenCalled(); // no active vault yet
    const b = new LauncherBridge(p, act);
    b.update(inputs());
    await b.start();
    expect(act.toast).toHaveBeenCalledWith("「gone」已经不在这个库里了", "error");
  });

  test("an open action without a time for another vault still switches once", async () => {
    const p = new FakePlugin();
    let waiting = true; // the plugin hands each action out once
    p.answers.take_launch_action = () => (waiting ? ((waiting = false), { action: { kind: "open", vaultId: 7, path: "n.md" } }) : {});
    const act = actions();
    const b = new LauncherBridge(p, act);
    b.update(inputs());
    await b.start();
    expect(act.switchVault).toHaveBeenCalledTimes(1);
    b.update(inputs({ vaultId: 7, notes: ["n.md"] }));
    expect(act.openInTab).toHaveBeenCalledWith("n.md");
  });

  test("open for vault 7 while 3 is active switches once and opens after the list loads; the launch event fetches again", async () => {
    const p = new FakePlugin();
    let pending: unknown = { action: { kind: "open", vaultId: 7, path: "n.md", at: NOW } };
    p.answers.take_launch_action = () => {
      const r = pending;
      pending = {};
      return r;
    };
    const act = actions();
    const b = new LauncherBridge(p, act);
    b.update(inputs());
    await b.start();
    expect(act.switchVault).toHaveBeenCalledTimes(1);
    expect(act.switchVault).toHaveBeenCalledWith(7);
    expect(b.hasPendingAction).toBe(true);
    b.update(inputs({ vaultId: 7, loaded: false, notes: [] }));
    expect(act.openInTab).not.toHaveBeenCalled();
    b.update(inputs({ vaultId: 7, notes: ["n.md"] }));
    expect(act.switchVault).toHaveBeenCalledTimes(1);
    expect(act.openInTab).toHaveBeenCalledWith("n.md");

    pending = { action: { kind: "daily", vaultId: 0, path: "", at: NOW } };
    p.handlers.get("launch")!(null);
    await flush();
    expect(act.openDaily).toHaveBeenCalledTimes(1);
  });
});

describe("ticked tasks", () => {
  const tick = { vaultId: 3, path: "t.md", title: "t", line: 4, raw: "bread", text: "bread" };
  test.each([
    ["ticked", { toggleTask: vi.fn(async () => true) }, tick, null],
    ["line changed", { toggleTask: vi.fn(async () => false) }, tick, ["「bread」这一行已经变了，没有改", "error"]],
    ["save failed", { toggleTask: vi.fn(async () => Promise.reject(new Error("disk full"))) }, tick, ["勾选失败：disk full", "error"]],
    ["other known vault", {}, { ...tick, vaultId: 7 }, ["「bread」在别的库里，切过去再勾", "info"]],
  ] as const)("%s", async (_n, over, item, toast) => {
    const p = new FakePlugin();
    const act = actions(over as Partial<LauncherActions>);
    const b = new LauncherBridge(p, act);
    b.update(inputs({ indexReady: true }));
    await b.start();
    expect(p.sent("set_todo_live")).toEqual([{ live: true }]);
    p.handlers.get("todo")!(item);
    await flush();
    if (toast) expect(act.toast).toHaveBeenCalledWith(...toast);
    else expect(act.toast).not.toHaveBeenCalled();
    if (item.vaultId === 7) expect(act.toggleTask).not.toHaveBeenCalled();
    else {
      expect(act.toggleTask).toHaveBeenCalledWith("t.md", 4, "bread");
      // Sent again at once after a tick, before the debounce.
      expect(p.sent("set_todo_snapshot")).toHaveLength(1);
    }
    b.stop();
    await flush();
    expect(p.sent("set_todo_live")).toEqual([{ live: true }, { live: false }]);
  });

  test("pending toggles are taken once the vault is loaded and handled in order", async () => {
    const p = new FakePlugin();
    p.answers.take_pending_toggles = [
      { ...tick, raw: "one", text: "one" },
      { ...tick, raw: "two", text: "two" },
    ];
    const toggleTask = vi.fn(async (_p: string, _l: number, _r: string) => true);
    const b = new LauncherBridge(p, actions({ toggleTask }));
    b.update(inputs({ loaded: false }));
    await flush();
    expect(p.sent("take_pending_toggles")).toHaveLength(0);
    b.update(inputs());
    await flush();
    expect(toggleTask.mock.calls.map((c) => c[2])).toEqual(["one", "two"]);
  });

  test("pin to home reports each outcome", async () => {
    const p = new FakePlugin();
    const act = actions();
    const b = new LauncherBridge(p, act);
    b.update(inputs({ openPath: "a.md", openText: "- [ ] x" }));
    for (const [answer, msg] of [
      [{ mode: "bound", count: 2 }, ["已显示在桌面上的 2 张笔记卡片里", "ok"]],
      [{ mode: "pending", count: 0 }, ["这台手机不支持一键添加：长按桌面空白处 → 添加小部件 → Larko Note「笔记卡片」，十分钟内添加的卡片会显示这篇", "info"]],
      [new Error("denied"), ["添加到桌面失败：denied", "error"]],
    ] as const) {
      p.answers.pin_note_widget = answer;
      await b.pinToHome("a.md");
      expect(act.toast).toHaveBeenLastCalledWith(...msg);
    }
    expect(p.sent("pin_note_widget")[0]).toEqual({ snapshot: { vaultId: 3, path: "a.md", title: "a", preview: "☐ x", mtime: 1000, recent: false } });
  });
});
