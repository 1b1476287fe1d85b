// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, onTestFinished, test, vi } from "vitest";
import { ApiClient, ApiError } from "../../src/sync/api";
import { MemoryVaultIO } from "../../src/sync/memory-io";
import type { VaultIO } from "../../src/sync/vault-io";
import type { VaultListOutcome } from "../../src/sync/reconcile";
import { AppStateStore, STATE_KEY, type AppState } from "../../src/sync/state";
import { MemoryKeyStore, TokenSealer } from "../../src/sync/token-seal";
import { PreferenceStore, PREFS_KEY } from "../../src/workspace/preferences";
import { SyncEngine } from "../../src/sync/sync-engine";
import { AppRoot, WELCOMED_KEY } from "../../src/workspace/AppRoot";
import { SyncStatusItem } from "../../src/workspace/SyncStatusItem";
import type { RootServices } from "../../src/workspace/services";
import { emptyReport, PathLocks, type SyncPort, type SyncReport, type SyncRun } from "../../src/workspace/syncPort";
import { PROGRESS_EVERY_MS } from "../../src/sync/progress-feed";
import type { WorkspaceModel } from "../../src/workspace/views";
import { MemoryStorage } from "../sync/support";
import { flush, mount, typeInto, type Mounted, until } from "./support";
import "../../src/features"; // the feature modules register with the hosts, as the page's entry does

const ROOT = "opfs://local";
const SERVER_ROOT = "opfs://7";

interface Harness {
  m: Mounted;
  io: MemoryVaultIO;
  storage: MemoryStorage;
  runs: SyncRun[];
  model(): WorkspaceModel;
  toasts(): string[];
  setRun(fn: (run: SyncRun) => Promise<SyncReport>): void;
  reconcile: ReturnType<typeof vi.fn>;
  locks: PathLocks;
  watches: { location: string; onChange: () => void }[];
}

