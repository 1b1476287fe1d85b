// @vitest-environment jsdom
// The tree component: drop targets refuse the entry's own folder, hovering a
// collapsed folder opens it after 600 ms, a drop asks the host to move, and
// row clicks open, toggle and ask for deletion.
import { act } from "react";
import { afterEach, expect, test, vi } from "vitest";
import { FileTree, type FileTreeProps } from "../../src/views/FileTree";
import { buildTree } from "../../src/views/fileTree";
import { mount, type Mounted } from "../workspace/support";

let m: Mounted | null = null;
afterEach(() => {
  m?.unmount();
  m = null;
  vi.useRealTimers();
});

function drag(el: Element, type: string) {
  const ev = new Event(type, { bubbles: true, cancelable: true });
  const data = new Map<string, string>();
  Object.defineProperty(ev, "dataTransfer", {
    value: { setData: (k: string, v: string) => data.set(k, v), getData: (k: string) => data.get(k), dropEffect: "none", effectAllowed: "all" },
  });
  act(() => void el.dispatchEvent(ev));
  return ev;
}

function setup(collapsed: string[] = []) {
  const props: FileTreeProps = {
    nodes: buildTree(["top.md", "f/in.md", "g/x.md", "g/sub/y.md"], [], { pinned: new Set(["top.md"]) }),
    collapsed: new Set(collapsed),
    pinned: new Set(["top.md"]),
    currentPath: "f/in.md",
    onToggleDir: vi.fn(),
    onSelectFile: vi.fn(),
    onNewNoteIn: vi.fn(),
    onNewFolderIn: vi.fn(),
    onDeleteFile: vi.fn(),
    onContextMenu: vi.fn(),
    onMovePath: vi.fn(),
  };
  m = mount(<FileTree {...props} />);
  const row = (p: string) => m!.host.querySelector(`.ft-row[data-path="${p}"]`)!;
  return { props, row };
}

test("drop marks: the present folder refuses, another folder accepts and a drop moves", () => {
  const { props, row } = setup();
  drag(row("f/in.md"), "dragstart");
  expect(row("f/in.md").classList.contains("dragging")).toBe(true);
  const refused = drag(row("f"), "dragover");
  expect(refused.defaultPrevented).toBe(false);
  expect(row("f").classList.contains("drop-target")).toBe(false);
  const accepted = drag(row("g"), "dragover");
  expect(accepted.defaultPrevented).toBe(true);
  expect(row("g").classList.contains("drop-target")).toBe(true);
  drag(row("g"), "drop");
  expect(props.onMovePath).toHaveBeenCalledWith("f/in.md", "g", false);
  expect(row("g").classList.contains("drop-target")).toBe(false);
});

test("a folder cannot go into itself or its subfolder; the empty area stands for the root", () => {
  const { props, row } = setup();
  drag(row("g"), "dragstart");
  expect(drag(row("g/sub"), "dragover").defaultPrevented).toBe(false);
  drag(row("g/sub"), "drop");
  expect(props.onMovePath).not.toHaveBeenCalled();
  drag(row("g"), "dragstart");
  drag(row("f"), "dragover");
  drag(row("f"), "drop");
  expect(props.onMovePath).toHaveBeenCalledWith("g", "f", true);
  drag(row("f/in.md"), "dragstart");
  const tree = m!.host.querySelector(".file-tree")!;
  expect(drag(tree, "dragover").defaultPrevented).toBe(true);
  drag(tree, "drop");
  expect(props.onMovePath).toHaveBeenLastCalledWith("f/in.md", "", false);
});

test("hovering a collapsed folder opens it after 600 ms, leaving earlier does not", () => {
  vi.useFakeTimers();
  const { props, row } = setup(["g"]);
  drag(row("top.md"), "dragstart");
  drag(row("g"), "dragover");
  act(() => void vi.advanceTimersByTime(500));
  drag(row("g"), "dragleave");
  act(() => void vi.advanceTimersByTime(500));
  expect(props.onToggleDir).not.toHaveBeenCalled();
  drag(row("g"), "dragover");
  act(() => void vi.advanceTimersByTime(600));
  expect(props.onToggleDir).toHaveBeenCalledWith("g");
});

test("rows: pinned first, current marked, clicks open or toggle, row actions do not", () => {
  const { props, row } = setup();
  const paths = [...m!.host.querySelectorAll(".ft-row")].map((e) => e.getAttribute("data-path"));
  expect(paths[0]).toBe("top.md");
  expect(row("f/in.md").classList.contains("active")).toBe(true);
  act(() => (row("top.md") as HTMLElement).click());
  expect(props.onSelectFile).toHaveBeenCalledWith("top.md", false);
  act(() => (row("g") as HTMLElement).click());
  expect(props.onToggleDir).toHaveBeenCalledWith("g");
  act(() => (row("top.md").querySelector("button[aria-label=删除]") as HTMLElement).click());
  expect(props.onDeleteFile).toHaveBeenCalledWith("top.md");
  expect(props.onSelectFile).toHaveBeenCalledTimes(1);
  act(() => (row("g").querySelector("button[aria-label=在此新建笔记]") as HTMLElement).click());
  expect(props.onNewNoteIn).toHaveBeenCalledWith("g");
  expect(props.onToggleDir).toHaveBeenCalledTimes(1);
});
