import { growth } from "./support/growth";
import { EditorState } from "@codemirror/state";
import { describe, expect, test } from "vitest";
import { fenceMap } from "../src/editor/livepreview/models";
import {
  applyTableOp,
  findTables,
  isDelimiterRow,
  parseTable,
  serializeTable,
  splitCells,
  tableAt,
  tableMenuItems,
  updateCellLine,
  type TableModel,
  type TableOpName,
} from "../src/editor/table/model";

describe("parsing", () => {
  test.each([
    ["| a | b |", ["a", "b"]],
    ["a | b", ["a", "b"]],
    ["| a \\| b | c \\|", ["a | b", "c |"]],
    ["|  |", [""]],
    ["| x | y | ", ["x", "y"]],
    ["|a||b|", ["a", "", "b"]],
  ])("splitCells(%j)", (line, want) => expect(splitCells(line)).toEqual(want));

  test.each([
    ["| --- | :-: | --: | :-- |", true],
    ["|---|", true],
    ["| - |", true],
    ["| -- | x |", false],
    ["---", false],
    ["| :: |", false],
  ])("isDelimiterRow(%j) = %s", (line, want) => expect(isDelimiterRow(line)).toBe(want));

  test("parseTable: alignments, ragged rows, bad headers", () => {
    expect(parseTable(["| a | b | c | d |", "| :-: | --: | :-- | --- |", "| 1 |", "| 1 | 2 | 3 | 4 | 5 |"])).toEqual({
      header: ["a", "b", "c", "d"],
      align: ["center", "right", "left", null],
      rows: [["1", "", "", ""], ["1", "2", "3", "4"]],
    });
    expect(parseTable(["| a | b |", "| --- |"])).toBeNull();
    expect(parseTable(["| a |"])).toBeNull();
    expect(parseTable(["| a |", "| b |"])).toBeNull();
  });

  test("findTables skips fences and tables with mismatched delimiters", () => {
    const lines = ["| a | b |", "| - | - |", "| 1 | 2 |", "", "```", "| x |", "| - |", "```", "| p | q |", "| - |", "| m |", "| - |", "text"];
    expect(findTables(lines, fenceMap(lines))).toEqual([[1, 3], [11, 12]]);
  });

  test("tableAt needs the start of the table's first line", () => {
    const state = EditorState.create({ doc: "x\n| a | b |\n| - | - |\n| 1 | 2 |\ntext" });
    expect(tableAt(state, 2)).toMatchObject({ from: 2, line: 2, lines: ["| a | b |", "| - | - |", "| 1 | 2 |"] });
    expect(tableAt(state, 3)).toBeNull();
    expect(tableAt(state, 0)).toBeNull();
  });

  test("single-cell updates keep the other lines and escape pipes", () => {
    expect(updateCellLine("|a|b|c|d|", 3, 1, "x|y\nz")).toBe("| a | x\\|y z | c |");
    expect(updateCellLine("| a |", 3, 2, "q")).toBe("| a |  | q |");
  });

  test("a 5,000-row table with HTML and wiki links parses in linear time", () => {
    const table = (n: number) => {
      const lines = ["| a | b |", "| --- | --- |"];
      for (let i = 0; i < n; i++) lines.push(`| <img src=x onerror=alert(1)> ${i} | [[Note ${i}]] \\| ${i} |`);
      return lines;
    };
    const m = parseTable(table(5000))!;
    expect(m.rows).toHaveLength(5000);
    expect(m.rows[9][1]).toBe("[[Note 9]] | 9");
    expect(serializeTable(m)).toHaveLength(5002);
    const rows = table(5000);
    expect(growth((k) => serializeTable(parseTable(rows.slice(0, k + 2))!), 5000 / 8, 8)).toBeLessThan(24);
  });
});