let h: Harness | null = null;
afterEach(() => {
  h?.m.unmount();
  h = null;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const signedIn = (extra: Partial<AppState> = {}): Record<string, unknown> => ({
  account: { serverUrl: "http://127.0.0.1:9", email: "a@b.c", userId: 1, deviceId: "dev-1", tokens: { access: "ACCESS-TOKEN-XYZ", refresh: "REFRESH-TOKEN-XYZ" } },
  vaults: { "7": { id: 7, name: "云库", cursor: 0, versions: {}, bases: {}, localPath: SERVER_ROOT } },
  ...extra,
});

interface SetupOptions {
  state?: Record<string, unknown>;
  files?: Record<string, string>;
  storage?: Record<string, string>;
  welcomed?: boolean;
  login?: RootServices["login"];
  shell?: boolean;
  /** Saves go through the real engine's merging write. */
  engine?: SyncEngine;
  reconcile?: (state: AppState, activeId: number | null) => Promise<VaultListOutcome>;
  /** The workspace stand-in shows the status bar's sync item. */
  statusItem?: boolean;
  /**
   * Each back-end finds its folder through the vault getter it was made
   * with, on every call (as private storage does), instead of the root
   * argument.
   */
  byVault?: boolean;
  /** The vaults' files (a restart hands in the previous run's). */
  io?: MemoryVaultIO;
}

/** A back-end over `io` whose every call goes to the folder of the vault `vault()` gives at that moment. */
function routedIO(io: MemoryVaultIO, vault: () => { localPath?: string } | null): VaultIO {
  return new Proxy(io, {
    get(t, k) {
      const f = (t as unknown as Record<PropertyKey, unknown>)[k];
      if (typeof f !== "function") return f;
      return (_root: string, ...rest: unknown[]) => (f as (...a: unknown[]) => unknown).call(t, vault()?.localPath ?? "", ...rest);
    },
  });
}

async function setup(opts: SetupOptions = {}) {
  const storage = new MemoryStorage();
  if (opts.welcomed !== false) storage.setItem(WELCOMED_KEY, "1");
  if (opts.state) storage.setItem(STATE_KEY, JSON.stringify(opts.state));
  for (const [k, v] of Object.entries(opts.storage ?? {})) storage.setItem(k, v);
  const io = opts.io ?? new MemoryVaultIO();
  for (const [p, t] of Object.entries(opts.files ?? {})) io.seed(opts.state?.account ? SERVER_ROOT : ROOT, p, t);
  const sealer = new TokenSealer(new MemoryKeyStore());
  const locks = opts.engine?.locks ?? new PathLocks();
  const runs: SyncRun[] = [];
  const watches: { location: string; onChange: () => void }[] = [];
  let runImpl: (run: SyncRun) => Promise<SyncReport> = async () => emptyReport();
  const port: SyncPort = {
    runSync: (run) => {
      runs.push(run);
      return runImpl(run);
    },
    withPathLock: (root, path, fn) => locks.run(root, path, fn),
    snapshotBefore: async () => undefined,
  };
  if (opts.engine) {
    const eng = opts.engine;
    port.writeNote = (io, root, path, text, o) => eng.writeNote(io, root, path, text, o);
    port.noteReloaded = (root, path) => eng.noteReloaded(root, path);
  }
  const reconcile = vi.fn(
    async (_c: unknown, state: AppState, activeId: number | null): Promise<VaultListOutcome> => opts.reconcile ? opts.reconcile(state, activeId) : ({
      vaults: state.vaults,
      activeId,
      linked: null,
      released: [],
      obsoleteStorage: [],
      removeObsolete: async () => undefined,
    }),
  );
  const services: RootServices = {
    storage,
    appState: new AppStateStore(storage, sealer),
    prefs: new PreferenceStore(storage, sealer),
    vaultIO: (vault) => (opts.byVault ? routedIO(io, vault) : io),
    makeClient: (url, tokens, onRotated, deviceId) => new ApiClient(url, tokens, onRotated, deviceId, { fetch: async () => new Response("", { status: 500 }) }),
    login: opts.login ?? (async () => ({ access_token: "NEW-ACCESS-SECRET", refresh_token: "NEW-REFRESH-SECRET", user_id: 1 })),
    registerDevice: async () => "dev-new",
    reconcile,
    sync: port,
    allowFolder: async () => undefined,
    insideShell: () => !!opts.shell,
    watchFolder: (location, onChange) => {
      watches.push({ location, onChange });
      return () => undefined;
    },
  };
  let model: WorkspaceModel | null = null;
  const capture = ({ model: md }: { model: WorkspaceModel }) => {
    model = md;
    return (
      <div className="test-ws">
        {md.mainNote?.text}
        {opts.statusItem ? <SyncStatusItem model={md} /> : null}
      </div>
    );
  };
  const m = mount(<AppRoot services={services} views={{ workspace: capture, mobile: capture }} />);
  await until(() => !!m.host.querySelector("[data-app-root]"));
  await flush(10);
  h = {
    m,
    io,
    storage,
    runs,
    locks,
    reconcile,
    watches,
    model: () => {
      if (!model) throw new Error("workspace not shown");
      return model;
    },
    toasts: () => [...m.host.querySelectorAll(".toast")].map((e) => e.textContent ?? ""),
    setRun: (fn) => (runImpl = fn),
  };
  return h;
}

async function tick(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

/** Fills the open login form and sends it; waits (on the page's own turns) until `done`. */
async function signInThroughForm(hh: Harness, done: () => boolean) {
  typeInto(hh.m.host.querySelector<HTMLInputElement>('input[aria-label="服务器地址"]')!, "http://127.0.0.1:9");
  typeInto(hh.m.host.querySelector<HTMLInputElement>('input[aria-label="账号"]')!, "me@x.y");
  typeInto(hh.m.host.querySelector<HTMLInputElement>('input[aria-label="密码"]')!, "hunter2-password");
  await act(async () => {
    hh.m.host.querySelector<HTMLFormElement>("form.login-card")!.requestSubmit();
  });
  const deadline = performance.now() + 5000;
  while (!done() && performance.now() < deadline) {
    await act(async () => new Promise((r) => setImmediate(r)));
  }
}

async function open(hh: Harness, path: string) {
  await act(async () => {
    await hh.model().ops.openNote(path);
  });
}

function edit(hh: Harness, path: string, text: string) {
  act(() => hh.model().ops.edit(path, text));
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
});

describe("start", () => {
  test("a first run shows the welcome card and stores the default local vault", async () => {
    vi.useRealTimers();
    const hh = await setup({ welcomed: false });
    expect(hh.m.host.querySelector("[data-app-root] .welcome-card h1")?.textContent).toBe("欢迎使用 Larko Note");
    const stored = JSON.parse(hh.storage.getItem(STATE_KEY)!);
    expect(stored.vaults["-1"]).toMatchObject({ id: -1, name: "我的笔记", localPath: "opfs://local" });
  });

  test("the welcome card's open-folder choice binds a folder to the active vault (in a browser it says why it cannot)", async () => {
    vi.useRealTimers();
    const hh = await setup({ welcomed: false });
    const item = [...hh.m.host.querySelectorAll<HTMLElement>(".welcome-item")].find((e) => e.textContent?.includes("打开本地文件夹"));
    await act(async () => item!.click());
    await flush();
    expect(hh.m.host.querySelector(".welcome-card")).toBeNull();
    expect(hh.toasts()).toContain("浏览器版使用内置虚拟存储（OPFS），无法选择磁盘目录；请在桌面 App 中设置。");
  });

  test.each([
    ["without an account a positive stored id is ignored", undefined, "5", -1],
    ["with an account an unknown id picks the smallest server vault", signedIn({ vaults: { "9": { id: 9, name: "b", cursor: 0, versions: {}, bases: {}, localPath: "opfs://9" }, "7": { id: 7, name: "a", cursor: 0, versions: {}, bases: {}, localPath: SERVER_ROOT }, "-2": { id: -2, name: "l", cursor: 0, versions: {}, bases: {} } } }), "42", 7],
    ["with an account and only local vaults the smallest id", signedIn({ vaults: { "-1": { id: -1, name: "x", cursor: 0, versions: {}, bases: {} }, "-3": { id: -3, name: "y", cursor: 0, versions: {}, bases: {} } } }), null, -3],
  ])("%s", async (_n, state, stored, want) => {
    const hh = await setup({ state, storage: stored ? { "pelnik.activeVault": stored } : {} });
    await flush();
    expect(hh.model().vault.id).toBe(want);
  });

  test("a page without a secure context shows the notice instead of the application", async () => {
    const had = Object.getOwnPropertyDescriptor(globalThis, "isSecureContext");
    Object.defineProperty(globalThis, "isSecureContext", { value: false, configurable: true });
    onTestFinished(() => {
      if (had) Object.defineProperty(globalThis, "isSecureContext", had);
      else delete (globalThis as { isSecureContext?: boolean }).isSecureContext;
    });
    const hh = await setup();
    expect(hh.m.host.querySelector("[data-app-root] [data-insecure-context]")).not.toBeNull();
    expect(() => hh.model()).toThrow("workspace not shown");
  });

  test("corrupt stored records read as defaults and the page still renders", async () => {
    const hh = await setup({ storage: { [STATE_KEY]: "{broken", [PREFS_KEY]: "[1", "pelnik.appearance": "nope", "pelnik.tabs": "{}" } });
    expect(hh.model().vault.id).toBe(-1);
    expect(hh.model().prefs.autoSync).toBe(true);
    expect(hh.model().tabs).toEqual([]);
  });

  test("the last open note of the vault is reopened", async () => {
    const hh = await setup({ files: { "a.md": "A", "b.md": "B" }, storage: { "pelnik.lastOpen.-1": "b.md" } });
    await flush();
    expect(hh.model().mainNote).toEqual({ path: "b.md", text: "B" });
  });

  // The listing of a large vault takes seconds: a note asked for meanwhile
  // (made, or opened from a link) is the one shown once it arrives, in its tab.
  test("a note made before the listing arrived is not replaced by the last open note", async () => {
    let release = () => undefined as void;
    const held = new Promise<void>((r) => (release = r));
    const io = new MemoryVaultIO();
    const list = io.list.bind(io);
    const listMeta = io.listMeta.bind(io);
    io.list = async (root) => {
      const out = await list(root);
      await held;
      return out;
    };
    io.listMeta = async (root) => {
      const out = await listMeta(root);
      await held;
      return out;
    };
    // The new note's first read lands after the listing.
    let readAsked = false;
    let releaseRead = () => undefined as void;
    const readHeld = new Promise<void>((r) => (releaseRead = r));
    const read = io.read.bind(io);
    io.read = async (root, path) => {
      if (path === "untitled.md") {
        readAsked = true;
        await readHeld;
      }
      return read(root, path);
    };
    const hh = await setup({ io, files: { "a.md": "A", "b.md": "B" }, storage: { "pelnik.lastOpen.-1": "b.md" } });
    let made = false;
    void hh.model().ops.createNote("").then(() => (made = true));
    await until(() => readAsked);
    release();
    await until(() => hh.model().files.length > 0);
    await flush();
    releaseRead();
    await until(() => made);
    await flush();
    await until(() => hh.model().files.includes("untitled.md"));
    await flush();
    expect(hh.model().mainNote?.path).toBe("untitled.md");
    expect(hh.model().tabs).toEqual(["untitled.md"]);
    expect(hh.model().activeTab).toBe("untitled.md");
  });
});

describe("opening notes", () => {
  // A slow read (a large note, or one a pull holds) must not land over the
  // note asked for after it: the editor would show it under the other's tab.
  test("a note asked for later wins over a slower read of the one asked for first", async () => {
    const io = new MemoryVaultIO();
    let releaseA = () => undefined as void;
    const aHeld = new Promise<void>((r) => (releaseA = r));
    let aAsked = false;
    let armed = false;
    const read = io.read.bind(io);
    io.read = async (root, path) => {
      const text = await read(root, path);
      if (armed && path === "a.md" && !aAsked) {
        aAsked = true;
        await aHeld;
      }
      return text;
    };
    const hh = await setup({ io, files: { "a.md": "A", "b.md": "B" } });
    await flush();
    armed = true;
    let aDone = false;
    void hh.model().ops.openNote("a.md").then(() => (aDone = true));
    await until(() => aAsked);
    await open(hh, "b.md");
    expect(hh.model().mainNote).toEqual({ path: "b.md", text: "B" });
    releaseA();
    await until(() => aDone);
    await flush();
    expect(hh.model().mainNote).toEqual({ path: "b.md", text: "B" });
    expect(hh.model().activeTab).toBe("b.md");
    // Asked for again, it opens as usual.
    await open(hh, "a.md");
    expect(hh.model().mainNote).toEqual({ path: "a.md", text: "A" });
  });
});

describe("save pipeline", () => {
  test("two edits 500 ms apart make one write, 800 ms after the second", async () => {
    const hh = await setup({ files: { "a.md": "old" } });
    await open(hh, "a.md");
    const write = vi.spyOn(hh.io, "write");
    edit(hh, "a.md", "one");
    await tick(500);
    edit(hh, "a.md", "two");
    await tick(799);
    expect(write).not.toHaveBeenCalled();
    await tick(1);
    expect(write.mock.calls).toEqual([[ROOT, "a.md", "two"]]);
    expect(await hh.io.read(ROOT, "a.md")).toBe("two");
  });

  // A long note's editor reports its text late (once typing pauses and the
  // text is read): the save still lands 800 ms after the last key, or at
  // once when the report comes later than that; meanwhile a save is pending.
  test.each([
    ["reported at once", 0, 800],
    ["reported 500 ms after the key", 500, 300],
    ["reported 800 ms after the key", 800, 0],
    ["reported 5 s after the key", 5000, 0],
  ])("a late report (%s) saves 800 ms after the key", async (_name, late, wait) => {
    const hh = await setup({ files: { "a.md": "old" } });
    await open(hh, "a.md");
    const write = vi.spyOn(hh.io, "write");
    const noteWrites = () => write.mock.calls.filter((c) => c[1] === "a.md");
    const typedAt = Date.now();
    await tick(late);
    act(() => hh.model().ops.edit("a.md", "typed", typedAt));
    expect(hh.model().savePending).toBe(true);
    if (wait > 0) {
      await tick(wait - 1);
      expect(noteWrites()).toEqual([]);
    }
    await tick(1);
    expect(noteWrites()).toEqual([[ROOT, "a.md", "typed"]]);
    await flush();
    expect(hh.model().savePending).toBe(false);
  });

  test("main and split editors save independently; other paths are ignored", async () => {
    const hh = await setup({ files: { "a.md": "A", "b.md": "B" } });
    await open(hh, "a.md");
    await act(async () => hh.model().ops.openSplit("b.md"));
    const write = vi.spyOn(hh.io, "write");
    edit(hh, "a.md", "A1");
    edit(hh, "b.md", "B1");
    edit(hh, "a.md", "A2");
    edit(hh, "b.md", "B2");
    edit(hh, "zzz.md", "ignored");
    await tick(800);
    expect(write.mock.calls.map((c) => c.slice(1)).sort()).toEqual([["a.md", "A2"], ["b.md", "B2"]]);
  });

  test("a failed write shows the message and keeps the text in the editor", async () => {
    const hh = await setup({ files: { "a.md": "A" } });
    await open(hh, "a.md");
    vi.spyOn(console, "error").mockImplementation(() => {});
    hh.io.failHook = (op) => {
      if (op === "write") throw new Error("磁盘满了");
    };
    edit(hh, "a.md", "typed");
    await tick(800);
    await flush();
    expect(hh.toasts()).toContain("保存失败：磁盘满了");
    expect(hh.model().mainNote?.text).toBe("typed");
    expect(await hh.io.read(ROOT, "a.md")).toBe("A");
  });

  test("the desktop window's close writes the pending save and waits for its push", async () => {
    const handlers = new Map<string, (p: unknown) => unknown>();
    vi.stubGlobal("__LARKO_SHELL__", {
      os: "linux",
      invoke: async () => {
        throw "not in this test";
      },
      listen: async (event: string, h: (p: unknown) => unknown) => {
        handlers.set(event, h);
        return () => handlers.delete(event);
      },
    });
    try {
      const hh = await setup({ state: signedIn(), files: { "a.md": "base" } });
      await open(hh, "a.md");
      let release!: () => void;
      hh.setRun(async () => {
        // The push takes its time (a slow network).
        await new Promise<void>((r) => (release = r));
        return emptyReport({ pushed: 1 });
      });
      edit(hh, "a.md", "typed just before closing");
      let done = false;
      let closing!: Promise<unknown>;
      act(() => {
        closing = Promise.resolve(handlers.get("larko://close-requested")!(null)).then(() => (done = true));
      });
      await tick(0);
      expect(await hh.io.read(SERVER_ROOT, "a.md")).toBe("typed just before closing");
      expect(hh.runs.at(-1)?.only).toEqual(["a.md"]);
      await tick(1000);
      expect(done).toBe(false);
      release();
      await tick(200);
      await closing;
      expect(done).toBe(true);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  test("a save that lands during an apply of the same file keeps the saved text", async () => {
    const hh = await setup({ state: signedIn(), files: { "a.md": "base" } });
    await open(hh, "a.md");
    let release!: () => void;
    const applying = new Promise<void>((r) => (release = r));
    hh.setRun(async (run) => {
      await hh.locks.run(run.root, "a.md", async () => {
        await run.io.read(run.root, "a.md");
        await applying;
        await run.io.write(run.root, "a.md", "pulled from server");
      });
      hh.setRun(async () => emptyReport());
      return emptyReport({ pulled: 1 });
    });
    await act(async () => void hh.model().ops.sync());
    expect(hh.runs).toHaveLength(1);
    const w = vi.spyOn(hh.io, "write");
    edit(hh, "a.md", "typed by user");
    await tick(800); // the save waits for the apply's lock
    release();
    await flush(10);
    // the apply first, then the save (which starts one more, empty run)
    expect(w.mock.calls.map((c) => c[2])).toEqual(["pulled from server", "typed by user"]);
    expect(await hh.io.read(SERVER_ROOT, "a.md")).toBe("typed by user");
    expect(hh.model().mainNote?.text).toBe("typed by user");
  });
});

test("the folder watch re-reads the open note, but never over a pending save", async () => {
  const hh = await setup({ files: { "a.md": "A" }, shell: true });
  await open(hh, "a.md");
  expect(hh.watches.map((w) => w.location)).toEqual([ROOT]);
  await hh.io.write(ROOT, "a.md", "changed outside");
  await act(async () => hh.watches[0].onChange());
  await flush();
  expect(hh.model().mainNote?.text).toBe("changed outside");
  edit(hh, "a.md", "typing");
  await hh.io.write(ROOT, "a.md", "changed again");
  await act(async () => hh.watches[0].onChange());
  await flush();
  expect(hh.model().mainNote?.text).toBe("typing");
  await tick(800);
  expect(await hh.io.read(ROOT, "a.md")).toBe("typing");
});

describe("title follows heading", () => {
  test("a saved heading renames the note; the tab, main note and toast follow", async () => {
    const hh = await setup({ files: { "d/old.md": "x" } });
    await open(hh, "d/old.md");
    edit(hh, "d/old.md", "# New: Name\nbody");
    await tick(800);
    await flush(10);
    expect(hh.io.storedPaths(ROOT)).toEqual(["d/New Name.md"]);
    expect(hh.model().mainNote).toEqual({ path: "d/New Name.md", text: "# New: Name\nbody" });
    expect(hh.model().tabs).toEqual(["d/New Name.md"]);
    expect(hh.toasts()).toContain("已按标题重命名：old.md → New Name.md");
  });

  test("a renamed note in the split editor: the split follows, the main editor keeps its note", async () => {
    const hh = await setup({ files: { "main.md": "M", "side.md": "S" } });
    await open(hh, "main.md");
    await act(async () => hh.model().ops.openSplit("side.md"));
    edit(hh, "side.md", "# Side Title");
    await tick(800);
    await flush(10);
    expect(hh.model().splitNote).toEqual({ path: "Side Title.md", text: "# Side Title" });
    expect(hh.model().mainNote).toEqual({ path: "main.md", text: "M" });
    expect(hh.io.storedPaths(ROOT).sort()).toEqual(["Side Title.md", "main.md"]);
  });

  test.each([
    ["target exists", { "a.md": "x", "B.md": "other" }, "a.md", "# B", ["B.md", "a.md"]],
    ["a .markdown note", { "a.markdown": "x" }, "a.markdown", "# B", ["a.markdown"]],
    ["no title", { "a.md": "x" }, "a.md", "text\n# B", ["a.md"]],
  ])("nothing is renamed when %s", async (_n, files, path, text, want) => {
    const hh = await setup({ files });
    await open(hh, path);
    edit(hh, path, text);
    await tick(800);
    await flush(10);
    expect(hh.io.storedPaths(ROOT).sort()).toEqual(want);
    expect(await hh.io.read(ROOT, path)).toBe(text);
  });

  test("typing during the rename is never lost and never re-creates the old file", async () => {
    const hh = await setup({ files: { "old.md": "x" } });
    await open(hh, "old.md");
    // Hold the rename inside its existence check while the user types on.
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const exists = hh.io.exists.bind(hh.io);
    vi.spyOn(hh.io, "exists").mockImplementation(async (root, p) => {
      await gate;
      return exists(root, p);
    });
    edit(hh, "old.md", "# T\n1");
    await tick(800);
    edit(hh, "old.md", "# T\n12");
    await tick(800); // this save waits behind the rename's lock
    release();
    await flush(20);
    await tick(800);
    await flush(20);
    expect(hh.io.storedPaths(ROOT)).toEqual(["T.md"]);
    expect(await hh.io.read(ROOT, "T.md")).toBe("# T\n12");
    // an edit still carrying the old path reaches the renamed note
    edit(hh, "old.md", "# T\n123");
    await tick(800);
    await flush(10);
    expect(hh.io.storedPaths(ROOT)).toEqual(["T.md"]);
    expect(await hh.io.read(ROOT, "T.md")).toBe("# T\n123");
  });
});

describe("sync triggers", () => {
  test("first run 2 s after start, then every 60 s; focus and online trigger too", async () => {
    const hh = await setup({ state: signedIn() });
    await tick(1999);
    expect(hh.runs).toHaveLength(0);
    await tick(1);
    expect(hh.runs).toHaveLength(1);
    expect(hh.runs[0]).toMatchObject({ mode: "full", deviceId: "dev-1", root: SERVER_ROOT });
    await tick(57_999); // the period counts from arming
    expect(hh.runs).toHaveLength(1);
    await tick(1);
    expect(hh.runs).toHaveLength(2);
    await act(async () => void window.dispatchEvent(new Event("focus")));
    await act(async () => void window.dispatchEvent(new Event("online")));
    await flush();
    expect(hh.runs).toHaveLength(4);
  });

  test("an automatic run while offline sends nothing and reports offline; a manual one runs", async () => {
    const hh = await setup({ state: signedIn() });
    vi.spyOn(navigator, "onLine", "get").mockReturnValue(false);
    await tick(2000);
    expect(hh.runs).toHaveLength(0);
    expect(hh.model().lastReport).toMatchObject({ offline: true, errors: [] });
    await act(async () => void hh.model().ops.sync());
    expect(hh.runs).toHaveLength(1);
  });

  test("becoming visible re-reads the open note unless its save is pending", async () => {
    const hh = await setup({ files: { "a.md": "A" } });
    await open(hh, "a.md");
    await hh.io.write(ROOT, "a.md", "elsewhere");
    await act(async () => void document.dispatchEvent(new Event("visibilitychange")));
    await flush();
    expect(hh.model().mainNote?.text).toBe("elsewhere");
    edit(hh, "a.md", "mine");
    await hh.io.write(ROOT, "a.md", "elsewhere again");
    await act(async () => void document.dispatchEvent(new Event("visibilitychange")));
    await flush();
    expect(hh.model().mainNote?.text).toBe("mine");
  });

  test("one run at a time: triggers during a run are dropped", async () => {
    const hh = await setup({ state: signedIn() });
    let finish!: () => void;
    hh.setRun(() => new Promise((r) => (finish = () => r(emptyReport()))));
    await tick(2000);
    await act(async () => {
      void hh.model().ops.sync();
      window.dispatchEvent(new Event("focus"));
    });
    expect(hh.runs).toHaveLength(1);
    finish();
    await flush();
    await act(async () => void hh.model().ops.sync());
    expect(hh.runs).toHaveLength(2);
  });

  test("a save syncs when automatic sync is on; without an account nothing runs", async () => {
    const hh = await setup({ state: signedIn(), files: { "a.md": "A" } });
    await tick(2000);
    await open(hh, "a.md");
    edit(hh, "a.md", "B");
    await tick(800);
    await flush();
    expect(hh.runs).toHaveLength(2);
    // The start run scans the vault; the save's run, right after the write, pushes just the saved note.
    expect(hh.runs.map((r) => r.only)).toEqual([undefined, ["a.md"]]);
    h!.m.unmount();
    const local = await setup({ files: { "a.md": "A" } });
    await tick(65_000);
    expect(local.runs).toHaveLength(0);
  });

  test("a save that renames its note after the heading pushes the old and the new path only", async () => {
    const hh = await setup({ state: signedIn(), files: { "d/old.md": "x", "other.md": "o" } });
    await tick(2000);
    await open(hh, "d/old.md");
    edit(hh, "d/old.md", "# New\nbody");
    await tick(800);
    await flush(10);
    expect(hh.io.storedPaths(SERVER_ROOT)).toEqual(["d/New.md", "other.md"]);
    expect(hh.runs.map((r) => r.only)).toEqual([undefined, ["d/old.md"], ["d/old.md", "d/New.md"]]);
  });

  test("an expired session is told once and stops automatic sync", async () => {
    const hh = await setup({ state: signedIn() });
    hh.setRun(async () => emptyReport({ authExpired: true, errors: ["refresh_invalid: x"] }));
    await tick(2000);
    await act(async () => void hh.model().ops.sync());
    await flush();
    expect(hh.toasts().filter((t) => t === "登录已过期，请重新登录后继续同步")).toHaveLength(1);
    expect(hh.model().sessionExpired).toBe(true);
    const before = hh.runs.length;
    await tick(120_000);
    expect(hh.runs).toHaveLength(before);
  });

  test("after a pull the open note shows the pulled text unless a save is pending", async () => {
    const hh = await setup({ state: signedIn(), files: { "a.md": "A" } });
    await open(hh, "a.md");
    hh.setRun(async (run) => {
      await run.io.write(run.root, "a.md", "from server");
      return emptyReport({ pulled: 1 });
    });
    await act(async () => void hh.model().ops.sync());
    await flush();
    expect(hh.model().mainNote?.text).toBe("from server");
    edit(hh, "a.md", "mine");
    await act(async () => void hh.model().ops.sync());
    await flush();
    expect(hh.model().mainNote?.text).toBe("mine");
  });

  test("a server that fails gives a report, and the relocation notice shows once", async () => {
    const hh = await setup({ state: signedIn() });
    hh.setRun(async () => {
      throw new ApiError(0, "network_error", "连不上服务器");
    });
    await act(async () => void hh.model().ops.sync());
    await flush();
    expect(hh.model().lastReport).toMatchObject({ errors: ["连不上服务器"], offline: true });
    const rel = emptyReport({ pulled: 2, relocated: { from: "a", to: "b" } });
    hh.setRun(async () => rel);
    await act(async () => void hh.model().ops.sync());
    await flush();
    await act(async () => void hh.model().ops.sync());
    await flush();
    expect(hh.toasts().filter((t) => t.startsWith("库位置变了"))).toEqual(["库位置变了，已按新位置重新对账：拉取 2 篇、推送 0 篇；一篇都不会删"]);
  });
});

describe("accounts", () => {
  test("the silent reconciliation runs once; an unlinked vault asks for it and reports failures once", async () => {
    const hh = await setup({ state: signedIn() });
    await flush();
    expect(hh.reconcile).toHaveBeenCalledTimes(1);
    hh.reconcile.mockRejectedValue(new Error("服务器返回了乱码"));
    hh.setRun(async () => emptyReport({ unlinked: true }));
    for (let i = 0; i < 2; i++) {
      await act(async () => void hh.model().ops.sync());
      await flush();
    }
    expect(hh.toasts().filter((t) => t === "云端笔记库没接上：服务器返回了乱码")).toHaveLength(1);
  });

  test("a run that reports the vault unlinked links it, tells the user and runs again", async () => {
    const hh = await setup({ state: signedIn() });
    await flush();
    hh.reconcile.mockImplementation(async (_c: unknown, state: AppState, activeId: number | null) => ({
      vaults: state.vaults,
      activeId,
      linked: { from: -1, to: 7, name: "我的笔记", copied: 3 },
      released: [{ id: 9, name: "旧库", keptAs: null }],
      obsoleteStorage: [],
      removeObsolete: async () => undefined,
    }));
    hh.setRun(async () => {
      hh.setRun(async () => emptyReport());
      return emptyReport({ unlinked: true, errors: ["「我的笔记」还是本地笔记库，正在接入云端…"] });
    });
    await act(async () => void hh.model().ops.sync());
    await flush(10);
    expect(hh.runs).toHaveLength(2);
    expect(hh.toasts()).toEqual(["已把「我的笔记」接入云端（3 篇笔记）", "「旧库」已在别的设备上删除，已从列表移除（文件不动）"]);
  });

  test("after an expiry a new sign-in replaces the tokens and automatic sync resumes", async () => {
    const hh = await setup({ state: signedIn() });
    hh.setRun(async (run) => emptyReport({ authExpired: run.client.tokens.access === "ACCESS-TOKEN-XYZ" }));
    await tick(2000);
    expect(hh.model().sessionExpired).toBe(true);
    act(() => hh.model().ops.requestLogin());
    expect(hh.m.host.querySelector(".login-card")).not.toBeNull();
    await signInThroughForm(hh, () => !hh.model().sessionExpired);
    expect(hh.model().sessionExpired).toBe(false);
    expect(hh.m.host.querySelector(".login-card")).toBeNull();
    const before = hh.runs.length;
    await tick(2000);
    expect(hh.runs.length).toBe(before + 1);
    expect(hh.runs[hh.runs.length - 1].client.tokens.access).toBe("NEW-ACCESS-SECRET");
    expect(hh.runs[hh.runs.length - 1].deviceId).toBe("dev-new");
  });

  test("a sign-in starts its first sync at once, where a page that opens signed in lets itself settle first", async () => {
    const opened = await setup({ state: signedIn() });
    await tick(1900);
    expect(opened.runs).toHaveLength(0);
    await tick(100);
    expect(opened.runs).toHaveLength(1);
    opened.m.unmount();

    const hh = await setup();
    act(() => hh.model().ops.requestLogin());
    await signInThroughForm(hh, () => !hh.m.host.querySelector(".login-card"));
    expect(hh.m.host.querySelector(".login-card")).toBeNull();
    expect(hh.runs).toHaveLength(0);
    await tick(300);
    expect(hh.runs).toHaveLength(1);
    expect(hh.runs[0].client.tokens.access).toBe("NEW-ACCESS-SECRET");
  });

  test("sign-in stores the account with protected tokens; sign-out keeps the vaults", async () => {
    vi.useRealTimers();
    const hh = await setup();
    act(() => hh.model().ops.requestLogin());
    const input = (label: string) => hh.m.host.querySelector<HTMLInputElement>(`input[aria-label="${label}"]`)!;
    expect(input("密码")).not.toBeNull();
    typeInto(input("服务器地址"), "http://127.0.0.1:9");
    typeInto(input("账号"), "me@x.y");
    typeInto(input("密码"), "hunter2-password");
    await act(async () => {
      hh.m.host.querySelector<HTMLFormElement>("form.login-card")!.requestSubmit();
    });
    // the account is stored once its tokens are sealed (WebCrypto, real time)
    const deadline = performance.now() + 5000;
    while (!JSON.parse(hh.storage.getItem(STATE_KEY) ?? "{}").account?.sealedTokens && performance.now() < deadline) {
      await act(async () => new Promise((r) => setTimeout(r, 5)));
    }
    const m = hh.model();
    expect(m.account).toEqual({ serverUrl: "http://127.0.0.1:9", email: "me@x.y", userId: 1 });
    const stored = hh.storage.getItem(STATE_KEY)!;
    expect(JSON.parse(stored).account).toMatchObject({ deviceId: "dev-new", email: "me@x.y" });
    for (const secret of ["NEW-ACCESS-SECRET", "NEW-REFRESH-SECRET", "hunter2-password"]) {
      expect(stored).not.toContain(secret);
      expect(hh.m.host.innerHTML).not.toContain(secret);
    }
    expect(hh.reconcile).toHaveBeenCalledTimes(1);
    await act(async () => hh.model().ops.logout());
    expect(hh.model().account).toBeNull();
    const after = JSON.parse(hh.storage.getItem(STATE_KEY)!);
    expect(after.account).toBeUndefined();
    expect(after.vaults["-1"]).toBeTruthy();
  });

  test.each([
    ["wrong password", new ApiError(401, "invalid_credentials", "邮箱或密码错误"), "邮箱或密码错误"],
    ["server down", new TypeError("Failed to fetch"), "连不上服务器（请求没能到达任何服务器）"],
  ])("a failed sign-in (%s) shows the error in the login screen", async (_n, err, text) => {
    vi.useRealTimers();
    const hh = await setup({ login: async () => Promise.reject(err) });
    act(() => hh.model().ops.requestLogin());
    for (const [label, value] of [["服务器地址", "http://127.0.0.1:9"], ["账号", "me@x.y"], ["密码", "hunter2-password"]]) {
      typeInto(hh.m.host.querySelector<HTMLInputElement>(`input[aria-label="${label}"]`)!, value);
    }
    await act(async () => {
      hh.m.host.querySelector<HTMLFormElement>("form.login-card")!.requestSubmit();
    });
    await flush(10);
    expect(hh.m.host.querySelector(".login-error")?.textContent).toBe(text);
    expect(hh.model().account).toBeNull();
  });
});

describe("appearance and overlays", () => {
  test("with the system theme the page follows the system; toggling stores an explicit theme", async () => {
    let dark = false;
    const listeners = new Set<() => void>();
    // jsdom has no matchMedia; the page's one is stood in for here.
    window.matchMedia = vi.fn(
      (q: string) =>
        ({
          get matches() {
            return q.includes("dark") ? dark : false;
          },
          media: q,
          addEventListener: (_: string, fn: () => void) => listeners.add(fn),
          removeEventListener: (_: string, fn: () => void) => listeners.delete(fn),
        }) as unknown as MediaQueryList,
    );
    onTestFinished(() => {
      delete (window as { matchMedia?: unknown }).matchMedia;
    });
    const hh = await setup({ storage: { "pelnik.appearance": JSON.stringify({ theme: "system", palette: "moon" }) } });
    const html = document.documentElement;
    dark = true;
    act(() => listeners.forEach((fn) => fn()));
    expect(html.getAttribute("data-theme")).toBe("dark");
    expect(html.getAttribute("data-palette")).toBe("moon");
    act(() => hh.model().toggleTheme());
    expect(html.getAttribute("data-theme")).toBe("light");
    expect(JSON.parse(hh.storage.getItem("pelnik.appearance")!)).toMatchObject({ theme: "light", palette: "moon" });
  });

  test("Escape with a prompt open closes only the prompt", async () => {
    const hh = await setup();
    act(() => hh.model().setSettingsOpen(true));
    let answer: unknown = "unset";
    act(() => void hh.model().ops.prompt({ title: "名字" }).then((v) => (answer = v)));
    act(() => void document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true })));
    await flush();
    expect(answer).toBeNull();
    expect(hh.model().settingsOpen).toBe(true);
    act(() => void window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true })));
    expect(hh.model().settingsOpen).toBe(false);
  });

  test("Escape closes open overlays one at a time in the fixed order, not last-opened-first", async () => {
    const hh = await setup();
    for (const id of ["settings", "graph", "conflicts", "trash", "mine"]) act(() => hh.model().overlays.open(id));
    expect(hh.model().settingsOpen).toBe(true);
    const closed: string[] = [];
    for (let i = 0; i < 5; i++) {
      const before = hh.model().overlays.openIds;
      act(() => void window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true })));
      closed.push(before.find((id) => !hh.model().overlays.openIds.includes(id))!);
    }
    expect(closed).toEqual(["trash", "conflicts", "graph", "settings", "mine"]);
    expect(hh.model().settingsOpen).toBe(false);
  });

  test("preferences are saved on every change and the AI key never reaches storage in clear", async () => {
    vi.useRealTimers();
    const hh = await setup();
    const p = hh.model().prefs;
    await act(async () => hh.model().setPreferences({ ...p, autoSync: false, ai: { ...p.ai, apiKey: "sk-live-XYZ" } }));
    await flush(10);
    for (let i = 0; i < 50 && !hh.storage.getItem(PREFS_KEY); i++) await act(async () => new Promise((r) => setTimeout(r, 5)));
    const text = hh.storage.getItem(PREFS_KEY)!;
    expect(JSON.parse(text).autoSync).toBe(false);
    expect(text).not.toContain("sk-live-XYZ");
    expect(hh.m.host.innerHTML).not.toContain("sk-live-XYZ");
  });
});

