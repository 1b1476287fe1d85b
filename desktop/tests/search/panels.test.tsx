// @vitest-environment jsdom
// The search pane and the tag pane as the sidebar shows them.
import { act } from "react";
import { afterEach, expect, test, vi } from "vitest";
import { SearchPanel, TagPicker, filterTags, sortedTags } from "../../src/search/SearchPanel";
import { click, flush, mount, typeInto, type Mounted } from "../workspace/support";

let m: Mounted | null = null;
afterEach(() => {
  m?.unmount();
  m = null;
});

const docs = Array.from({ length: 70 }, (_, i) => ({ path: `d/n${i}.md`, content: `head\nword number ${i}\n#t${i % 3}` }));

test("the pane lists at most 60 hits, a head per note and its preview lines", async () => {
  const onOpen = vi.fn();
  const onOpenAt = vi.fn();
  m = mount(<SearchPanel docs={docs} currentPath="d/n1.md" onOpen={onOpen} onOpenAt={onOpenAt} seed={null} />);
  expect(m.host.querySelector(".sp-tip")!.textContent).toBe('支持 "精确短语"、path:目录、tag:标签');
  typeInto(m.host.querySelector(".sp-input")!, "word");
  await flush();
  expect(m.host.querySelector(".sp-count")!.textContent).toBe("60 篇匹配");
  expect(m.host.querySelectorAll(".sp-hit")).toHaveLength(60);
  expect(m.host.querySelector(".sp-hit.active")!.getAttribute("title")).toBe("d/n1.md");
  const first = m.host.querySelector(".sp-hit")!;
  expect(first.querySelector(".sp-title")!.textContent).toBe("n0");
  expect(first.querySelector(".sp-folder")!.textContent).toBe("d");
  click(first.querySelector(".sp-line"));
  expect(onOpenAt).toHaveBeenCalledWith("d/n0.md", 2);
  click(first.querySelector(".sp-head"));
  expect(onOpen).toHaveBeenCalledWith("d/n0.md");
  typeInto(m.host.querySelector(".sp-input")!, "zzz");
  await flush();
  expect(m.host.querySelector(".sp-empty")!.textContent).toBe("没有匹配的笔记");
});

test("a new seed fills the field, even with the same text", async () => {
  const props = { docs, currentPath: null, onOpen: () => undefined };
  m = mount(<SearchPanel {...props} seed={{ text: "#t1", n: 1 }} />);
  const input = m.host.querySelector<HTMLInputElement>(".sp-input")!;
  expect(input.value).toBe("#t1");
  typeInto(input, "other");
  await act(async () => m!.render(<SearchPanel {...props} seed={{ text: "#t1", n: 2 }} />));
  expect(input.value).toBe("#t1");
});

test("tags sort by note count, then in the Chinese collation, and filter without the #", async () => {
  const tdocs = [
    { path: "a.md", content: "#乙 #甲 #Beta" },
    { path: "b.md", content: "#甲 #alpha" },
    { path: "c.md", content: "#Beta" },
  ];
  const list = sortedTags(tdocs);
  const zh = new Intl.Collator("zh-Hans-CN").compare;
  expect(list.map((t) => t.count)).toEqual([2, 2, 1, 1]);
  expect(list.slice(0, 2).map((t) => t.tag)).toEqual(["Beta", "甲"].sort(zh));
  expect(list.slice(2).map((t) => t.tag)).toEqual(["alpha", "乙"].sort(zh));
  expect(filterTags(list, " #BET").map((t) => t.tag)).toEqual(["Beta"]);
  const onPick = vi.fn();
  m = mount(<TagPicker docs={tdocs} onPick={onPick} />);
  typeInto(m.host.querySelector(".sp-input")!, "nope");
  expect(m.host.querySelector(".sp-empty")!.textContent).toBe("没有匹配的标签");
  click(m.host.querySelector("[aria-label=清空]"));
  click(m.host.querySelector(".sp-tag"));
  expect(onPick).toHaveBeenCalledWith(list[0].tag);
  m.render(<TagPicker docs={[]} onPick={onPick} />);
  await flush();
  expect(m.host.querySelector(".sp-empty")!.textContent).toBe("还没有标签。在笔记里写 #标签 即可。");
});
