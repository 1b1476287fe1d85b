// @vitest-environment jsdom
import { act } from "react";
import { afterEach, expect, test, vi } from "vitest";
import {
  commandMenuEntries,
  OverlayLayer,
  RibbonButtons,
  SidebarTabButtons,
  sidebarPane,
  stagePane,
  SideHeadItems,
  StatusItems,
  useCommandKeys,
  useSidebar,
  useStage,
} from "../../src/host/FeatureHost";
import {
  createRegistry,
  matchesKey,
  ordered,
  registerCommand,
  registerFileViewer,
  registerOverlay,
  registerRibbonButton,
  registerSidebarTab,
  registerStageView,
  registerSideHeadItem,
  registerStatusItem,
  viewerFor,
  type HostContext,
} from "../../src/host/registry";
import { escapeOrder, type OverlayControl } from "../../src/host/overlays";
import type { WorkspaceModel } from "../../src/workspace/model";
import { click, key, mount, type Mounted } from "../workspace/support";

let m: Mounted | null = null;
afterEach(() => {
  m?.unmount();
  m = null;
});

function overlays(open: string[] = []): OverlayControl {
  return { isOpen: (id) => open.includes(id), open: vi.fn(), close: vi.fn(), argOf: () => "arg", openIds: escapeOrder(open) };
}

function ctx(over: Partial<HostContext> = {}): HostContext {
  return { model: { mainNote: { path: "a.md", text: "A" } } as unknown as WorkspaceModel, overlays: overlays(), openFile: vi.fn(), openAt: vi.fn(), openWiki: vi.fn(), docs: [], ...over };
}

test("Escape order: the fixed priority for known overlays, the others after them as opened", () => {
  expect(escapeOrder(["settings", "mine", "graph", "trash", "other", "conflicts"])).toEqual(["trash", "conflicts", "graph", "settings", "mine", "other"]);
});

test("lists sort by order then registration; an id registered again replaces the first", () => {
  expect(ordered([{ id: "a", order: 5 }, { id: "b" }, { id: "c", order: 5 }, { id: "d", order: 1 }]).map((x) => x.id)).toEqual(["d", "a", "c", "b"]);
  const reg = createRegistry();
  registerCommand({ id: "x", title: "one", run: () => undefined }, reg);
  registerCommand({ id: "x", title: "two", run: () => undefined }, reg);
  expect(reg.commands.map((c) => c.title)).toEqual(["two"]);
});

test.each([
  ["pics/a.PNG", "image"],
  ["doc.pdf", "pdf"],
  ["a.md", null],
  ["dir.v2/readme", null],
  ["noext", null],
])("the viewer of %s", (path, want) => {
  const reg = createRegistry();
  registerFileViewer({ id: "image", extensions: ["png", "jpg"], render: () => null }, reg);
  registerFileViewer({ id: "pdf", extensions: ["pdf"], render: () => null }, reg);
  expect(viewerFor(reg, path)?.id ?? null).toBe(want);
});

test.each([
  ["Mod+Shift+F", { key: "F", ctrlKey: true, shiftKey: true }, true],
  ["Mod+Shift+F", { key: "f", ctrlKey: true }, false],
  ["Mod+P", { key: "p", ctrlKey: true }, true],
  ["Mod+P", { key: "p", ctrlKey: true, altKey: true }, false],
  ["Escape", { key: "Escape" }, true],
  ["Ctrl+\\", { key: "\\", ctrlKey: true }, true],
])("%s against %o", (combo, ev, want) => {
  expect(matchesKey({ ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...ev }, combo)).toBe(want);
});

test("the slots render what is registered, with conditions; commands reach menus and keys", () => {
  const reg = createRegistry();
  const ran: string[] = [];
  registerRibbonButton({ id: "graph", title: "关系图", icon: "graph", run: () => ran.push("ribbon") }, reg);
  registerRibbonButton({ id: "never", title: "不显示", icon: "tag", when: () => false, run: () => undefined }, reg);
  registerStatusItem({ id: "st", render: () => <span className="st-test">状态</span> }, reg);
  registerSideHeadItem({ id: "late", order: 200, render: () => <span className="sh-test">后</span> }, reg);
  registerSideHeadItem({ id: "early", render: () => <span className="sh-test">前</span> }, reg);
  registerSideHeadItem({ id: "hidden", when: () => false, render: () => <span className="sh-test">不显示</span> }, reg);
  registerOverlay({ id: "graph", render: (_c, _close, arg) => <div className="ov-graph">{String(arg)}</div> }, reg);
  registerOverlay({ id: "settings", render: () => <div className="ov-settings" /> }, reg);
  registerCommand({ id: "cmd", title: "命令", keys: ["Mod+K"], menus: ["note"], run: (_c, a) => void ran.push("cmd:" + (a?.path ?? "key")) }, reg);
  registerCommand({ id: "off", title: "关", keys: ["Mod+J"], when: () => false, run: () => void ran.push("off") }, reg);
  const c = ctx({ overlays: overlays(["settings"]) });
  function Host() {
    useCommandKeys(c, reg);
    return (
      <>
        <RibbonButtons ctx={c} reg={reg} />
        <StatusItems ctx={c} reg={reg} />
        <SideHeadItems ctx={c} reg={reg} />
        <OverlayLayer ctx={c} reg={reg} />
      </>
    );
  }
  m = mount(<Host />);
  expect([...m.host.querySelectorAll(".rb-btn")].map((b) => b.getAttribute("aria-label"))).toEqual(["关系图"]);
  click(m.host.querySelector(".rb-btn"));
  expect(m.host.querySelector(".st-test")?.textContent).toBe("状态");
  expect([...m.host.querySelectorAll(".sh-test")].map((e) => e.textContent)).toEqual(["前", "后"]);
  expect(m.host.querySelector(".ov-settings")).not.toBeNull();
  expect(m.host.querySelector(".ov-graph")).toBeNull();
  key(window, "k", { ctrlKey: true });
  key(window, "j", { ctrlKey: true });
  const entries = commandMenuEntries(c, "note", "a.md", reg);
  expect(entries.map((e) => (e as { label: string }).label)).toEqual(["命令"]);
  act(() => (entries[0] as { run?: () => void }).run?.());
  expect(ran).toEqual(["ribbon", "cmd:key", "cmd:a.md"]);
});

