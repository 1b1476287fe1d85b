import { describe, expect, test } from "vitest";
import { evaluateView, noteRecord, parseBase, parseCondition, textOf, TEXT_CAP, type ListedFile } from "../../src/viewers/base/base";
import { extractTags } from "../../src/viewers/base/tags";

const files: ListedFile[] = [
  { path: "a.md", content: "---\nstatus: done\nprice: 15\ntags: [x]\n---\n# A [[B]]", mtime: 3, size: 10 },
  { path: "Archive/b.md", content: "---\nstatus: open\nprice: 5\nowner: [ann, bob]\n---\n#y text", mtime: 1, size: 2048 },
  { path: "Archive/deep/c.md", content: "no front matter #x", mtime: 2, size: 3 },
  { path: "pic.png", content: "", mtime: 4, size: 5_000_000 },
  { path: "d.md", content: "---\nprice: 12\nwhen: 2024-03-05\n---\nlinks [[pic.png]] [[Note.md]]", mtime: 5, size: 1 },
];

function rows(yaml: string, view = 0): string[] {
  const spec = parseBase(yaml);
  return evaluateView(spec, spec.views[view], files).rows.map((r) => r.path);
}

describe("parseBase", () => {
  test("an empty file has one view listing every file by name", () => {
    const spec = parseBase("");
    expect(spec.views).toHaveLength(1);
    expect(spec.views[0]).toMatchObject({ name: "全部", type: "table", order: ["file.name"] });
    const r = evaluateView(spec, spec.views[0], files);
    expect(r.columns).toEqual([{ id: "file.name", label: "名称" }]);
    expect(r.rows.map((x) => x.cells["file.name"])).toEqual(["a", "b", "c", "d", "pic"]);
  });

  test("malformed YAML fails with the file's message", () => {
    expect(() => parseBase("views: [a\nfoo: : :")).toThrow(/^这个 \.base 文件不是合法的 YAML：/);
  });

  test("views, sort keys, group and unsupported keys", () => {
    const spec = parseBase(
      "formulas:\n  total: price * 2\nviews:\n  - 3\n  - type: cards\n    name: V\n    limit: -1\n    sort: [file.name, {property: price, direction: desc}, {direction: DESC}]\n    group_by: status\nsummaries: {}\n",
    );
    expect(spec.unsupportedKeys).toEqual(["formulas", "summaries"]);
    expect(spec.views).toHaveLength(1);
    expect(spec.views[0]).toMatchObject({
      type: "cards",
      name: "V",
      limit: null,
      sort: [
        { property: "file.name", direction: "ASC" },
        { property: "price", direction: "DESC" },
      ],
      groupBy: { property: "status", direction: "ASC" },
    });
  });
});

describe("noteRecord", () => {
  test.each([
    ["notes/a.b.md", "a.b", "md", "notes"],
    [".hidden", ".hidden", "", ""],
    ["x/y/pic.PNG", "pic", "PNG", "x/y"],
  ])("%s", (path, name, ext, folder) => {
    expect(noteRecord({ path, content: "" }).file).toMatchObject({ name, ext, folder });
  });

  test("front matter, tags and links; a bad front matter is empty", () => {
    const r = noteRecord(files[0]);
    expect(r.props).toEqual({ status: "done", price: 15, tags: ["x"] });
    expect(r.file.tags).toEqual(["x"]);
    expect(r.file.links).toEqual(["B"]);
    expect(noteRecord({ path: "z.md", content: "---\n: : [\n---\n" }).props).toEqual({});
    expect(noteRecord({ path: "z.md", content: "---\r\n- a\r\n---\r\n" }).props).toEqual({});
  });
});