describe("notes are never lost or overwritten", () => {
  const create = async (hh: Harness) => {
    await act(async () => hh.model().ops.createNote(""));
    await flush(10);
  };

  test("a second new note after a heading rename is saved, also beside the renamed one in the split", async () => {
    const hh = await setup();
    await create(hh);
    expect(hh.model().mainNote?.path).toBe("untitled.md");
    const key = hh.model().mainKey;
    edit(hh, "untitled.md", "# Foo");
    await tick(800);
    await flush(10);
    expect(hh.model().mainNote?.path).toBe("Foo.md");
    // the rename keeps the editor's identity (cursor and undo survive)
    expect(hh.model().mainKey).toBe(key);
    await create(hh);
    expect(hh.model().mainNote?.path).toBe("untitled.md");
    expect(hh.model().mainKey).not.toBe(key);
    edit(hh, "untitled.md", "second note");
    await tick(800);
    await flush(10);
    expect(await hh.io.read(ROOT, "untitled.md")).toBe("second note");
    expect(await hh.io.read(ROOT, "Foo.md")).toBe("# Foo");
    // Foo in the main editor, the new note in the split: typing in the split stays in it.
    await open(hh, "Foo.md");
    await act(async () => hh.model().ops.openSplit("untitled.md"));
    edit(hh, "untitled.md", "second note, more");
    await tick(800);
    await flush(10);
    expect(await hh.io.read(ROOT, "Foo.md")).toBe("# Foo");
    expect(await hh.io.read(ROOT, "untitled.md")).toBe("second note, more");
    expect(hh.model().mainNote).toEqual({ path: "Foo.md", text: "# Foo" });
  });

  test("a new note's editor shows before its row: keys typed once the row shows reach the new note", async () => {
    vi.useRealTimers();
    const hh = await setup({ files: { "old.md": "old text" } });
    await open(hh, "old.md");
    // The listing is held: the row cannot show until it is let go.
    let release = () => undefined as void;
    const held = new Promise<void>((r) => (release = r));
    const listMeta = hh.io.listMeta.bind(hh.io);
    vi.spyOn(hh.io, "listMeta").mockImplementation(async (root) => {
      await held;
      return listMeta(root);
    });
    let made: Promise<void> | null = null;
    act(() => void (made = hh.model().ops.createNote("")));
    await until(() => hh.model().mainNote?.path === "untitled.md");
    expect(hh.model().mainNote).toEqual({ path: "untitled.md", text: "" });
    expect(hh.model().files).not.toContain("untitled.md");
    release();
    await act(async () => made!);
    await until(() => hh.model().files.includes("untitled.md"));
    expect(hh.model().files).toContain("untitled.md");
    expect(await hh.io.read(ROOT, "old.md")).toBe("old text");
  });

  test("the split editor closes on a vault switch and typing in it writes nothing into the new vault", async () => {
    const hh = await setup({
      state: signedIn({
        vaults: {
          "7": { id: 7, name: "云库", cursor: 0, versions: {}, bases: {}, localPath: SERVER_ROOT },
          "8": { id: 8, name: "另一个", cursor: 0, versions: {}, bases: {}, localPath: "opfs://8" },
        },
      }),
      files: { "a.md": "A", "b.md": "B" },
    });
    await open(hh, "a.md");
    await act(async () => hh.model().ops.openSplit("b.md"));
    const splitEdit = hh.model().ops.edit;
    act(() => hh.model().ops.switchVault(8));
    await flush(10);
    expect(hh.model().vault.id).toBe(8);
    expect(hh.model().splitNote).toBeNull();
    act(() => splitEdit("b.md", "typed after the switch"));
    await tick(800);
    await flush(10);
    expect(hh.io.storedPaths("opfs://8")).toEqual([]);
    expect(await hh.io.read(SERVER_ROOT, "b.md")).toBe("B");
  });

  test("a save merges a change pulled meanwhile; overlapping edits keep the other side as a conflict copy", async () => {
    const engine = new SyncEngine();
    const reloaded = vi.spyOn(engine, "noteReloaded");
    const hh = await setup({ files: { "a.md": "one\ntwo\nthree" }, engine });
    await open(hh, "a.md");
    // opening reads the note: the engine forgets what it applied to it
    expect(reloaded).toHaveBeenCalledWith(ROOT, "a.md");
    edit(hh, "a.md", "one typed\ntwo\nthree");
    // a pull writes the other device's edit while the save is pending
    await hh.io.write(ROOT, "a.md", "one\ntwo\nthree pulled");
    await tick(800);
    await flush(10);
    expect(await hh.io.read(ROOT, "a.md")).toBe("one typed\ntwo\nthree pulled");
    expect(hh.model().mainNote?.text).toBe("one typed\ntwo\nthree pulled");
    // the same line on both sides: the typed text wins, the pulled one is kept
    edit(hh, "a.md", "one typed again\ntwo\nthree pulled");
    await hh.io.write(ROOT, "a.md", "one theirs\ntwo\nthree pulled");
    await tick(800);
    await flush(10);
    expect(await hh.io.read(ROOT, "a.md")).toBe("one typed again\ntwo\nthree pulled");
    const copies = hh.io.storedPaths(ROOT).filter((p) => !p.startsWith(".larko/") && p !== "a.md");
    expect(copies).toHaveLength(1);
    expect(await hh.io.read(ROOT, copies[0])).toContain("one theirs");
  });

  test("pending saves are written when the page is hidden or goes away", async () => {
    const hh = await setup({ files: { "a.md": "A", "b.md": "B" } });
    await open(hh, "a.md");
    await act(async () => hh.model().ops.openSplit("b.md"));
    edit(hh, "a.md", "typed just before closing");
    edit(hh, "b.md", "and in the split");
    await act(async () => void window.dispatchEvent(new Event("pagehide")));
    await flush(10);
    expect(await hh.io.read(ROOT, "a.md")).toBe("typed just before closing");
    expect(await hh.io.read(ROOT, "b.md")).toBe("and in the split");
    edit(hh, "a.md", "typed, then the tab is hidden");
    Object.defineProperty(document, "visibilityState", { value: "hidden", configurable: true });
    onTestFinished(() => void delete (document as { visibilityState?: string }).visibilityState);
    await act(async () => void document.dispatchEvent(new Event("visibilitychange")));
    await flush(10);
    expect(await hh.io.read(ROOT, "a.md")).toBe("typed, then the tab is hidden");
  });

  test("a run's cursor and versions survive a reconciliation that replaced the vault record during the run", async () => {
    let releaseReconcile!: () => void;
    const reconcileGate = new Promise<void>((r) => (releaseReconcile = r));
    const hh = await setup({
      state: signedIn(),
      reconcile: async (state, activeId) => {
        await reconcileGate;
        return { vaults: { "7": { ...state.vaults["7"], name: "改名了" } }, activeId, linked: null, released: [], obsoleteStorage: [], removeObsolete: async () => undefined };
      },
    });
    let releaseRun!: () => void;
    const runGate = new Promise<void>((r) => (releaseRun = r));
    hh.setRun(async (run) => {
      await runGate;
      run.vault.cursor = 42;
      run.vault.versions = { "a.md": 3 };
      return emptyReport({ pulled: 1 });
    });
    await tick(2000); // the first automatic run starts and waits
    expect(hh.runs).toHaveLength(1);
    releaseReconcile();
    await flush(10);
    expect(hh.model().vault.name).toBe("改名了");
    releaseRun();
    await flush(10);
    expect(hh.model().vault).toMatchObject({ name: "改名了", cursor: 42, versions: { "a.md": 3 } });
    const stored = JSON.parse(hh.storage.getItem(STATE_KEY)!);
    expect(stored.vaults["7"]).toMatchObject({ name: "改名了", cursor: 42 });
  });

  test("a new note never blanks a file the stale listing did not show; saves keep the content index", async () => {
    const hh = await setup({ files: { "x.md": "x" } });
    await hh.io.write(ROOT, "untitled.md", "written elsewhere");
    await create(hh);
    expect(await hh.io.read(ROOT, "untitled.md")).toBe("written elsewhere");
    const created = hh.model().mainNote!.path;
    expect(created).not.toBe("untitled.md");
    expect(await hh.io.read(ROOT, created)).toBe("");
    edit(hh, created, "indexed words");
    await tick(800);
    await flush(10);
    expect(hh.model().contentIndex.entryOf(created)?.content).toBe("indexed words");
    expect(hh.model().contentIndex.entryOf("x.md")?.content).toBe("x");
    await tick(10_000);
    await flush(5);
    expect(await hh.io.read(ROOT, ".larko/cache/content.json")).toContain("indexed words");
  });
});

