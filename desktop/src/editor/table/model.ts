// The pipe-table model: parsing, serialising and the structural operations
// on a model. Pure functions; a model is never changed in place.
import type { EditorState } from "@codemirror/state";
import type { FenceKind } from "../livepreview/models";

export type Align = "left" | "center" | "right" | null;

export interface TableModel {
  header: string[];
  align: Align[];
  rows: string[][];
}

export interface TableBlock {
  from: number;
  to: number;
  /** Line number (1-based) of the first line. */
  line: number;
  lines: string[];
  model: TableModel;
}

/** The cells of a table line: "\|" is a literal pipe, each cell trimmed. */
export function splitCells(line: string): string[] {
  let s = line.trim();
  if (s.startsWith("|")) s = s.slice(1);
  if (s.endsWith("|") && !s.endsWith("\\|")) s = s.slice(0, -1);
  const cells: string[] = [];
  let cur = "";
  for (let i = 0; i < s.length; i++) {
    const c = s[i];
    if (c === "\\" && s[i + 1] === "|") {
      cur += "|";
      i++;
    } else if (c === "|") {
      cells.push(cur.trim());
      cur = "";
    } else cur += c;
  }
  cells.push(cur.trim());
  return cells;
}

export function isTableLine(line: string): boolean {
  return /\S/.test(line) && line.includes("|");
}

export function isDelimiterRow(line: string): boolean {
  return isTableLine(line) && splitCells(line).every((c) => /^:?-+:?$/.test(c));
}

function alignOf(cell: string): Align {
  const l = cell.startsWith(":");
  const r = cell.endsWith(":");
  return l && r ? "center" : r ? "right" : l ? "left" : null;
}

/** The cells cut or padded with empty cells to `n`. */
export function fitCells(cells: string[], n: number): string[] {
  return cells.length >= n ? cells.slice(0, n) : [...cells, ...Array<string>(n - cells.length).fill("")];
}

export function parseTable(lines: readonly string[]): TableModel | null {
  if (lines.length < 2 || !isTableLine(lines[0]) || !isDelimiterRow(lines[1])) return null;
  const header = splitCells(lines[0]);
  const delim = splitCells(lines[1]);
  if (header.length !== delim.length) return null;
  return { header, align: delim.map(alignOf), rows: lines.slice(2).map((l) => fitCells(splitCells(l), header.length)) };
}

/** A cell's text as written in a row: line breaks as spaces, "|" escaped. */
export function cellSource(text: string): string {
  return text.replace(/\r?\n/g, " ").replace(/\|/g, "\\|");
}

export function rowLine(cells: readonly string[]): string {
  return "| " + cells.map(cellSource).join(" | ") + " |";
}

const DELIM: Record<string, string> = { center: ":---:", right: "---:", left: ":---" };

export function serializeTable(m: TableModel): string[] {
  return [rowLine(m.header), "| " + m.align.map((a) => (a ? DELIM[a] : "---")).join(" | ") + " |", ...m.rows.map(rowLine)];
}

/** The row line with one cell set (cut or padded to `cols` cells). */
export function updateCellLine(line: string, cols: number, col: number, text: string): string {
  const cells = fitCells(splitCells(line), cols);
  cells[col] = text;
  return rowLine(cells);
}

/** The table whose first line starts at `pos`, or null. */
export function tableAt(state: EditorState, pos: number): TableBlock | null {
  const doc = state.doc;
  if (pos < 0 || pos > doc.length) return null;
  const first = doc.lineAt(pos);
  if (first.from !== pos || !isTableLine(first.text)) return null;
  const lines = [first.text];
  let last = first;
  while (last.number < doc.lines) {
    const next = doc.line(last.number + 1);
    if (!isTableLine(next.text)) break;
    lines.push(next.text);
    last = next;
  }
  const model = parseTable(lines);
  return model ? { from: first.from, to: last.to, line: first.number, lines, model } : null;
}

/** (first, last) line numbers (1-based) of the tables outside code fences. */
export function findTables(lines: readonly string[], fences: { has(line: number): boolean } | Map<number, FenceKind>): [number, number][] {
  const out: [number, number][] = [];
  let n = 1;
  while (n < lines.length) {
    const a = lines[n - 1];
    const b = lines[n];
    if (!fences.has(n) && !fences.has(n + 1) && isTableLine(a) && isDelimiterRow(b) && parseTable([a, b])) {
      let end = n + 1;
      while (end < lines.length && !fences.has(end + 1) && isTableLine(lines[end])) end++;
      out.push([n, end]);
      n = end + 1;
    } else n++;
  }
  return out;
}

// --------------------------------------------------------------- operations

export type TableOpName =
  | "row-above" | "row-below" | "row-delete" | "row-up" | "row-down"
  | "col-left" | "col-right" | "col-delete" | "col-moveleft" | "col-moveright"
  | "align-left" | "align-center" | "align-right" | "align-none" | "table-delete";

export interface OpResult {
  /** The new model; null when the whole table goes. */
  model: TableModel | null;
  /** The cell to focus afterwards. */
  row: number;
  col: number;
}

const clamp = (v: number, lo: number, hi: number) => Math.max(lo, Math.min(hi, v));
const emptyRow = (n: number) => Array<string>(n).fill("");