test("ribbon buttons: a toggle reports pressed, a label stands for the title", () => {
  const reg = createRegistry();
  let lit = false;
  registerRibbonButton({ id: "g", title: "图谱（在右栏打开）", label: "图谱", icon: "graph", toggle: true, active: () => lit, run: () => undefined }, reg);
  registerRibbonButton({ id: "d", title: "日记", icon: "calendar", active: () => lit, run: () => undefined }, reg);
  const c = ctx();
  m = mount(<RibbonButtons ctx={c} reg={reg} />);
  const attrs = () => [...m!.host.querySelectorAll(".rb-btn")].map((b) => [b.getAttribute("title"), b.getAttribute("aria-label"), b.getAttribute("aria-pressed"), b.className]);
  expect(attrs()).toEqual([
    ["图谱（在右栏打开）", "图谱", "false", "rb-btn"],
    ["日记", "日记", null, "rb-btn"],
  ]);
  lit = true;
  m.render(<RibbonButtons ctx={c} reg={reg} />);
  expect(attrs()).toEqual([
    ["图谱（在右栏打开）", "图谱", "true", "rb-btn on"],
    ["日记", "日记", null, "rb-btn on"],
  ]);
});

test("sidebar tabs: own tabs first, a choice runs onShow each time, each tab keeps its last seed", () => {
  const reg = createRegistry();
  const shown: string[] = [];
  const panes: string[] = [];
  registerSidebarTab({ id: "late", title: "后", icon: "trash", order: 30, onShow: () => void shown.push("late"), render: () => <div className="pane">late</div> }, reg);
  registerSidebarTab(
    {
      id: "find",
      title: "找",
      icon: "search",
      order: 10,
      render: (_c, seed) => {
        panes.push(seed ? `${String(seed.value)}#${seed.n}` : "none");
        return <div className="pane">find</div>;
      },
    },
    reg,
  );
  let side!: ReturnType<typeof useSidebar>;
  function Host() {
    const h: HostContext = ctx();
    side = useSidebar("own", () => h, reg);
    h.sidebar = side;
    return (
      <>
        <SidebarTabButtons ctx={h} own={[{ id: "own", title: "自己", icon: "folder" }]} reg={reg} />
        {sidebarPane(h, side.seeds, reg) ?? <div className="pane">own</div>}
      </>
    );
  }
  m = mount(<Host />);
  const buttons = () => [...m!.host.querySelectorAll(".rb-btn")];
  const pane = () => m!.host.querySelector(".pane")?.textContent;
  expect(buttons().map((b) => [b.getAttribute("aria-label"), b.className])).toEqual([
    ["自己", "rb-btn on"],
    ["找", "rb-btn"],
    ["后", "rb-btn"],
  ]);
  expect(pane()).toBe("own");
  click(buttons()[2]);
  click(buttons()[2]);
  expect([pane(), shown]).toEqual(["late", ["late", "late"]]);
  act(() => side.show("find", "#tag"));
  act(() => side.show("own"));
  click(buttons()[1]);
  act(() => side.show("find", "#tag"));
  expect(pane()).toBe("find");
  expect([...new Set(panes)]).toEqual(["#tag#1", "#tag#2"]);
  expect(buttons()[1].className).toBe("rb-btn on");
});

test("stage views: showing closes the file viewer; a note, a vault or a viewer opening closes the view", () => {
  const reg = createRegistry();
  registerStageView({ id: "g", render: (_c, close) => <button className="stage-g" onClick={close} /> }, reg);
  const closeViewer = vi.fn();
  const model = (note: string, vault: string, viewerPath: string | null) =>
    ({ mainNote: { path: note, text: "" }, vault: { id: vault }, viewerPath, ops: { closeViewer } }) as unknown as WorkspaceModel;
  let stage!: ReturnType<typeof useStage>;
  function Host({ model }: { model: WorkspaceModel }) {
    stage = useStage(model);
    return stagePane({ ...ctx({ model }), stage }, reg) ?? <span className="editors" />;
  }
  const shown = () => (m!.host.querySelector(".stage-g") ? "g" : "editors");
  m = mount(<Host model={model("a.md", "v", "p.pdf")} />);
  act(() => stage.show("g"));
  expect([shown(), closeViewer.mock.calls.length]).toEqual(["g", 1]);
  click(m.host.querySelector(".stage-g"));
  expect(shown()).toBe("editors");
  const cases: [string, string, string | null][] = [
    ["b.md", "v", null],
    ["b.md", "w", null],
    ["b.md", "w", "x.png"],
  ];
  for (const [note, vault, viewer] of cases) {
    m.render(<Host model={model("a.md", "v", null)} />);
    act(() => stage.show("g"));
    expect(shown()).toBe("g");
    m.render(<Host model={model(note, vault, viewer)} />);
    expect(shown()).toBe("editors");
  }
  // Rendering again with nothing changed keeps it.
  m.render(<Host model={model("a.md", "v", null)} />);
  act(() => stage.show("g"));
  m.render(<Host model={model("a.md", "v", null)} />);
  expect([shown(), stage.view]).toEqual(["g", "g"]);
});
