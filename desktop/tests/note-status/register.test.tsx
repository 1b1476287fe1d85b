// @vitest-environment jsdom
import { afterEach, expect, test, vi } from "vitest";
import "../../src/ai/register";
import "../../src/panels/register";
import "../../src/note-status/register";
import { editorExtras, registry, visibleNow, type HostContext, type StageControl } from "../../src/host/registry";
import { defaultPreferences } from "../../src/workspace/preferences";
import { SYNC_STATUS_ITEMS } from "../../src/workspace/SyncStatusItem";
import type { WorkspaceModel } from "../../src/workspace/model";
import { click, mount, type Mounted } from "../workspace/support";

let m: Mounted | null = null;
afterEach(() => {
  m?.unmount();
  m = null;
});

const NOTE_ITEMS = ["insert-image", "ai", "split", "word-count"];

function ctx(over: { note?: boolean; viewerPath?: string | null; stage?: string | null; split?: boolean; guard?: boolean } = {}) {
  const ops = { openSplit: vi.fn(async () => undefined), closeSplit: vi.fn(), toast: vi.fn() };
  const model = {
    prefs: defaultPreferences(),
    mainNote: over.note === false ? null : { path: "a.md", text: "一行\n" },
    splitNote: over.split ? { path: "a.md", text: "一行\n" } : null,
    viewerPath: over.viewerPath ?? null,
    placeholder: false,
    account: over.guard ? { serverUrl: "http://s", email: "e", userId: 1 } : null,
    lastReport: over.guard ? { pushed: 0, pulled: 0, merged: 0, conflicts: [], errors: [], massDelete: { missing: 4, known: 4, paths: [] } } : null,
    ops,
  } as unknown as WorkspaceModel;
  const stage: StageControl | undefined =
    over.stage === undefined ? undefined : { view: over.stage, show: vi.fn(), close: vi.fn() };
  const host: HostContext = { model, overlays: {} as HostContext["overlays"], openFile: vi.fn(), openAt: vi.fn(), openWiki: vi.fn(), docs: [], stage };
  return { host, ops };
}

const noteItems = (host: HostContext) => visibleNow(registry.status, host).map((s) => s.id).filter((id) => NOTE_ITEMS.includes(id));

test.each([
  ["a note in the editor", {}, NOTE_ITEMS],
  ["the editors in the stage", { stage: null }, NOTE_ITEMS],
  ["the graph in the editor's place", { stage: "graph" }, []],
  ["a PDF in the editor's place", { viewerPath: "x.pdf" }, []],
  ["no note", { note: false }, []],
])("status items for the note with %s", (_name, over, want) => {
  expect(noteItems(ctx(over).host)).toEqual(want);
});

test("insert image asks the main editor's formatting hook; split toggles", () => {
  const c = ctx();
  const format = vi.fn();
  editorExtras(c.host).exposeFormat!(format);
  const render = (id: string, host: HostContext) => registry.status.find((s) => s.id === id)!.render(host)!;
  m = mount(render("insert-image", c.host));
  const img = m.host.querySelector<HTMLButtonElement>(".st-image")!;
  expect([img.textContent, img.title]).toEqual(["插入图片", "插入图片（也可以直接粘贴或拖进来）"]);
  click(img);
  expect(format).toHaveBeenCalledWith("image");
  editorExtras(c.host).exposeFormat!(null);
  click(img);
  expect(format).toHaveBeenCalledTimes(1);

  m.render(render("split", c.host));
  const split = () => m!.host.querySelector<HTMLButtonElement>(".st-split")!;
  expect([split().textContent, split().title, split().classList.contains("on")]).toEqual(["分栏", "左右分栏", false]);
  click(split());
  expect(c.ops.openSplit).toHaveBeenCalled();
  const open = ctx({ split: true });
  m.render(render("split", open.host));
  expect([split().textContent, split().title, split().classList.contains("on")]).toEqual(["关闭分栏", "关闭分栏", true]);
  click(split());
  expect(open.ops.closeSplit).toHaveBeenCalled();
});

test("the bar's order: the note's items, the deletion guard, the sync state, the counts", () => {
  const ids = (host: HostContext) =>
    visibleNow([...registry.status, ...SYNC_STATUS_ITEMS], host)
      .map((s) => s.id)
      .filter((id) => [...NOTE_ITEMS, "sync-guard", "sync"].includes(id));
  expect(ids(ctx({ guard: true }).host)).toEqual(["insert-image", "ai", "split", "sync-guard", "sync", "word-count"]);
  // The sync state stays while the graph is shown; the guard only while deletions are withheld.
  expect(ids(ctx({ stage: "graph" }).host)).toEqual(["sync"]);
});
