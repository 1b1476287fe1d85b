// @vitest-environment jsdom
// How often the root controller renders the workspace per keystroke: once.
// A keystroke must not re-render the workspace through unrelated state, nor
// do work over every note of the vault (draw the tree, list or read files).
import { act } from "react";
import { afterEach, expect, test, vi } from "vitest";
import { dropSearchCache, searchIndexStats } from "../../src/search/searchIndex";
import { LISTING_PATH } from "../../src/sync/file-list";
import { MemoryVaultIO } from "../../src/sync/memory-io";
import { AppStateStore } from "../../src/sync/state";
import { MemoryKeyStore, TokenSealer } from "../../src/sync/token-seal";
import { PreferenceStore } from "../../src/workspace/preferences";
import { AppRoot, WELCOMED_KEY } from "../../src/workspace/AppRoot";
import type { WorkspaceModel } from "../../src/workspace/model";
import type { RootServices } from "../../src/workspace/services";
import { defaultSyncPort } from "../../src/workspace/syncPort";
import { Workspace } from "../../src/workspace/Workspace";
import { MemoryStorage } from "../sync/support";
import { flush, mount, type Mounted, until } from "./support";
import "../../src/features"; // the feature modules register with the hosts, as the page's entry does

// Counts the tree rows drawn (each file row asks for its label) and the
// trees built from every file.
const drawn = vi.hoisted(() => ({ rows: 0, trees: 0 }));
vi.mock("../../src/views/fileTree", async (importOriginal) => {
  const orig = await importOriginal<typeof import("../../src/views/fileTree")>();
  return {
    ...orig,
    treeLabel: (name: string) => {
      drawn.rows++;
      return orig.treeLabel(name);
    },
    buildTree: (...args: Parameters<typeof orig.buildTree>) => {
      drawn.trees++;
      return orig.buildTree(...args);
    },
  };
});

let m: Mounted | null = null;
afterEach(() => {
  m?.unmount();
  m = null;
  vi.useRealTimers();
});

// CodeMirror measures text ranges, which jsdom does not lay out.
if (!Range.prototype.getClientRects) {
  Range.prototype.getClientRects = () => [] as unknown as DOMRectList;
  Range.prototype.getBoundingClientRect = () => new DOMRect();
}

test("one workspace render per keystroke, at most one from the save that follows", async () => {
  const storage = new MemoryStorage();
  storage.setItem(WELCOMED_KEY, "1");
  storage.setItem("pelnik.lastOpen.-1", "a.md");
  const io = new MemoryVaultIO();
  io.seed("opfs://local", "a.md", "# a\n" + "line\n".repeat(200));
  for (let i = 0; i < 200; i++) io.seed("opfs://local", `n${i}.md`, "x");
  const sealer = new TokenSealer(new MemoryKeyStore());
  const services: RootServices = {
    storage,
    appState: new AppStateStore(storage, sealer),
    prefs: new PreferenceStore(storage, sealer),
    vaultIO: () => io,
    makeClient: () => {
      throw new Error("no account");
    },
    login: async () => {
      throw new Error("no account");
    },
    registerDevice: async () => "dev",
    reconcile: async () => {
      throw new Error("no account");
    },
    sync: defaultSyncPort(),
    allowFolder: async () => undefined,
    insideShell: () => false,
    watchFolder: () => () => undefined,
  };
  let renders = 0;
  let model: WorkspaceModel | null = null;
  const counted = ({ model: md }: { model: WorkspaceModel }) => {
    renders++;
    model = md;
    return <Workspace model={md} />;
  };
  m = mount(<AppRoot services={services} views={{ workspace: counted }} />);
  await until(() => !!model && (model as WorkspaceModel).mainNote !== null);
  await flush(10);
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
  const KEYS = 20;
  let text = model!.mainNote!.text;
  renders = 0;
  for (let i = 0; i < KEYS; i++) {
    text += "k";
    const t = text;
    act(() => model!.ops.edit("a.md", t));
  }
  const perKey = renders / KEYS;
  await act(async () => {
    await vi.advanceTimersByTimeAsync(800);
  });
  await flush(10);
  const afterSave = renders - KEYS * perKey;
  console.log(`workspace renders per keystroke: ${perKey}; renders from the save: ${afterSave}`);
  expect(perKey).toBeLessThanOrEqual(1);
  expect(afterSave).toBeLessThanOrEqual(1);
  expect(await io.read("opfs://local", "a.md")).toBe(text);
});