describe("sync runs as the user sees them", () => {
  /** A server that accepts everything, records when each request arrives, and can hold the first pull. */
  function stubServer() {
    const log: { at: number; method: string; path: string; body?: string }[] = [];
    let holdPull: Promise<void> | null = null;
    const versions = new Map<string, number>();
    const json = (b: unknown, status = 200) => new Response(JSON.stringify(b), { status, headers: { "Content-Type": "application/json" } });
    const fetch = async (url: string, init?: RequestInit) => {
      const method = (init?.method ?? "GET").toUpperCase();
      const u = new URL(url);
      log.push({ at: Date.now(), method, path: u.pathname, body: typeof init?.body === "string" ? init.body : undefined });
      if (u.pathname.includes("/blobs/")) return method === "HEAD" ? new Response(null, { status: 404 }) : json({ hash: "h", size: 1 }, 201);
      if (u.pathname.endsWith("/sync/push")) {
        const req = JSON.parse(String(init!.body)) as { changes: { client_change_id: string; path: string }[] };
        return json({
          results: req.changes.map((c) => {
            const v = (versions.get(c.path) ?? 1) + 1;
            versions.set(c.path, v);
            return { client_change_id: c.client_change_id, status: "accepted", version: v };
          }),
        });
      }
      if (u.pathname.endsWith("/sync/changes")) {
        if (holdPull) {
          const h = holdPull;
          holdPull = null;
          await h;
        }
        return json({ changes: [], next_cursor: Number(u.searchParams.get("cursor")) });
      }
      return json({ versions: [] });
    };
    return {
      log,
      fetch,
      pushes: () => log.filter((l) => l.path.endsWith("/sync/push")),
      holdNextPull() {
        let release!: () => void;
        holdPull = new Promise<void>((r) => (release = r));
        return release;
      },
    };
  }

  const syncedVault = (): Record<string, unknown> =>
    signedIn({
      vaults: { "7": { id: 7, name: "云库", cursor: 3, versions: { "a.md": 1 }, bases: { "a.md": "A" }, localPath: SERVER_ROOT, syncedAt: SERVER_ROOT } },
    });

  async function withEngine(hh: Harness, srv: ReturnType<typeof stubServer>, engine: SyncEngine) {
    const c = new ApiClient("http://127.0.0.1:9", { access: "a", refresh: "r" }, () => undefined, "dev-1", { fetch: srv.fetch });
    hh.setRun((run) => engine.runSync({ ...run, client: c }));
  }

  /**
   * Lets the engine's hashing and requests finish; the fake clock stands
   * still, or moves `stepMs` a turn (an upload batch waits a moment for more
   * blobs before it leaves).
   */
  async function settleRun(done: () => boolean, stepMs = 0) {
    const deadline = performance.now() + 10_000;
    while (!done() && performance.now() < deadline) {
      await act(async () => {
        await new Promise((r) => setImmediate(r));
        if (stepMs > 0) await vi.advanceTimersByTimeAsync(stepMs);
      });
    }
  }

  test.each([
    ["with no run going", false],
    ["falling into a run that already read the note", true],
  ])("a saved edit is pushed by the save's own sync, not left for the next automatic run (%s)", async (_label, busy) => {
    const engine = new SyncEngine();
    const hh = await setup({ state: syncedVault(), files: { "a.md": "A" }, engine });
    const srv = stubServer();
    await withEngine(hh, srv, engine);
    await open(hh, "a.md");
    // The automatic run 2 s after start; held in its pull, after its push half read a.md.
    const release = busy ? srv.holdNextPull() : null;
    await tick(2000);
    await settleRun(() => hh.model().syncing === busy);
    expect(srv.pushes()).toHaveLength(0);
    const write = vi.spyOn(hh.io, "write");
    edit(hh, "a.md", "B");
    await tick(800);
    expect(write).toHaveBeenCalledWith(SERVER_ROOT, "a.md", "B");
    const savedAt = Date.now();
    if (release) {
      await tick(300);
      release();
    }
    await settleRun(() => srv.pushes().length > 0 && !hh.model().syncing, 5);
    const push = srv.pushes()[0];
    expect(push?.body).toContain('"path":"a.md"');
    // The fake clock moves 5 ms per turn of the wait above, so a loaded
    // machine stretches it; the fault shows as the 60 s run's delay.
    expect(push.at - savedAt).toBeLessThan(20_000);
    expect(srv.pushes()).toHaveLength(1);
  });

  test("a download shows its files in the listing as they land, before the run ends, without listing per file", async () => {
    const hh = await setup({ state: signedIn() });
    let lists = 0;
    hh.io.failHook = (op) => void ((op === "listMeta" || op === "list") && lists++);
    let finish!: () => void;
    hh.setRun(async (run) => {
      for (let i = 0; i < 200; i++) {
        await run.io.write(run.root, `got/n${i}.md`, "x");
        // As the engine tells of each file a pull wrote (this back-end gives no stamp).
        run.onFileWritten!(run.root, `got/n${i}.md`, 1, null);
        run.onProgress!({ phase: "download", done: i + 1, total: 200 });
      }
      return new Promise((r) => (finish = () => r(emptyReport({ pulled: 200 }))));
    });
    await act(async () => void hh.model().ops.sync());
    await until(() => hh.model().files.some((p) => p.startsWith("got/")), 30_000);
    expect(hh.model().files.some((p) => p.startsWith("got/"))).toBe(true);
    expect(hh.model().syncing).toBe(true);
    // Taken as written: the vault is not walked while the run lands files.
    expect(lists).toBe(0);
    await act(async () => finish());
    await until(() => hh.model().files.filter((p) => p.startsWith("got/")).length === 200, 30_000);
    expect(hh.model().files.filter((p) => p.startsWith("got/"))).toHaveLength(200);
  });

  test("a long run shows its progress in the sync item a few times a second, and the figure goes when it ends", async () => {
    const hh = await setup({ state: signedIn(), statusItem: true });
    const item = () => hh.m.host.querySelector(".st-sync")!;
    let finish!: () => void;
    let report!: (p: { phase: "upload" | "download"; done: number; total: number }) => void;
    hh.setRun((run) => {
      report = run.onProgress!;
      return new Promise((r) => (finish = () => r(emptyReport({ pushed: 10_100 }))));
    });
    await act(async () => void hh.model().ops.sync());
    expect(item().textContent).toBe(" 同步中");
    // Ten thousand files in two and a half seconds.
    let shown = 0;
    const seen = new Set<string>();
    // On the fake clock: 100 steps of 25 ms.
    const elapsed = (10_100 / 101) * 25;
    for (let i = 1; i <= 10_100; i++) {
      report({ phase: "upload", done: i, total: 10_100 });
      if (i % 101 === 0) {
        await tick(25);
        const t = item().textContent!;
        if (!seen.has(t)) {
          seen.add(t);
          shown++;
        }
      }
    }
    await tick(PROGRESS_EVERY_MS);
    expect(item().textContent).toBe(" 同步中上传 10100/10100");
    expect(item().className).toContain("busy");
    // The figure changed at most once per interval, not once per file, and still moved.
    expect(shown).toBeLessThanOrEqual(elapsed / PROGRESS_EVERY_MS + 1);
    expect(shown).toBeGreaterThanOrEqual(3);
    await act(async () => finish());
    await flush();
    expect(item().textContent).toBe(" 已同步");
    expect(item().querySelector(".st-progress")).toBeNull();
  });
});