/** Applies an operation to the cell (row 0 = header) of a model; null when it changes nothing. */
export function applyTableOp(m: TableModel, row: number, col: number, op: TableOpName): OpResult | null {
  const cols = m.header.length;
  const b = row - 1;
  const rows = m.rows.map((r) => [...r]);
  switch (op) {
    case "row-above":
    case "row-below": {
      const at = clamp(op === "row-above" ? Math.max(0, b) : b + 1, 0, rows.length);
      rows.splice(at, 0, emptyRow(cols));
      return { model: { ...m, rows }, row: at + 1, col };
    }
    case "row-delete": {
      if (b < 0 || b >= rows.length) return null;
      rows.splice(b, 1);
      return { model: { ...m, rows }, row: Math.min(row, m.rows.length - 1), col };
    }
    case "row-up":
    case "row-down": {
      const other = op === "row-up" ? b - 1 : b + 1;
      if (b < 0 || other < 0 || other >= rows.length || b >= rows.length) return null;
      [rows[b], rows[other]] = [rows[other], rows[b]];
      return { model: { ...m, rows }, row: other + 1, col };
    }
    case "col-left":
    case "col-right": {
      const at = clamp(op === "col-left" ? col : col + 1, 0, cols);
      const ins = <T,>(xs: T[], v: T) => [...xs.slice(0, at), v, ...xs.slice(at)];
      return { model: { header: ins(m.header, ""), align: ins(m.align, null as Align), rows: rows.map((r) => ins(r, "")) }, row, col: at };
    }
    case "col-delete": {
      if (cols <= 1) return { model: null, row: 0, col: 0 };
      const del = <T,>(xs: T[]) => xs.filter((_, i) => i !== col);
      return { model: { header: del(m.header), align: del(m.align), rows: rows.map(del) }, row, col: Math.min(col, cols - 2) };
    }
    case "col-moveleft":
    case "col-moveright": {
      const other = op === "col-moveleft" ? col - 1 : col + 1;
      if (other < 0 || other >= cols || col >= cols) return null;
      const swap = <T,>(xs: T[]) => {
        const c = [...xs];
        [c[col], c[other]] = [c[other], c[col]];
        return c;
      };
      return { model: { header: swap(m.header), align: swap(m.align), rows: rows.map(swap) }, row, col: other };
    }
    case "align-left":
    case "align-center":
    case "align-right":
    case "align-none": {
      if (col < 0 || col >= cols) return null;
      const align = [...m.align];
      align[col] = op === "align-none" ? null : (op.slice(6) as Align);
      return { model: { ...m, align }, row, col };
    }
    case "table-delete":
      return { model: null, row: 0, col: 0 };
  }
}

// ------------------------------------------------------------------ menu

export interface TableCellAddress {
  from: number;
  row: number;
  col: number;
  caret?: "start" | "end" | "all";
  /** Body row and column counts, for the menu. */
  rows?: number;
  cols?: number;
}

export interface TableMenuEntry {
  id: string;
  label?: string;
  icon?: string;
  danger?: boolean;
  disabled?: boolean;
  submenu?: TableMenuEntry[];
  run?: () => void;
  type?: "sep";
}

export function tableMenuItems(cell: TableCellAddress, run: (op: TableOpName) => void): TableMenuEntry[] {
  const rows = cell.rows ?? 0;
  const cols = cell.cols ?? 1;
  const item = (id: TableOpName, label: string, icon: string, extra: Partial<TableMenuEntry> = {}): TableMenuEntry => ({
    id,
    label,
    icon,
    run: () => run(id),
    ...extra,
  });
  const sep = (id: string): TableMenuEntry => ({ type: "sep", id });
  const header = cell.row === 0;
  return [
    {
      id: "tbl-row",
      label: "行",
      icon: "table",
      submenu: [
        item("row-above", "在上方插入行", "plus"),
        item("row-below", "在下方插入行", "plus"),
        sep("s-row"),
        item("row-up", "上移一行", "chevron-left", { disabled: header || cell.row === 1 }),
        item("row-down", "下移一行", "chevron-right", { disabled: header || cell.row >= rows }),
        sep("s-row2"),
        item("row-delete", "删除行", "trash", { danger: true, disabled: header }),
      ],
    },
    {
      id: "tbl-col",
      label: "列",
      icon: "table",
      submenu: [
        item("col-left", "在左侧插入列", "plus"),
        item("col-right", "在右侧插入列", "plus"),
        sep("s-col"),
        item("col-moveleft", "左移一列", "chevron-left", { disabled: cell.col === 0 }),
        item("col-moveright", "右移一列", "chevron-right", { disabled: cell.col >= cols - 1 }),
        sep("s-col2"),
        item("align-left", "左对齐", "paragraph"),
        item("align-center", "居中", "paragraph"),
        item("align-right", "右对齐", "paragraph"),
        item("align-none", "默认对齐", "paragraph"),
        sep("s-col3"),
        item("col-delete", cols <= 1 ? "删除列（整张表）" : "删除列", "trash", { danger: true }),
      ],
    },
    item("table-delete", "删除表格", "trash", { danger: true }),
    sep("s-tbl"),
  ];
}