describe("conditions", () => {
  test.each<[string, string[]]>([
    ["file.ext == 'md'", ["a.md", "Archive/b.md", "Archive/deep/c.md", "d.md"]],
    ["status != 'done'", ["Archive/b.md", "Archive/deep/c.md", "d.md", "pic.png"]],
    ["file.hasTag('x', 'y')", ["a.md", "Archive/b.md", "Archive/deep/c.md"]],
    ["file.hasTag('#X')", ["a.md", "Archive/deep/c.md"]],
    ["!file.inFolder('Archive/')", ["a.md", "d.md", "pic.png"]],
    ["file.inFolder('Archive/deep')", ["Archive/deep/c.md"]],
    ["price > 10", ["a.md", "d.md"]],
    ["price <= 5", ["Archive/b.md", "Archive/deep/c.md", "pic.png"]],
    ["owner == 'bob'", ["Archive/b.md"]],
    ["owner.contains('AN')", ["Archive/b.md"]],
    ["status.isEmpty()", ["Archive/deep/c.md", "d.md", "pic.png"]],
    ["file.hasProperty('when')", ["d.md"]],
    ["file.hasLink('note')", ["d.md"]],
    ["when == '2024-03-05'", ["d.md"]],
    ["(file.size >= 2048)", ["Archive/b.md", "pic.png"]],
    ["file.name.startsWith('p')", ["pic.png"]],
    ["missing == null", ["a.md", "Archive/b.md", "Archive/deep/c.md", "d.md", "pic.png"]],
  ])("%s", (cond, want) => {
    expect(rows(`filters: "${cond.replace(/"/g, '\\"')}"\nviews: [{order: [file.path]}]`).sort()).toEqual([...want].sort());
  });

  test.each([
    "price > 10 && price < 20",
    "status == 'open",
    "(status == 'open'",
    "file.frobnicate('x')",
    "formula.total > 3",
    "a = b",
    "file.hasTag('a',)",
    "",
  ])("not recognised: %s", (cond) => {
    expect(parseCondition(cond)).toBeNull();
  });

  test("skipped conditions are reported and do not filter; and/or/not trees", () => {
    const spec = parseBase(
      "filters:\n  and:\n    - price > 10 && price < 20\n    - file.ext == 'md'\nviews:\n  - filters: {or: [status == 'done', status == 'open'], not: ['file.inFolder(\"Archive\")']}\n    order: [file.path]\n",
    );
    const r = evaluateView(spec, spec.views[0], files);
    expect(r.skipped).toEqual(["price > 10 && price < 20"]);
    expect(r.rows.map((x) => x.path)).toEqual(["a.md"]);
  });

  test("deep nesting is refused, not a stack overflow", () => {
    expect(parseCondition("!".repeat(5000) + "x")).toBeNull();
    expect(parseCondition("(".repeat(5000) + "x" + ")".repeat(5000))).toBeNull();
  });
});

describe("evaluateView", () => {
  test("labels, formatting, sort, group and limit", () => {
    const spec = parseBase(
      "properties:\n  price: {displayName: 价格}\nviews:\n  - order: [file.name, price, file.size, note.status, formula.total]\n    sort: [{property: price, direction: DESC}]\n    groupBy: status\n  - limit: 0\n",
    );
    const r = evaluateView(spec, spec.views[0], files);
    expect(r.columns.map((c) => c.label)).toEqual(["名称", "价格", "大小", "status", "formula.total"]);
    // Groups by label in the Chinese collation (the full-width bracket first); price downwards inside.
    expect(r.rows.map((x) => [x.group, x.path])).toEqual([
      ["（空）", "d.md"],
      ["（空）", "Archive/deep/c.md"],
      ["（空）", "pic.png"],
      ["done", "a.md"],
      ["open", "Archive/b.md"],
    ]);
    const b = r.rows.find((x) => x.path === "Archive/b.md")!;
    expect(b.cells["file.size"]).toBe("2.0 KB");
    expect(r.rows.find((x) => x.path === "pic.png")!.cells["file.size"]).toBe("4.8 MB");
    expect(r.rows.every((x) => x.cells["formula.total"] === "")).toBe(true);
    expect(evaluateView(spec, spec.views[1], files).rows).toEqual([]);
  });

  test("lists and records have text forms; dates read as ISO days", () => {
    expect(textOf(["a", 1, null, true])).toBe("a, 1, , true");
    expect(textOf({ a: [1, "x"] })).toBe('{"a":[1,"x"]}');
    expect(textOf(new Date(Date.UTC(2024, 2, 5)))).toBe("2024-03-05");
  });

  test("an alias bomb in a note stays within the text cap", () => {
    const lines = ['a: &a ["lol","lol","lol","lol","lol","lol","lol","lol","lol"]'];
    for (let i = 1; i < 9; i++) {
      const prev = String.fromCharCode(96 + i);
      const cur = String.fromCharCode(97 + i);
      lines.push(`${cur}: &${cur} [${Array(9).fill("*" + prev).join(",")}]`);
    }
    const bomb: ListedFile = { path: "bomb.md", content: "---\n" + lines.join("\n") + "\n---\n" };
    const spec = parseBase("filters: i.contains('zzz')\nviews: [{order: [file.name, i]}]");
    const started = Date.now();
    const r = evaluateView(spec, spec.views[0], [bomb]);
    expect(r.rows).toEqual([]);
    const all = evaluateView(parseBase("views: [{order: [i]}]"), parseBase("views: [{order: [i]}]").views[0], [bomb]);
    expect(all.rows[0].cells.i.length).toBeLessThanOrEqual(TEXT_CAP);
    // Expanded, the aliases would be 9^9 cells: minutes, not the seconds a busy machine may add.
    expect(Date.now() - started).toBeLessThan(60_000);
  });
});

test("extractTags: front matter lists and inline tags", () => {
  expect(extractTags("---\ntags:\n  - one\n  - 'two'\ntitle: x\n---\n#three (#four) #123 a#no #five.")).toEqual(["one", "'two'", "three", "four", "five"]);
  expect(extractTags("---\ntags: [\"a\", b]\n---\n")).toEqual(["a", "b"]);
});