// A naive model: columns as arrays of cells (header first).
type Naive = { cols: string[][]; align: (string | null)[] };
function toNaive(m: TableModel): Naive {
  return { cols: m.header.map((h, c) => [h, ...m.rows.map((r) => r[c])]), align: [...m.align] };
}
function naiveOp(n: Naive, row: number, col: number, op: TableOpName): Naive | null | "same" {
  const cols = n.cols.map((c) => [...c]);
  const align = [...n.align];
  const body = cols[0].length - 1;
  const b = row - 1;
  switch (op) {
    case "row-above":
    case "row-below": {
      const at = Math.min(body, Math.max(0, op === "row-above" ? Math.max(0, b) : b + 1)) + 1;
      cols.forEach((c) => c.splice(at, 0, ""));
      return { cols, align };
    }
    case "row-delete":
      if (row === 0) return "same";
      cols.forEach((c) => c.splice(row, 1));
      return { cols, align };
    case "row-up":
    case "row-down": {
      const other = op === "row-up" ? row - 1 : row + 1;
      if (row === 0 || other < 1 || other > body) return "same";
      cols.forEach((c) => ([c[row], c[other]] = [c[other], c[row]]));
      return { cols, align };
    }
    case "col-left":
    case "col-right": {
      const at = op === "col-left" ? col : col + 1;
      cols.splice(at, 0, Array(body + 1).fill(""));
      align.splice(at, 0, null);
      return { cols, align };
    }
    case "col-delete":
      if (cols.length === 1) return null;
      cols.splice(col, 1);
      align.splice(col, 1);
      return { cols, align };
    case "col-moveleft":
    case "col-moveright": {
      const other = op === "col-moveleft" ? col - 1 : col + 1;
      if (other < 0 || other >= cols.length) return "same";
      [cols[col], cols[other]] = [cols[other], cols[col]];
      [align[col], align[other]] = [align[other], align[col]];
      return { cols, align };
    }
    case "table-delete":
      return null;
    default:
      align[col] = op === "align-none" ? null : op.slice(6);
      return { cols, align };
  }
}

test("random operations: parse → operate → serialise → parse agrees with a naive model", () => {
  const ops: TableOpName[] = ["row-above", "row-below", "row-delete", "row-up", "row-down", "col-left", "col-right", "col-delete",
    "col-moveleft", "col-moveright", "align-left", "align-center", "align-right", "align-none"];
  const alphabet = ["a", "|", "\\", " ", "中", "*", "<b>", "[[x]]", "`"];
  let seed = 42;
  const rnd = (n: number) => ((seed = (seed * 1103515245 + 12345) >>> 0) % n);
  const cell = () => {
    let s = "";
    for (let i = rnd(4); i > 0; i--) s += alphabet[rnd(alphabet.length)];
    return s.trim();
  };
  for (let round = 0; round < 60; round++) {
    const ncols = 1 + rnd(4);
    let model: TableModel = {
      header: Array.from({ length: ncols }, cell),
      align: Array.from({ length: ncols }, () => [null, "left", "center", "right"][rnd(4)] as TableModel["align"][number]),
      rows: Array.from({ length: rnd(4) }, () => Array.from({ length: ncols }, cell)),
    };
    model = parseTable(serializeTable(model))!;
    for (let step = 0; step < 25; step++) {
      const row = rnd(model.rows.length + 1);
      const col = rnd(model.header.length);
      const op = ops[rnd(ops.length)];
      const want = naiveOp(toNaive(model), row, col, op);
      const got = applyTableOp(model, row, col, op);
      if (want === "same") {
        expect(got).toBeNull();
        continue;
      }
      if (want === null) {
        expect(got?.model).toBeNull();
        break;
      }
      const reparsed = parseTable(serializeTable(got!.model!))!;
      expect(toNaive(reparsed)).toEqual(want);
      model = reparsed;
    }
  }
});

test("table menu entries", () => {
  const ran: string[] = [];
  const items = tableMenuItems({ from: 0, row: 0, col: 0, rows: 2, cols: 1 }, (op) => ran.push(op));
  expect(items.map((i) => i.id)).toEqual(["tbl-row", "tbl-col", "table-delete", "s-tbl"]);
  const rowSub = items[0].submenu!;
  expect(rowSub.map((i) => [i.id, !!i.disabled])).toEqual([
    ["row-above", false], ["row-below", false], ["s-row", false], ["row-up", true], ["row-down", true], ["s-row2", false], ["row-delete", true],
  ]);
  const colSub = items[1].submenu!;
  expect(colSub.at(-1)).toMatchObject({ id: "col-delete", label: "删除列（整张表）", danger: true });
  expect(colSub.find((i) => i.id === "col-moveright")!.disabled).toBe(true);
  colSub.find((i) => i.id === "align-center")!.run!();
  expect(ran).toEqual(["align-center"]);
  const body = tableMenuItems({ from: 0, row: 2, col: 1, rows: 2, cols: 3 }, () => undefined)[0].submenu!;
  expect(body.filter((i) => i.disabled).map((i) => i.id)).toEqual(["row-down"]);
});

