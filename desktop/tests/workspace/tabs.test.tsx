// @vitest-environment jsdom
import { act } from "react";
import { afterEach, describe, expect, test } from "vitest";
import {
  ACTIVE_TAB_KEY,
  loadTabs,
  placePath,
  pruneTabs,
  remapTabs,
  saveTabs,
  tabAfterClose,
  TABS_KEY,
  tabsAfterMissing,
  useTabList,
  type TabList,
} from "../../src/workspace/tabs";
import { MemoryStorage } from "../sync/support";
import { mount, type Mounted } from "./support";

let m: Mounted | null = null;
afterEach(() => {
  m?.unmount();
  m = null;
});

describe("tab rules", () => {
  const twelve = Array.from({ length: 12 }, (_, i) => `n${i}.md`);

  test("placing a path", () => {
    expect(placePath({ tabs: twelve, active: "n3.md" }, "x.md", true)).toEqual([...twelve.slice(1), "x.md"]);
    expect(placePath({ tabs: ["a", "b", "c"], active: "b" }, "x")).toEqual(["a", "x", "c"]);
    expect(placePath({ tabs: ["a", "b"], active: "a" }, "b")).toEqual(["a", "b"]);
    expect(placePath({ tabs: [], active: null }, "x")).toEqual(["x"]);
    expect(placePath({ tabs: ["a"], active: "gone" }, "x")).toEqual(["a", "x"]);
  });

  test("tab after closing", () => {
    const s = { tabs: ["a", "b", "c"], active: "b" };
    expect(tabAfterClose(s, "b")).toBe("c");
    expect(tabAfterClose({ ...s, active: "c" }, "c")).toBe("b");
    expect(tabAfterClose(s, "a")).toBe("b");
    expect(tabAfterClose({ tabs: ["a"], active: "a" }, "a")).toBeNull();
    expect(tabAfterClose({ tabs: ["a"], active: "z" }, "z")).toBe("z");
  });

  test("remap and prune; pruning keeps the blank tab", () => {
    expect(remapTabs({ tabs: ["a", "b"], active: "a" }, [{ from: "a", to: "z" }])).toEqual({ tabs: ["z", "b"], active: "z" });
    expect(pruneTabs({ tabs: ["", "a", "b"], active: "a" }, ["b"])).toEqual({ tabs: ["", "b"], active: null });
    expect(pruneTabs({ tabs: ["", "b"], active: "" }, [])).toEqual({ tabs: [""], active: "" });
  });

  test.each([
    ["{}", "x", { tabs: [], active: "x" }],
    ["not json", null, { tabs: [], active: null }],
    [JSON.stringify(Array.from({ length: 15 }, (_, i) => `t${i}`)), "", { tabs: Array.from({ length: 12 }, (_, i) => `t${i}`), active: null }],
    [JSON.stringify(["a", 3, null, "b"]), "b", { tabs: ["a", "b"], active: "b" }],
  ])("loading %s", (tabs, active, want) => {
    const st = new MemoryStorage();
    st.setItem(TABS_KEY, tabs);
    if (active !== null) st.setItem(ACTIVE_TAB_KEY, active);
    expect(loadTabs(st)).toEqual(want);
  });

  test("saving drops the active key for none and the blank tab; failures are ignored", () => {
    const st = new MemoryStorage();
    saveTabs({ tabs: ["a"], active: "a" }, st);
    expect(st.getItem(ACTIVE_TAB_KEY)).toBe("a");
    saveTabs({ tabs: ["a", ""], active: "" }, st);
    expect(st.getItem(ACTIVE_TAB_KEY)).toBeNull();
    expect(st.getItem(TABS_KEY)).toBe('["a",""]');
    st.failWrites = true;
    expect(() => saveTabs({ tabs: [], active: null }, st)).not.toThrow();
  });
});

test("the service persists, opens through the root and closes to a neighbour", async () => {
  const st = new MemoryStorage();
  const opened: string[] = [];
  let svc!: TabList;
  function Host() {
    svc = useTabList((p) => void opened.push(p), st);
    return <div>{svc.tabs.join(",")}|{svc.activeNote}</div>;
  }
  m = mount(<Host />);
  await act(async () => {
    await svc.open("a.md");
    await svc.open("b.md", { newTab: true });
    await svc.open("c.md", { newTab: true });
  });
  expect(opened).toEqual(["a.md", "b.md", "c.md"]);
  act(() => svc.openBlank());
  act(() => svc.openBlank());
  expect(m.host.textContent).toBe("a.md,b.md,c.md,|");
  await act(async () => svc.open("b.md"));
  let after: string | null = null;
  act(() => void (after = svc.close("b.md")));
  expect(after).toBe("c.md");
  expect(JSON.parse(st.getItem(TABS_KEY)!)).toEqual(["a.md", "c.md", ""]);
  expect(st.getItem(ACTIVE_TAB_KEY)).toBe("c.md");
});

test("a note that is not in the vault gives back the tab it was opened in place of", async () => {
  const st = new MemoryStorage();
  let gone = new Set<string>();
  let svc!: TabList;
  function Host() {
    svc = useTabList((p) => !gone.has(p), st);
    return <div>{svc.tabs.join(",")}|{svc.activeNote}</div>;
  }
  m = mount(<Host />);
  await act(async () => {
    await svc.open("a.md");
    await svc.open("b.md", { newTab: true });
    await svc.open("c.md", { newTab: true });
    await svc.open("b.md");
  });
  gone = new Set(["elsewhere.md", "c.md"]);
  // Opened in b's place (as the quick switcher opens a note): b comes back, active.
  await act(async () => svc.open("elsewhere.md"));
  expect(m.host.textContent).toBe("a.md,b.md,c.md|b.md");
  expect(JSON.parse(st.getItem(TABS_KEY)!)).toEqual(["a.md", "b.md", "c.md"]);
  expect(st.getItem(ACTIVE_TAB_KEY)).toBe("b.md");
  // A tab of its own whose note went: that tab closes, the one shown before stays active.
  await act(async () => svc.open("c.md"));
  expect(m.host.textContent).toBe("a.md,b.md|b.md");
});

test.each([
  // [before, now (null: as placed), want]
  [{ tabs: ["a", "b"], active: "b" }, null, { tabs: ["a", "b"], active: "b" }],
  [{ tabs: [], active: null }, null, { tabs: [], active: null }],
  // the tabs changed while the note was being read: its tab alone goes
  [{ tabs: ["a", "b"], active: "b" }, { tabs: ["a", "x", "n"], active: "x" }, { tabs: ["a", "n"], active: "n" }],
  [{ tabs: ["a", "b"], active: "b" }, { tabs: ["a", "x", "n"], active: "n" }, { tabs: ["a", "n"], active: "n" }],
  // it had a tab already: that tab closes and the active one before comes back
  [{ tabs: ["a", "x", "c"], active: "c" }, null, { tabs: ["a", "c"], active: "c" }],
  [{ tabs: ["a", "x"], active: "x" }, null, { tabs: ["a"], active: "a" }],
])("tabs once the note opened in place of %j is missing (now %j)", (before, now, want) => {
  const placed = { tabs: placePath(before, "x"), active: "x" };
  expect(tabsAfterMissing(before, placed, now ?? placed, "x")).toEqual(want);
});
