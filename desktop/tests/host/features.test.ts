// @vitest-environment jsdom
// The application's features as registered: the sidebar tabs and ribbon in
// their fixed order, and the palette's listed entries that features now run.
import { expect, test } from "vitest";
import "../../src/features";
import { ordered, registry } from "../../src/host/registry";
import { LISTED } from "../../src/palette/commands";

test("the sidebar tabs follow the file tree in order, and the graph leads the other ribbon buttons", () => {
  expect(ordered(registry.sidebarTabs).map((t) => [t.id, t.title, t.icon])).toEqual([
    ["search", "搜索", "search"],
    ["tags", "标签", "tag"],
    ["trash", "回收站", "trash"],
  ]);
  const top = ordered(registry.ribbon).filter((b) => !b.bottom);
  expect(top[0]).toMatchObject({ id: "graph", title: "图谱（在右栏打开）", label: "图谱", toggle: true });
  expect(top.map((b) => b.id)).toContain("daily");
  expect(registry.stageViews.map((v) => v.id)).toEqual(["graph"]);
});

test("the palette's graph, trash and tags entries have a registered command to run", () => {
  const listed = new Set(LISTED.map((c) => c.id));
  for (const id of ["graph", "trash", "tags"]) {
    expect(listed.has(id)).toBe(true);
    expect(registry.commands.some((c) => c.id === id)).toBe(true);
  }
});