describe("every vault keeps what is its own", () => {
  const rec = (id: number, name: string, localPath: string) => ({ id, name, cursor: 0, versions: {}, bases: {}, localPath });
  const entries = (st: MemoryStorage) => Object.fromEntries([...Array(st.length).keys()].map((i) => [st.key(i)!, st.getItem(st.key(i)!)!]));

  test("a sync still running when the vault is switched writes into its own vault only", async () => {
    const io = new MemoryVaultIO();
    io.seed("opfs://9", "other.md", "9");
    const state = signedIn({ vaults: { "7": rec(7, "大库", "opfs://7"), "9": rec(9, "小库", "opfs://9") } });
    const hh = await setup({ state, io, byVault: true, storage: { "pelnik.activeVault": "7" } });
    let land!: () => Promise<void>;
    hh.setRun(
      (run) =>
        new Promise((done) => {
          land = async () => {
            // What a long pull writes after the user left the vault.
            await run.io.write(run.root, "pulled.md", "of vault 7");
            done(emptyReport({ pulled: 1 }));
          };
        }),
    );
    await act(async () => void hh.model().ops.sync());
    expect(hh.runs.map((r) => r.vault.id)).toEqual([7]);
    act(() => hh.model().ops.switchVault(9));
    await flush();
    expect(hh.model().vault.id).toBe(9);
    await act(async () => land());
    await flush(10);
    expect(io.storedPaths("opfs://7")).toEqual(["pulled.md"]);
    expect(io.storedPaths("opfs://9")).toEqual(["other.md"]);
  });

  test.each([
    ["a vault in private storage", rec(7, "云库", "opfs://7")],
    ["a vault bound to a folder (the desktop program's local sync switched off)", rec(7, "绑定库", "/home/u/笔记")],
  ])("signing out keeps %s listed and open, also after a restart", async (_n, server) => {
    vi.useRealTimers();
    const io = new MemoryVaultIO();
    io.seed(server.localPath, "note.md", "kept");
    io.seed("opfs://-2", "local.md", "local");
    const state = signedIn({ vaults: { "7": server, "-2": rec(-2, "本地库", "opfs://-2") } });
    const hh = await setup({ state, io, storage: { "pelnik.activeVault": "7" } });
    await until(() => hh.model().files.includes("note.md"));
    await act(async () => hh.model().ops.logout());
    await until(() => hh.model().account === null && hh.model().files.includes("note.md"));
    expect(hh.model().vault.id).toBe(7);
    expect(hh.model().placeholder).toBe(false);
    // No empty built-in vault joins them.
    expect(hh.model().vaults.map((v) => v.id).sort()).toEqual([-2, 7]);
    await act(async () => void hh.model().ops.openNote("note.md"));
    expect(hh.model().mainNote?.text).toBe("kept");

    // A restart signed out: the same vault opens with its notes, the other is still listed.
    const kept = entries(hh.storage);
    h!.m.unmount();
    const again = await setup({ io, storage: kept });
    await until(() => again.model().files.includes("note.md"));
    expect(again.model().vault.id).toBe(7);
    expect(again.model().vaults.map((v) => v.id).sort()).toEqual([-2, 7]);
    act(() => again.model().ops.switchVault(-2));
    await until(() => again.model().files.includes("local.md"));
    expect(again.model().vault.id).toBe(-2);
  });

  test("notes an import hands on after a vault switch stay out of the vault shown now", async () => {
    vi.useRealTimers();
    const io = new MemoryVaultIO();
    io.seed(ROOT, "a.md", "a");
    io.seed("opfs://-2", "other.md", "c");
    const state = { vaults: { "-1": rec(-1, "我的笔记", ROOT), "-2": rec(-2, "第二个库", "opfs://-2") } };
    const hh = await setup({ state, io });
    await until(() => hh.model().files.includes("a.md"));
    // The import holds the model of the vault it started in.
    const started = hh.model();
    act(() => hh.model().ops.switchVault(-2));
    await until(() => hh.model().files.includes("other.md"));
    act(() => started.filesWritten!([{ path: "imported.md", size: 4, text: "text" }]));
    await flush();
    expect(hh.model().files).not.toContain("imported.md");
    expect(hh.model().contentIndex?.entryOf("imported.md")).toBeUndefined();
    // The shown vault's own writers still land in its listing.
    act(() => hh.model().filesWritten!([{ path: "mine.md", size: 4, text: "mine" }]));
    await until(() => hh.model().files.includes("mine.md"));
  });

  test("a note whose read lands after a vault switch is not shown in the vault switched to", async () => {
    vi.useRealTimers();
    const io = new MemoryVaultIO();
    io.seed(ROOT, "a.md", "from the first vault");
    io.seed("opfs://-2", "other.md", "c");
    let armed = false;
    let asked = false;
    let release = () => undefined as void;
    const held = new Promise<void>((r) => (release = r));
    const read = io.read.bind(io);
    io.read = async (root, path) => {
      const text = await read(root, path);
      if (armed && path === "a.md" && root === ROOT) {
        asked = true;
        await held;
      }
      return text;
    };
    const state = { vaults: { "-1": rec(-1, "我的笔记", ROOT), "-2": rec(-2, "第二个库", "opfs://-2") } };
    const hh = await setup({ state, io });
    await until(() => hh.model().files.includes("a.md"));
    armed = true;
    void hh.model().ops.openNote("a.md");
    await until(() => asked);
    act(() => hh.model().ops.switchVault(-2));
    await until(() => hh.model().files.includes("other.md"));
    release();
    await flush();
    expect(hh.model().vault.id).toBe(-2);
    // Shown here, its next save would write the first vault's note into this one.
    expect(hh.model().mainNote).toBeNull();
  });

  test("each vault keeps its own tabs across switches and a restart", async () => {
    vi.useRealTimers();
    const io = new MemoryVaultIO();
    io.seed(ROOT, "Note 000.md", "a");
    io.seed(ROOT, "two.md", "b");
    io.seed("opfs://-2", "other.md", "c");
    const state = { vaults: { "-1": rec(-1, "我的笔记", ROOT), "-2": rec(-2, "第二个库", "opfs://-2") } };
    const hh = await setup({ state, io });
    await until(() => hh.model().files.length === 2);
    await act(async () => void hh.model().ops.openNote("Note 000.md"));
    await act(async () => void hh.model().ops.openNote("two.md", true));
    expect(hh.model().tabs).toEqual(["Note 000.md", "two.md"]);

    act(() => hh.model().ops.switchVault(-2));
    await until(() => hh.model().files.includes("other.md"));
    // None of the first vault's notes is offered here.
    expect(hh.model().tabs).toEqual([]);
    await act(async () => void hh.model().ops.openNote("other.md"));
    expect(hh.model().tabs).toEqual(["other.md"]);

    act(() => hh.model().ops.switchVault(-1));
    await until(() => hh.model().files.includes("two.md") && hh.model().mainNote !== null);
    expect(hh.model().tabs).toEqual(["Note 000.md", "two.md"]);
    expect(hh.model().activeTab).toBe("two.md");
    expect(hh.toasts().filter((t) => t.includes("已经不在库里了"))).toEqual([]);

    const kept = entries(hh.storage);
    h!.m.unmount();
    const again = await setup({ io, storage: kept });
    await until(() => again.model().files.length === 2);
    expect(again.model().tabs).toEqual(["Note 000.md", "two.md"]);
    act(() => again.model().ops.switchVault(-2));
    await until(() => again.model().files.includes("other.md"));
    expect(again.model().tabs).toEqual(["other.md"]);
  });
});
