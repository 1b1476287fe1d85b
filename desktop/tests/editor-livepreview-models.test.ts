import { EditorState, Text } from "@codemirror/state";
import { describe, expect, test } from "vitest";
import { FenceIndex, fenceIndexField, listEntries } from "../src/editor/livepreview/docModel";
import {
  bareUrls,
  fenceMap,
  footnoteRefs,
  imageMatches,
  inlineMatches,
  isHorizontalRule,
  linkMatches,
  listModel,
  markerColumn,
  parseListLine,
  quoteInfo,
  taskBox,
} from "../src/editor/livepreview/models";
import { taskToggleChange } from "../src/editor/livepreview/plugin";
import { growth } from "./support/growth";

const fm = (text: string) => Object.fromEntries(fenceMap(text.split("\n")));

describe("fence map", () => {
  test.each([
    ["a\n```js\ncode\n```\nb", { 2: "open", 3: "body", 4: "close" }],
    ["~~~~\n~~~\n```\n~~~~ \nx", { 1: "open", 2: "body", 3: "body", 4: "close" }],
    ["``` a`b\nx\n```", { 3: "open" }],
    ["   ```\nx", { 1: "open", 2: "body" }],
    ["    ```\nx", {}],
    ["```\n````\nx", { 1: "open", 2: "close" }],
    ["````\n```\nx\n````x\n````", { 1: "open", 2: "body", 3: "body", 4: "body", 5: "close" }],
  ])("%j", (text, want) => expect(fm(text)).toEqual(want));

  // The incremental index against a full scan after random edits.
  test("random edits keep the incremental index equal to a full scan", () => {
    const pieces = ["```", "~~~", "````", "x", "", "  ```", "``` a`", "- a", "~~~~"];
    let seed = 3;
    const rnd = (n: number) => ((seed = (seed * 1103515245 + 12345) >>> 0) % n);
    let state = EditorState.create({ doc: Array.from({ length: 60 }, () => pieces[rnd(pieces.length)]).join("\n"), extensions: [fenceIndexField] });
    for (let i = 0; i < 800; i++) {
      const len = state.doc.length;
      const from = rnd(len + 1);
      // Keystrokes within a line (no line added or removed) as often as bigger edits.
      const insert =
        rnd(2) === 0
          ? "`~x -"[rnd(5)]
          : rnd(3) === 0
            ? ""
            : [pieces[rnd(pieces.length)], "\n", pieces[rnd(pieces.length)]].join(rnd(2) ? "\n" : "");
      const to = insert.length === 1 && rnd(2) ? from : Math.min(len, from + rnd(12));
      state = state.update({ changes: { from, to, insert } }).state;
      const want = FenceIndex.build(state.doc);
      const got = state.field(fenceIndexField);
      expect(Array.from(got.kinds)).toEqual(Array.from(want.kinds));
    }
  });
});

describe("list model", () => {
  test.each([
    ["- a\n  - b\n    1. c\n- d", [[1, 0, "ul"], [2, 1, "ul"], [3, 2, "ol"], [4, 0, "ul"]]],
    ["- [ ] t\n  - [x] u\n* [X]\n1. [ ] n", [[1, 0, "task"], [2, 1, "task"], [3, 0, "task"], [4, 0, "ol"]]],
    ["- a\n\n  - b\n\n```\n- no\n```\n  - c", [[1, 0, "ul"], [3, 1, "ul"], [8, 1, "ul"]]],
    ["- a\ntext\n  - b", [[1, 0, "ul"], [3, 0, "ul"]]],
    ["- - -\n- a", [[2, 0, "ul"]]],
    ["-no\n1.no\n1234567890. no", []],
    ["\t- a\n\t\t- b", [[1, 0, "ul"], [2, 1, "ul"]]],
  ])("%j", (text, want) => {
    const lines = text.split("\n");
    const got = [...listModel(lines, fenceMap(lines))].map(([n, e]) => [n, e.level, e.kind]);
    expect(got).toEqual(want);
  });

  test.each([
    ["- a", { marker: "-", space: 1, kind: "ul", markEnd: 2 }],
    ["  10.  x", { marker: "10.", space: 2, kind: "ol", markEnd: 7 }],
    ["-      wide", { marker: "-", space: 1, kind: "ul", markEnd: 2 }],
    ["- [x]   done", { marker: "-", space: 1, kind: "task", markEnd: 8 }],
    ["- [ ]", { marker: "-", space: 1, kind: "task", markEnd: 5 }],
    ["1) [ ] n", { marker: "1)", space: 1, kind: "ol", markEnd: 3 }],
  ])("parseListLine(%j)", (text, want) => expect(parseListLine(text)).toMatchObject(want));

  test("marker columns", () => {
    expect(markerColumn({ level: 0, kind: "ul", indent: 0, markEnd: 2, marker: "-" })).toBe(1.6);
    expect(markerColumn({ level: 0, kind: "ol", indent: 0, markEnd: 4, marker: "10." })).toBeCloseTo(2.2);
  });

  test("entries of a window equal the whole-text model", () => {
    const lines: string[] = [];
    let seed = 11;
    const rnd = (n: number) => ((seed = (seed * 1103515245 + 12345) >>> 0) % n);
    const kinds = ["- a", "  - b", "    - c", "1. n", "   2. m", "text", "", "```", "\t- t", "  more", "- [ ] x", "---"];
    for (let i = 0; i < 300; i++) lines.push(kinds[rnd(kinds.length)]);
    const state = EditorState.create({ doc: lines.join("\n"), extensions: [fenceIndexField] });
    const whole = listModel(lines, fenceMap(lines));
    for (let k = 0; k < 40; k++) {
      const from = 1 + rnd(lines.length);
      const to = Math.min(lines.length, from + rnd(30));
      const win = listEntries(state, from, to);
      for (let n = from; n <= to; n++) expect(win.get(n)).toEqual(whole.get(n));
    }
  });
});

