// @vitest-environment jsdom
// A tree of ten thousand notes draws a screenful of rows, whatever its size;
// the open note's row is drawn (scrolled to) wherever it lies; the keyboard
// walks rows that are not drawn yet.
import { act } from "react";
import { afterEach, expect, test, vi } from "vitest";
import { FileTree, ROW_HEIGHT, type FileTreeProps } from "../../src/views/FileTree";
import { buildTree, flattenTree } from "../../src/views/fileTree";
import { mount, type Mounted } from "../workspace/support";

let m: Mounted | null = null;
afterEach(() => {
  m?.unmount();
  m = null;
});

const files = Array.from({ length: 10_000 }, (_, i) => `notes-${String(Math.floor(i / 100)).padStart(2, "0")}/n${String(i).padStart(5, "0")}.md`);
const nodes = buildTree(files, []);

function setup(currentPath: string | null) {
  const props: FileTreeProps = {
    nodes,
    collapsed: new Set(),
    pinned: new Set(),
    currentPath,
    onToggleDir: vi.fn(),
    onSelectFile: vi.fn(),
    onNewNoteIn: vi.fn(),
    onNewFolderIn: vi.fn(),
    onDeleteFile: vi.fn(),
    onContextMenu: vi.fn(),
    onMovePath: vi.fn(),
  };
  m = mount(<FileTree {...props} />);
  const tree = m.host.querySelector(".file-tree") as HTMLElement;
  // jsdom lays nothing out: a view of 600 px.
  Object.defineProperty(tree, "clientHeight", { configurable: true, value: 600 });
  const rows = () => [...m!.host.querySelectorAll(".ft-row")].map((e) => e.getAttribute("data-path"));
  return { props, tree, rows };
}

test("the rows follow the open folders in order, each file aiming drops at its folder", () => {
  const flat = flattenTree(buildTree(["a/x.md", "a/b/y.md", "z.md"], []), new Set(["a/b"]));
  expect(flat.map((r) => [r.node.path, r.depth, r.dropFolder, r.parent])).toEqual([
    ["a", 0, "a", -1],
    ["a/b", 1, "a/b", 0],
    ["a/x.md", 1, "a", 0],
    ["z.md", 0, "", -1],
  ]);
});

test("ten thousand notes draw a screenful; scrolling draws the rows there instead", () => {
  const { tree, rows } = setup(null);
  const first = rows();
  expect(first.length).toBeGreaterThan(10);
  expect(first.length).toBeLessThan(120);
  expect(first[0]).toBe("notes-00");
  // The full height stands for every row.
  expect((m!.host.querySelector(".ft-rows") as HTMLElement).style.height).toBe(`${10_100 * ROW_HEIGHT}px`);
  act(() => {
    tree.scrollTop = 5000 * ROW_HEIGHT;
    tree.dispatchEvent(new Event("scroll"));
  });
  const there = rows();
  expect(there.length).toBeLessThan(120);
  expect(there).toContain("notes-49/n04950.md");
  expect(there).not.toContain("notes-00");
});

test("the open note's row is drawn where it lies; arrows and End reach undrawn rows", () => {
  const { tree, rows, props } = setup("notes-80/n08042.md");
  expect(rows()).toContain("notes-80/n08042.md");
  expect(tree.scrollTop).toBeGreaterThan(8000 * ROW_HEIGHT);
  const key = (k: string) => act(() => void tree.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true })));
  key("ArrowDown");
  expect(m!.host.querySelector(".ft-row.focused")?.getAttribute("data-path")).toBe("notes-80/n08042.md");
  key("ArrowDown");
  expect(m!.host.querySelector(".ft-row.focused")?.getAttribute("data-path")).toBe("notes-80/n08043.md");
  key("Enter");
  expect(props.onSelectFile).toHaveBeenCalledWith("notes-80/n08043.md", false);
  key("End");
  expect(m!.host.querySelector(".ft-row.focused")?.getAttribute("data-path")).toBe("notes-99/n09999.md");
  key("ArrowLeft");
  expect(m!.host.querySelector(".ft-row.focused")?.getAttribute("data-path")).toBe("notes-99");
  key("ArrowLeft");
  expect(props.onToggleDir).toHaveBeenCalledWith("notes-99");
  key("Home");
  expect(m!.host.querySelector(".ft-row.focused")?.getAttribute("data-path")).toBe("notes-00");
  expect(rows().length).toBeLessThan(130);
});