/** Mounts the app root on a private vault held by `io`, signed out; gives the workspace's latest model. */
function mountOn(io: MemoryVaultIO, storage: MemoryStorage): () => WorkspaceModel | null {
  const sealer = new TokenSealer(new MemoryKeyStore());
  const services: RootServices = {
    storage,
    appState: new AppStateStore(storage, sealer),
    prefs: new PreferenceStore(storage, sealer),
    vaultIO: () => io,
    makeClient: () => {
      throw new Error("no account");
    },
    login: async () => {
      throw new Error("no account");
    },
    registerDevice: async () => "dev",
    reconcile: async () => {
      throw new Error("no account");
    },
    sync: defaultSyncPort(),
    allowFolder: async () => undefined,
    insideShell: () => false,
    watchFolder: () => () => undefined,
  };
  let model: WorkspaceModel | null = null;
  const seen = ({ model: md }: { model: WorkspaceModel }) => {
    model = md;
    return <Workspace model={md} />;
  };
  m = mount(<AppRoot services={services} views={{ workspace: seen }} />);
  return () => model;
}

test("typing in a vault of many notes draws no tree row and lists or reads nothing; its save reads at most that note", async () => {
  const storage = new MemoryStorage();
  storage.setItem(WELCOMED_KEY, "1");
  storage.setItem("pelnik.lastOpen.-1", "a.md");
  const io = new MemoryVaultIO();
  io.seed("opfs://local", "a.md", "# a\n" + "line\n".repeat(50));
  const N = 500;
  for (let i = 0; i < N; i++) io.seed("opfs://local", `d${i % 10}/n${i}.md`, "note " + i);
  const current = mountOn(io, storage);
  await until(() => !!current() && current()!.mainNote !== null && current()!.contentIndex.ready);
  await flush(10);
  // The tree drew its first screenful, not a row per note (the start draws
  // the tree a few times over: listing, index, the note opening).
  expect(drawn.rows).toBeGreaterThan(0);
  expect(drawn.rows).toBeLessThan(N);
  // The start saves the vault's listing and its content cache once their
  // changes settle (real timers, set before the fake ones below): on a slow
  // machine those saves can still be pending here, and they are no work of
  // the typing.
  await until(() => io.roots.get("opfs://local")?.has(LISTING_PATH) ?? false, 120_000);
  await act(() => current()!.contentIndex.flush());
  const ops = new Map<string, string[]>();
  io.failHook = (op, _root, path) => void ops.set(op, [...(ops.get(op) ?? []), path ?? ""]);
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
  drawn.rows = 0;
  let text = current()!.mainNote!.text;
  for (let i = 0; i < 20; i++) {
    text += "k";
    const t = text;
    act(() => current()!.ops.edit("a.md", t));
  }
  await act(async () => {
    await vi.advanceTimersByTimeAsync(100);
  });
  expect(drawn.rows).toBe(0);
  expect(Object.fromEntries(ops)).toEqual({});
  // The save: one write of the note; nothing listed, no other note read.
  await act(async () => {
    await vi.advanceTimersByTimeAsync(800);
  });
  await flush(10);
  expect(ops.get("listMeta") ?? []).toEqual([]);
  expect((ops.get("read") ?? []).filter((p) => p !== "a.md")).toEqual([]);
  expect((ops.get("write") ?? []).filter((p) => !p.startsWith(".larko/"))).toEqual(["a.md"]);
  expect(drawn.rows).toBe(0);
  expect(current()!.contentIndex.entryOf("a.md")?.content).toBe(text);
});

