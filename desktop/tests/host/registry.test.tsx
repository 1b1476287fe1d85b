// @vitest-environment jsdom
import { act } from "react";
import { afterEach, expect, test, vi } from "vitest";
import { commandMenuEntries, OverlayLayer, RibbonButtons, StatusItems, useCommandKeys } from "../../src/host/FeatureHost";
import {
  createRegistry,
  escapeOrder,
  matchesKey,
  ordered,
  registerCommand,
  registerFileViewer,
  registerOverlay,
  registerRibbonButton,
  registerStatusItem,
  viewerFor,
  type HostContext,
  type OverlayControl,
} from "../../src/host/registry";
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
  return { model: { mainNote: { path: "a.md", text: "A" } } as unknown as WorkspaceModel, overlays: overlays(), openFile: vi.fn(), ...over };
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
        <OverlayLayer ctx={c} reg={reg} />
      </>
    );
  }
  m = mount(<Host />);
  expect([...m.host.querySelectorAll(".rb-btn")].map((b) => b.getAttribute("aria-label"))).toEqual(["关系图"]);
  click(m.host.querySelector(".rb-btn"));
  expect(m.host.querySelector(".st-test")?.textContent).toBe("状态");
  expect(m.host.querySelector(".ov-settings")).not.toBeNull();
  expect(m.host.querySelector(".ov-graph")).toBeNull();
  key(window, "k", { ctrlKey: true });
  key(window, "j", { ctrlKey: true });
  const entries = commandMenuEntries(c, "note", "a.md", reg);
  expect(entries.map((e) => (e as { label: string }).label)).toEqual(["命令"]);
  act(() => (entries[0] as { run?: () => void }).run?.());
  expect(ran).toEqual(["ribbon", "cmd:key", "cmd:a.md"]);
});