describe("line detectors", () => {
  test.each([
    ["---", true], ["* * *", true], ["___", true], ["--", false], ["-*-", false], [" - - - ", true],
  ])("rule %j", (t, want) => expect(isHorizontalRule(t)).toBe(want));

  test("quotes and callouts", () => {
    expect(quoteInfo("> [!Warning] Title")).toEqual({ prefix: 13, callout: "warning" });
    expect(quoteInfo(">quote")).toEqual({ prefix: 1, callout: null });
    expect(quoteInfo("no")).toBeNull();
  });

  test("inline emphasis, first alternative wins", () => {
    expect(inlineMatches("**b** ~~s~~ ==m== `c` *i* `**x**`").map((m) => m.kind)).toEqual(["bold", "strike", "mark", "code", "italic", "code"]);
    expect(inlineMatches("a **b")).toEqual([]);
  });

  test("links, images and bare URLs", () => {
    expect(linkMatches('[t](u "title") ![i](x.png) [[w]](no) [e](a b)').map((l) => l.target)).toEqual(["u"]);
    expect(imageMatches("![[pic.png|200]]")).toEqual([{ from: 0, to: 16, src: "pic.png", alt: "pic.png", alone: true }]);
    expect(imageMatches("x ![alt](a%20b.png) y")[0]).toMatchObject({ src: "a%20b.png", alt: "alt", alone: false });
    expect(bareUrls("see https://e.org/a_(b)). and (https://x.org) http://a http://a.b")).toEqual([
      { from: 4, to: 23, url: "https://e.org/a_(b)" },
      { from: 55, to: 65, url: "http://a.b" },
    ]);
    expect(linkMatches("[a [b](c) [](d) [x](y)z [p](q (r)")).toMatchObject([
      { from: 0, to: 9, target: "c" },
      { from: 10, to: 15, target: "d" },
      { from: 16, to: 22, target: "y" },
    ]);
    expect(imageMatches("![[a|b]] ![[c]] ![[d|]] ![[]] ![x](y) ![z](w 'no')").map((m) => m.src)).toEqual(["a", "c", "d", "y"]);
    expect(bareUrls("中文https://例子.cn/路径。").map((u) => u.url)).toEqual(["https://例子.cn/路径"]);
  });

  // Each shape at two sizes, the second 8 times the first: linear work takes about 8 times as long,
  // quadratic work 64 times; the bound sits well between the two.
  test.each([
    ["==a ", 100_000], ["**a", 100_000], ["[a](", 50_000], ["https://", 50_000], ["`", 300_000], ["![a](", 50_000],
    ["![[a", 50_000], ["![[a|", 50_000], ["[^a", 50_000], ['[a](b "', 50_000], ["[", 100_000, "]("], ["](x", 50_000, ' "'],
  ] as [string, number, string?][])("detectors stay linear on the hostile line %j", (unit, n, tail = "") => {
    const detect = (k: number) => {
      const h = unit.repeat(k) + tail;
      inlineMatches(h);
      linkMatches(h);
      bareUrls(h);
      imageMatches(h);
      footnoteRefs(h);
    };
    expect(growth(detect, n / 64, 8)).toBeLessThan(24);
  });

  test("task toggle changes only the box character", () => {
    const state = EditorState.create({ doc: "- [ ] a\n  * [X] b\nplain" });
    expect(taskBox("- [ ] a")).toEqual({ at: 2, checked: false });
    expect(taskToggleChange(state, 3)).toEqual({ from: 3, to: 4, insert: "x" });
    expect(taskToggleChange(state, 9)).toEqual({ from: 13, to: 14, insert: " " });
    expect(taskToggleChange(state, 20)).toBeNull();
    expect(taskToggleChange(state, 999)).toBeNull();
  });
});

test("Text import stays used", () => expect(Text.of(["a"]).length).toBe(1));

// Opening such a note and typing into it twenty times, at two sizes 8 times
// apart: the work
// may grow with the note (8 times) but not with its square (64 times).
test.each([
  ["deep lists", (n: number) => Array.from({ length: n }, (_, i) => " ".repeat(i % 400) + "- item").join("\n"), 20_000],
  ["an unclosed fence", (n: number) => "```\n" + "x\n".repeat(n), 50_000],
  ["a long line of markers", (n: number) => "==a ".repeat(n), 250_000],
] as [string, (n: number) => string, number][])("hostile notes stay linear: %s", (_what, make, n) => {
  const open = (k: number) => {
    let state = EditorState.create({ doc: make(k), extensions: [fenceIndexField] });
    const lines = state.doc.lines;
    for (let i = 0; i < 20; i++) {
      listEntries(state, Math.max(1, lines - 40), lines);
      state = state.update({ changes: { from: state.doc.length >> 1, insert: "`" } }).state;
    }
  };
  expect(growth(open, n / 64, 8)).toBeLessThan(24);
});