test("a save that renames the note by its heading lists, sorts and builds no part of the vault; the listings, the tree and the index take its two paths", async () => {
  const storage = new MemoryStorage();
  storage.setItem(WELCOMED_KEY, "1");
  storage.setItem("pelnik.lastOpen.-1", "d3/a.md");
  const io = new MemoryVaultIO();
  io.seed("opfs://local", "d3/a.md", "# a\nbody\n");
  const N = 500;
  for (let i = 0; i < N; i++) io.seed("opfs://local", `d${i % 10}/n${i}.md`, "note " + i);
  const current = mountOn(io, storage);
  await until(() => !!current() && current()!.mainNote !== null && current()!.contentIndex.ready && current()!.files.length > N);
  await flush(10);
  // Saves the start scheduled (real timers) are no work of the rename.
  await until(() => io.roots.get("opfs://local")?.has(LISTING_PATH) ?? false, 120_000);
  await act(() => current()!.contentIndex.flush());
  const ops = new Map<string, string[]>();
  io.failHook = (op, _root, path) => void ops.set(op, [...(ops.get(op) ?? []), path ?? ""]);
  const sorted: number[] = [];
  const sort = Array.prototype.sort;
  const spy = vi.spyOn(Array.prototype, "sort").mockImplementation(function (this: unknown[], cmp) {
    sorted.push(this.length);
    return sort.call(this, cmp);
  });
  const rev = current()!.contentIndex.revision;
  drawn.trees = 0;
  try {
    act(() => current()!.ops.edit("d3/a.md", "# Zeta title\nbody\n"));
    await until(() => current()!.mainNote?.path === "d3/Zeta title.md", 120_000);
    await until(() => current()!.files.includes("d3/Zeta title.md"), 120_000);
    await flush(10);
  } finally {
    spy.mockRestore();
  }
  expect(ops.get("listMeta") ?? []).toEqual([]);
  expect(ops.get("list") ?? []).toEqual([]);
  expect((ops.get("read") ?? []).filter((p) => !p.startsWith(".larko/") && p !== "d3/a.md" && p !== "d3/Zeta title.md")).toEqual([]);
  expect(Math.max(0, ...sorted)).toBeLessThan(N);
  expect(drawn.trees).toBe(0);
  expect(document.querySelector('.ft-row[data-path="d3/Zeta title.md"]')).not.toBeNull();
  const files = current()!.files;
  expect(files).not.toContain("d3/a.md");
  expect(files).toEqual([...files].sort(new Intl.Collator("zh-Hans-CN").compare));
  expect(current()!.allFiles.filter((p) => p.startsWith("d3/Zeta"))).toEqual(["d3/Zeta title.md"]);
  const ci = current()!.contentIndex;
  expect(ci.changesSince(rev)?.sort()).toEqual(["d3/Zeta title.md", "d3/a.md"]);
  expect(ci.entryOf("d3/a.md")).toBeUndefined();
  expect(ci.entryOf("d3/Zeta title.md")?.content).toBe("# Zeta title\nbody\n");
  expect(ci.docs.filter((d) => d.path.startsWith("d3/Zeta") || d.path === "d3/a.md").map((d) => d.path)).toEqual(["d3/Zeta title.md"]);
});

test("the search pane opens beside the tree, not in its place: no row drawn again, the field focused, and no index planned in the opening task", async () => {
  // No index kept from the tests before: this vault's is built from nothing.
  dropSearchCache();
  const storage = new MemoryStorage();
  storage.setItem(WELCOMED_KEY, "1");
  storage.setItem("pelnik.lastOpen.-1", "a.md");
  const io = new MemoryVaultIO();
  io.seed("opfs://local", "a.md", "# a\nline\n");
  // More notes than a pane's first render may plan or index at once.
  const N = 600;
  for (let i = 0; i < N; i++) io.seed("opfs://local", `d${i % 10}/n${i}.md`, "note " + i);
  const current = mountOn(io, storage);
  await until(() => !!current() && current()!.mainNote !== null && current()!.contentIndex.ready && current()!.allFiles.length > N);
  await flush(10);
  const tree = m!.host.querySelector(".file-tree");
  expect(tree).not.toBeNull();
  const button = (name: string) => m!.host.querySelector<HTMLButtonElement>(`.ribbon button[aria-label="${name}"]`)!;
  drawn.rows = 0;
  const stats = searchIndexStats();
  act(() => button("搜索").click());
  // Within the click's own task: the field has the focus (keys typed at
  // once are not lost), and no index work ran over the vault's notes.
  const field = m!.host.querySelector<HTMLInputElement>(".sp-input");
  expect(document.activeElement).toBe(field);
  expect(searchIndexStats().docsPlanned - stats.docsPlanned).toBe(0);
  expect(searchIndexStats().docsIndexed - stats.docsIndexed).toBe(0);
  // The tree stays as it was, parked out of view.
  expect(m!.host.querySelector(".file-tree")).toBe(tree);
  expect(tree!.closest(".side-files")!.classList.contains("parked")).toBe(true);
  await flush(10);
  act(() => button("文件").click());
  await flush(10);
  expect(m!.host.querySelector(".sp-input")).toBeNull();
  expect(m!.host.querySelector(".file-tree")).toBe(tree);
  expect(tree!.closest(".side-files")!.classList.contains("parked")).toBe(false);
  expect(drawn.rows).toBe(0);
});