test("the table set kept across random edits equals a fresh scan", async () => {
  const { tableField, TableWidget } = await import("../src/editor/table/widget");
  const { fenceIndexField } = await import("../src/editor/livepreview/docModel");
  const pieces = ["| a | b |", "| - | - |", "| 1 | 2 |", "text", "", "```", "| x |", "|---|"];
  let seed = 5;
  const rnd = (n: number) => ((seed = (seed * 1103515245 + 12345) >>> 0) % n);
  const list = (s: EditorState) => {
    const out: [number, number, string][] = [];
    s.field(tableField).all.between(0, s.doc.length, (f, t, d) => {
      out.push([f, t, (d.spec.widget as InstanceType<typeof TableWidget>).source]);
    });
    return out;
  };
  let state = EditorState.create({ doc: Array.from({ length: 40 }, () => pieces[rnd(pieces.length)]).join("\n"), extensions: [fenceIndexField, tableField] });
  for (let i = 0; i < 600; i++) {
    const len = state.doc.length;
    const from = rnd(len + 1);
    const to = Math.min(len, from + rnd(10));
    // Single characters within a line (the one-row path) as often as whole pieces.
    const insert =
      rnd(2) === 0
        ? "|x-`:\\ "[rnd(7)]
        : rnd(3) === 0
          ? ""
          : (rnd(2) ? "\n" : "") + pieces[rnd(pieces.length)] + (rnd(2) ? "\n" : "");
    state = state.update({ changes: { from, to, insert } }).state;
    const fresh = EditorState.create({ doc: state.doc, extensions: [fenceIndexField, tableField] });
    expect(list(state)).toEqual(list(fresh));
  }
});

test("an edit within one row line re-reads that row only, and the set still equals a fresh scan", async () => {
  const { tableField, TableWidget } = await import("../src/editor/table/widget");
  const { fenceIndexField } = await import("../src/editor/livepreview/docModel");
  const ext = [fenceIndexField, tableField];
  const rows = Array.from({ length: 50 }, (_, i) => `| r${i} | ${i} |`);
  const doc = ["x | y", "| h | k |", "| - | - |", ...rows, "after"].join("\n");
  const widgets = (s: EditorState) => {
    const out: { from: number; to: number; w: InstanceType<typeof TableWidget> }[] = [];
    s.field(tableField).all.between(0, s.doc.length, (from, to, d) => void out.push({ from, to, w: d.spec.widget as InstanceType<typeof TableWidget> }));
    return out;
  };
  const at = (s: EditorState, line: number, col: number) => s.doc.line(line).from + col;
  // [what, change on the start state, whether unchanged rows are shared with the old model]
  const cases: [string, (s: EditorState) => { from: number; to?: number; insert: string }, boolean][] = [
    ["a character in a body row", (s) => ({ from: at(s, 10, 4), insert: "z" }), true],
    ["a pipe in a body row", (s) => ({ from: at(s, 10, 4), insert: "|" }), true],
    ["all pipes of the last row removed", (s) => ({ from: at(s, 53, 0), to: s.doc.line(53).to, insert: "plain" }), false],
    ["a character in the header", (s) => ({ from: at(s, 2, 3), insert: "z" }), true],
    ["a character at the very start of the header", (s) => ({ from: at(s, 2, 0), insert: " " }), true],
    ["a character at the very end of the last row", (s) => ({ from: s.doc.line(53).to, insert: "z" }), true],
    ["the last row's line emptied of all but a pipe", (s) => ({ from: at(s, 53, 1), to: s.doc.line(53).to, insert: "" }), true],
    ["a header turned delimiter row", (s) => ({ from: at(s, 2, 0), to: s.doc.line(2).to, insert: "| - |" }), false],
    ["the delimiter row broken", (s) => ({ from: at(s, 3, 2), to: at(s, 3, 3), insert: "x" }), false],
    ["a fence opened in a row", (s) => ({ from: at(s, 20, 0), insert: "```" }), false],
  ];
  for (const [what, change, shared] of cases) {
    const start = EditorState.create({ doc, extensions: ext });
    const next = start.update({ changes: change(start) }).state;
    const fresh = EditorState.create({ doc: next.doc, extensions: ext });
    const got = widgets(next);
    expect(got.map((g) => [g.from, g.to, g.w.source]), what).toEqual(widgets(fresh).map((g) => [g.from, g.to, g.w.source]));
    if (shared) expect(got[0].w.model.rows[40], what).toBe(widgets(start)[0].w.model.rows[40]);
  }
});
