// Tables as editable grids. The note's text stays the source: a keystroke in
// a cell rewrites that cell's row line; structural operations rewrite the
// whole table. A widget whose source is unchanged keeps its element, and a
// changed one is updated in place, so the focused cell keeps its caret.
import { Annotation, Prec, StateEffect, StateField, type EditorState, type Range, type Extension, type Text, type Transaction } from "@codemirror/state";
import { Decoration, EditorView, ViewPlugin, WidgetType, keymap, type DecorationSet } from "@codemirror/view";
import { redo, undo } from "@codemirror/commands";
import { linkOpenerFacet } from "../core";
import { coveredBlocks, fenceIndexField } from "../livepreview/docModel";
import { FENCE_NONE } from "../livepreview/models";
import { loadRender, loadedRender } from "../renderLoader";
import {
  applyTableOp,
  fitCells,
  isDelimiterRow,
  isTableLine,
  parseTable,
  splitCells,
  serializeTable,
  tableAt,
  updateCellLine,
  type TableCellAddress,
  type TableModel,
  type TableOpName,
} from "./model";

/** Marks every change made by the table code. */
export const tableEdit = Annotation.define<boolean>();

// ------------------------------------------------------------ finding tables

interface Found {
  from: number;
  to: number;
  lines: string[];
  model: TableModel;
}

/** The tables of lines `fromLine`..`toLine` outside fences, each with its source and model. */
function tablesOf(doc: Text, fenceKind: (line: number) => number, fromLine = 1, toLine = doc.lines): Found[] {
  const out: Found[] = [];
  let i = fromLine;
  while (i < toLine) {
    const a = doc.line(i);
    const b = doc.line(i + 1);
    // Cheap tests first.
    if (!a.text.includes("|") || fenceKind(i) !== FENCE_NONE || fenceKind(i + 1) !== FENCE_NONE || !isDelimiterRow(b.text) || !isTableLine(a.text)) {
      i++;
      continue;
    }
    const lines = [a.text, b.text];
    let end = i + 1;
    let last = b;
    while (end < doc.lines && fenceKind(end + 1) === FENCE_NONE) {
      const next = doc.line(end + 1);
      if (!isTableLine(next.text)) break;
      lines.push(next.text);
      last = next;
      end++;
    }
    const model = parseTable(lines);
    if (model) {
      out.push({ from: a.from, to: last.to, lines, model });
      i = end + 1;
    } else i++;
  }
  return out;
}

function tableDeco(t: Found) {
  return Decoration.replace({ widget: new TableWidget(t.lines, t.model), block: true }).range(t.from, t.to);
}

function buildTables(state: EditorState): DecorationSet {
  const fences = state.field(fenceIndexField);
  const kind = (l: number) => fences.kind(l);
  // Runs of lines holding "|" are found by one pass over the text; only they are parsed.
  const found: Found[] = [];
  const doc = state.doc;
  let n = 1;
  let run = 0;
  for (const it = doc.iterLines(); !it.next().done; n++) {
    if (it.value.includes("|")) {
      if (!run) run = n;
    } else if (run) {
      if (n - run >= 2) found.push(...tablesOf(doc, kind, run, n - 1));
      run = 0;
    }
  }
  if (run && n - run >= 2) found.push(...tablesOf(doc, kind, run, n - 1));
  return Decoration.set(found.map(tableDeco));
}

/**
 * A change within one row line of a table (no line break added or removed):
 * the new widget is the old one with that one row parsed again, so typing in
 * a long table costs one line, not the whole table.
 */
function updateOneRow(value: DecorationSet, tr: Transaction): DecorationSet | null {
  let count = 0;
  let fa = 0;
  let ta = 0;
  let inserted = "";
  tr.changes.iterChanges((a, b, _fb, _tb, text) => {
    count++;
    fa = a;
    ta = b;
    inserted = text.length > 200 ? "\n" : text.toString();
  });
  if (count !== 1 || inserted.includes("\n")) return null;
  const old = tr.startState.doc;
  const oldLine = old.lineAt(fa);
  if (ta > oldLine.to) return null;
  let hit: { from: number; to: number; widget: TableWidget } | null = null;
  value.between(oldLine.from, oldLine.to, (from, to, d) => {
    if (from <= oldLine.from && to >= oldLine.to) hit = { from, to, widget: d.spec.widget as TableWidget };
  });
  if (!hit) return null;
  const { from, widget } = hit as { from: number; to: number; widget: TableWidget };
  const k = oldLine.number - old.lineAt(from).number;
  if (k === 1) return null; // the delimiter row decides whether this is a table at all
  const fences = tr.state.field(fenceIndexField);
  const n = tr.state.doc.lineAt(tr.changes.mapPos(oldLine.from, -1)).number;
  if (fences.touched[0] < n || fences.touched[1] > n + 1 || fences.kind(n) !== FENCE_NONE) return null;
  const text = tr.state.doc.line(n).text;
  if (!isTableLine(text)) return null;
  const m = widget.model;
  const cells = splitCells(text);
  let model: TableModel;
  if (k === 0) {
    // A header turned delimiter row could pair with the line above it.
    if (cells.length !== m.header.length || isDelimiterRow(text)) return null;
    model = { ...m, header: cells };
  } else {
    const rows = m.rows.slice();
    rows[k - 2] = fitCells(cells, m.header.length);
    model = { ...m, rows };
  }
  const lines = widget.lines.slice();
  lines[k] = text;
  const nf = tr.changes.mapPos(from, -1);
  const nt = nf + lines.reduce((a, l) => a + l.length + 1, -1);
  // The old range, wherever mapping put its ends (an insertion at the table's
  // very start or end), goes; the new one takes its place.
  return value.map(tr.changes).update({
    filterFrom: nf,
    filterTo: nt,
    filter: (f, t) => t < nf || f > nt,
    add: [Decoration.replace({ widget: new TableWidget(lines, model), block: true }).range(nf, nt)],
  });
}

/**
 * After an edit only the changed lines and the run of "|" lines around them
 * are looked at again; an edit that changes code fences beyond the lines it
 * touched (opening or closing one) rebuilds the whole set.
 */
function updateTables(value: DecorationSet, tr: Transaction): DecorationSet {
  const quick = updateOneRow(value, tr);
  if (quick) return quick;
  const state = tr.state;
  const doc = state.doc;
  const fences = state.field(fenceIndexField);
  let minB = Infinity;
  let maxB = 0;
  tr.changes.iterChangedRanges((_fa, _ta, fb, tb) => {
    if (fb < minB) minB = fb;
    if (tb > maxB) maxB = tb;
  });
  let first = doc.lineAt(minB).number;
  let last = doc.lineAt(maxB).number;
  if (fences.touched[1] > last + 1 || fences.touched[0] < first) return buildTables(state);
  while (first > 1 && doc.line(first - 1).text.includes("|")) first--;
  while (last < doc.lines && doc.line(last + 1).text.includes("|")) last++;
  const from = doc.line(first).from;
  const to = doc.line(last).to;
  const found = last > first ? tablesOf(doc, (l) => fences.kind(l), first, last) : [];
  return value.map(tr.changes).update({ filterFrom: from, filterTo: to, filter: (f, t) => t < from || f > to, add: found.map(tableDeco) });
}

/**
 * The tables of the text, and the one kept as text while it is being typed:
 * a table the user is writing by hand in the text (the cursor in it, the
 * last change typed there) stays source until the cursor leaves it, or the
 * rest of the delimiter row would land in a cell.
 */
export interface TableSet {
  /** Every table of the text. */
  all: DecorationSet;
  /** The tables drawn as grids. */
  shown: DecorationSet;
  /** Start of the table kept as text, or -1. */
  raw: number;
  /** The text range whose tables are drawn as grids in a note of many tables (see `TABLE_WINDOW_COUNT`). */
  win: { from: number; to: number };
}

/**
 * A note with more tables than this draws as grids only those within
 * `TABLE_WINDOW_MARGIN` characters of the screen (and the one holding the
 * cursor); the others stay text lines until they come near. Every grid is a
 * block in the editor's height map, which the editor walks whole after each
 * keystroke: two thousand tables made that a good part of a keystroke.
 */
export const TABLE_WINDOW_COUNT = 40;
export const TABLE_WINDOW_MARGIN = 20_000;
/** Moves the range of tables drawn as grids (sent when the screen comes near its edge). */
export const setTableWindow = StateEffect.define<{ from: number; to: number }>();

function tableContaining(set: DecorationSet, pos: number): { from: number; to: number } | null {
  let hit: { from: number; to: number } | null = null;
  set.between(pos, pos, (from, to) => {
    if (pos >= from && pos <= to) hit = { from, to };
  });
  return hit;
}

function withRaw(all: DecorationSet, raw: number, win: { from: number; to: number }, head: number): TableSet {
  if (all.size <= TABLE_WINDOW_COUNT) {
    return { all, raw, win, shown: raw < 0 ? all : all.update({ filterFrom: raw, filterTo: raw, filter: (f) => f !== raw }) };
  }
  const near: Range<Decoration>[] = [];
  const take = (from: number, to: number, d: Decoration) => {
    if (from !== raw && (!near.length || near[near.length - 1].from < from)) near.push(d.range(from, to));
  };
  // The table holding the cursor first, when it lies before the window.
  if (head < win.from) all.between(head, head, take);
  all.between(win.from, win.to, take);
  if (head > win.to) all.between(head, head, take);
  return { all, raw, win, shown: Decoration.set(near) };
}

function initialWindow(state: EditorState): { from: number; to: number } {
  const head = state.selection.main.head;
  return { from: Math.max(0, head - TABLE_WINDOW_MARGIN), to: Math.min(state.doc.length, head + TABLE_WINDOW_MARGIN) };
}

function updateTableSet(v: TableSet, tr: Transaction): TableSet {
  let moved: { from: number; to: number } | null = null;
  for (const e of tr.effects) if (e.is(setTableWindow)) moved = e.value;
  if (!tr.docChanged && !tr.selection && !moved) return v;
  const all = tr.docChanged ? updateTables(v.all, tr) : v.all;
  const sel = tr.state.selection.main;
  const hit = sel.empty ? tableContaining(all, sel.head) : null;
  let raw = v.raw >= 0 && tr.docChanged ? tr.changes.mapPos(v.raw, -1) : v.raw;
  // A table put in whole by a command (the "插入" menu's table) is no table
  // being typed: it is a grid at once, its first cell focused.
  const typed =
    tr.docChanged && !tr.annotation(tableEdit) && !tr.isUserEvent("input.format") && (tr.isUserEvent("input") || tr.isUserEvent("delete"));
  if (typed && hit && tr.changes.touchesRange(hit.from, hit.to)) raw = hit.from;
  else if (raw >= 0 && (!hit || hit.from !== raw)) raw = -1;
  const win = moved ?? (tr.docChanged ? { from: tr.changes.mapPos(v.win.from, -1), to: tr.changes.mapPos(v.win.to, 1) } : v.win);
  const windowed = all.size > TABLE_WINDOW_COUNT;
  if (raw === v.raw && all === v.all && !moved && (!windowed || !tr.selection)) return v.win === win ? v : { ...v, win };
  return withRaw(all, raw, win, sel.head);
}

export const tableField = StateField.define<TableSet>({
  create: (state) => withRaw(buildTables(state), -1, initialWindow(state), state.selection.main.head),
  update: updateTableSet,
  provide: (f) => [
    EditorView.decorations.from(f, (v) => v.shown),
    EditorView.atomicRanges.of((view) => view.state.field(f).shown),
  ],
});

// ------------------------------------------------------------------ cells

const LONG_TABLE_ROWS = 200;

const ATTR_ESCAPES: Record<string, string> = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" };
const attr = (v: string) => v.replace(/[&<>"]/g, (c) => ATTR_ESCAPES[c]);

/** Rendered cell HTML by source text: a long table draws each distinct text once. */
const cellHtml = new Map<string, string>();
/** Text with nothing Markdown or HTML could read as markup (no autolinks either). */
const PLAIN_CELL = /^[^\\`*_~[\]<>&!=|#:@$^{}()'"]*$/;
export const isPlainCell = (s: string) => PLAIN_CELL.test(s) && !/www\./i.test(s);
/** The cell's HTML; null while the renderer it needs is still loading. */
function renderCell(source: string): string | null {
  let html = cellHtml.get(source);
  if (html === undefined) {
    const render = isPlainCell(source) ? null : loadedRender();
    if (!render && !isPlainCell(source)) return null;
    if (cellHtml.size > 20_000) cellHtml.clear();
    html = render ? render.renderInline(source) : attr(source);
    cellHtml.set(source, html);
  }
  return html;
}

/** Marks cells shown as plain text until the renderer has loaded. */
const PENDING_CELL = "data-cell-pending";
let refillAsked = false;

/** Draws again, once the renderer is loaded, every cell that waited for it. */
function refillWhenLoaded(): void {
  if (refillAsked) return;
  refillAsked = true;
  void loadRender().then(
    () => {
      refillAsked = false;
      const views = new Set<EditorView>();
      for (const cell of Array.from(document.querySelectorAll<HTMLElement>(`[${PENDING_CELL}]`))) {
        // A cell being typed into holds its source; it is drawn when it loses the focus.
        if (cell.classList.contains("editing")) continue;
        fillCell(cell, cell.getAttribute("data-src") ?? "");
        const view = EditorView.findFromDOM(cell);
        if (view) views.add(view);
      }
      // The rendered cells may be taller than their text was.
      for (const view of views) view.requestMeasure();
    },
    (e: unknown) => {
      refillAsked = false;
      console.error("表格渲染加载失败", e);
    },
  );
}

function fillCell(cell: HTMLElement, source: string) {
  cell.setAttribute("data-src", source);
  cell.removeAttribute(PENDING_CELL);
  if (!source) {
    cell.textContent = "";
    return;
  }
  const html = renderCell(source);
  if (html === null) {
    // Its source as text meanwhile: never markup that was not sanitised.
    cell.textContent = source;
    cell.setAttribute(PENDING_CELL, "");
    refillWhenLoaded();
    return;
  }
  cell.innerHTML = html;
  for (const a of Array.from(cell.querySelectorAll("a"))) {
    a.setAttribute("data-href", a.getAttribute("href") ?? "");
    a.classList.add("cm-live-link");
  }
}

const editableValue = (() => {
  if (typeof document === "undefined") return "true";
  const probe = document.createElement("div");
  probe.contentEditable = "plaintext-only";
  return probe.contentEditable === "plaintext-only" ? "plaintext-only" : "true";
})();

/**
 * Long tables draw only the body rows near the screen: the rows above and
 * below the drawn ones are one placeholder row each, as tall as the rows it
 * stands for, so scrolling, the scrollbar and the cursor's moves work as
 * with every row drawn. Rows come and go at the edges only; a drawn row is
 * never moved, so a focused cell keeps its focus and caret.
 */
const WINDOW_ROWS = 60;
/** Rows drawn beyond the screen's edge on each side. */
const OVERSCAN = 25;
const DEFAULT_ROW_HEIGHT = 36;

interface TableDom extends HTMLElement {
  pkModel?: TableModel;
  pkWidget?: TableWidget;
  /** Body rows drawn: [lo, hi). */
  pkLo?: number;
  pkHi?: number;
  /** Average height of a drawn body row, for the placeholders. */
  pkRowH?: number;
  pkView?: EditorView;
  pkWatch?: () => void;
}

const windowed = (m: TableModel) => m.rows.length > WINDOW_ROWS;

function cellText(cell: HTMLElement): string {
  return (cell.textContent ?? "").replace(/\u00a0/g, " ").replace(/\u200b/g, "");
}

/** What a cell's text becomes once written to its row line and read back. */
const asStored = (text: string) => text.replace(/\r?\n/g, " ").trim();

function cellEl(dom: HTMLElement, row: number, col: number): HTMLElement | null {
  return dom.querySelector<HTMLElement>(`[data-r="${row}"][data-c="${col}"]`);
}

function rowHtml(tag: string, r: number, cells: string[], aligns: string[], edit: string): string {
  let out = r > 0 ? `<tr data-row="${r - 1}">` : "<tr>";
  for (let c = 0; c < cells.length; c++) {
    const src = cells[c];
    const html = src ? renderCell(src) : "";
    // Until the renderer has loaded, a cell that needs it shows its source as text.
    const pending = html === null ? ` ${PENDING_CELL}=""` : "";
    if (html === null) refillWhenLoaded();
    out += `<${tag} data-r="${r}" data-c="${c}"${aligns[c]}${edit}${pending} data-src="${attr(src)}">${html ?? attr(src)}</${tag}>`;
  }
  return out + "</tr>";
}

function linkify(root: ParentNode) {
  for (const a of Array.from(root.querySelectorAll("a"))) {
    a.setAttribute("data-href", a.getAttribute("href") ?? "");
    a.classList.add("cm-live-link");
  }
}

function gapRow(cols: number, height: number): HTMLTableRowElement {
  const tr = document.createElement("tr");
  tr.className = "cm-live-tbl-gap";
  tr.setAttribute("aria-hidden", "true");
  const td = document.createElement("td");
  td.colSpan = cols;
  td.style.height = `${height}px`;
  tr.append(td);
  return tr;
}

/** Body rows that must be drawn: the window, and the row of a focused cell. */
function wantedRows(dom: TableDom, model: TableModel): number[] {
  const n = model.rows.length;
  const lo = Math.max(0, Math.min(dom.pkLo ?? 0, n));
  const hi = windowed(model) ? Math.max(lo, Math.min(dom.pkHi ?? WINDOW_ROWS, n)) : n;
  const out: number[] = [];
  const active = dom.ownerDocument.activeElement;
  const focusedRow = active && dom.contains(active) ? Number(active.getAttribute("data-r")) - 1 : -1;
  if (focusedRow >= 0 && focusedRow < lo) out.push(focusedRow);
  for (let i = lo; i < hi; i++) out.push(i);
  if (focusedRow >= hi && focusedRow < n) out.push(focusedRow);
  return out;
}

/**
 * Brings the body's drawn rows to `wantedRows`, keeping every drawn row that
 * stays (unchanged rows are updated by `refreshCells`).
 */
function syncBody(dom: TableDom, model: TableModel, writable: boolean) {
  const tbody = dom.querySelector("tbody");
  if (!tbody) return;
  const want = wantedRows(dom, model);
  const wantSet = new Set(want);
  const kept = new Map<number, HTMLElement>();
  for (const tr of Array.from(tbody.children) as HTMLElement[]) {
    const r = tr.getAttribute("data-row");
    if (r !== null && wantSet.has(Number(r))) kept.set(Number(r), tr);
    else tr.remove();
  }
  const edit = writable ? ` contenteditable="${editableValue}"` : "";
  const aligns = model.align.map((a) => (a ? ` style="text-align: ${a}"` : ""));
  const missing = want.filter((i) => !kept.has(i));
  const made = new Map<number, HTMLElement>();
  if (missing.length) {
    const tpl = document.createElement("template");
    tpl.innerHTML = "<table><tbody>" + missing.map((i) => rowHtml("td", i + 1, model.rows[i], aligns, edit)).join("") + "</tbody></table>";
    const rows = Array.from(tpl.content.querySelectorAll("tr"));
    missing.forEach((i, k) => made.set(i, rows[k]));
    linkify(tpl.content);
  }
  const h = dom.pkRowH ?? DEFAULT_ROW_HEIGHT;
  const cols = model.header.length;
  let next: Element | null = tbody.firstElementChild;
  let prev = -1;
  for (const i of want) {
    if (i > prev + 1) tbody.insertBefore(gapRow(cols, (i - prev - 1) * h), next);
    const old = kept.get(i);
    if (old) next = old.nextElementSibling;
    else tbody.insertBefore(made.get(i)!, next);
    prev = i;
  }
  if (prev < model.rows.length - 1) tbody.append(gapRow(cols, (model.rows.length - 1 - prev) * h));
}

/**
 * Draws the grid as one piece of markup: the cells' contents are the
 * sanitised HTML of `renderInline` and every attribute value is escaped, so
 * nothing of the note becomes markup; one parse is far cheaper than creating
 * cells one by one.
 */
function drawTable(dom: TableDom, model: TableModel, writable: boolean) {
  dom.pkModel = model;
  dom.setAttribute("data-rows", String(model.rows.length));
  dom.setAttribute("data-cols", String(model.header.length));
  // Long grids get fixed column widths: with widths from the content, every
  // keystroke in a cell would lay out all the rows again, and the columns
  // would change as rows come and go.
  dom.classList.toggle("cm-live-tbl-long", model.rows.length > LONG_TABLE_ROWS || windowed(model));
  const edit = writable ? ` contenteditable="${editableValue}"` : "";
  const aligns = model.align.map((a) => (a ? ` style="text-align: ${a}"` : ""));
  dom.innerHTML = "<table><thead>" + rowHtml("th", 0, model.header, aligns, edit) + "</thead><tbody></tbody></table>";
  linkify(dom);
  syncBody(dom, model, writable);
}

/** Brings the drawn cells to `model` (same row and column counts as drawn). */
function refreshCells(dom: TableDom, model: TableModel) {
  const active = dom.ownerDocument.activeElement;
  for (const cell of Array.from(dom.querySelectorAll<HTMLElement>("[data-r]"))) {
    const r = Number(cell.getAttribute("data-r"));
    const c = Number(cell.getAttribute("data-c"));
    const src = (r === 0 ? model.header : model.rows[r - 1])?.[c];
    if (src === undefined) continue;
    const align = model.align[c] ?? "";
    if (cell.style.textAlign !== align) cell.style.textAlign = align;
    if (cell.getAttribute("data-src") === src) continue;
    if (cell === active) {
      // The cell being typed in: keep its text and caret unless the text
      // really differs (a trailing space typed there is not written back).
      cell.setAttribute("data-src", src);
      if (asStored(cellText(cell)) !== src) {
        cell.textContent = src;
        placeCaret(cell, "end");
      }
    } else fillCell(cell, src);
  }
}

/** The body rows on screen, by the table's position and the scroller's. */
function rowsOnScreen(dom: TableDom): [number, number] | null {
  const view = dom.pkView;
  const model = dom.pkModel;
  const tbody = dom.querySelector("tbody");
  if (!view || !model || !tbody || !dom.isConnected) return null;
  const body = tbody.getBoundingClientRect();
  const port = view.scrollDOM.getBoundingClientRect();
  const top = Math.max(port.top, 0);
  const bottom = Math.min(port.bottom, window.innerHeight || port.bottom);
  if (body.bottom < top || body.top > bottom || bottom <= top) return [-1, -1];
  // Average height of the drawn rows, for the rows that are not drawn.
  let sum = 0;
  let count = 0;
  for (const tr of Array.from(tbody.children) as HTMLElement[]) {
    if (tr.hasAttribute("data-row")) {
      sum += tr.getBoundingClientRect().height;
      count++;
    }
  }
  if (count) dom.pkRowH = Math.max(8, sum / count);
  const h = dom.pkRowH ?? DEFAULT_ROW_HEIGHT;
  const n = model.rows.length;
  const first = Math.max(0, Math.min(n - 1, Math.floor((top - body.top) / h)));
  const last = Math.max(0, Math.min(n - 1, Math.ceil((bottom - body.top) / h)));
  return [first, last];
}

/** Moves the window of a long table to the rows on screen, when they are not drawn. */
function followScroll(dom: TableDom) {
  const model = dom.pkModel;
  if (!model || !windowed(model) || !dom.pkView) return;
  const on = rowsOnScreen(dom);
  if (!on || on[0] < 0) return;
  const [first, last] = on;
  const lo = dom.pkLo ?? 0;
  const hi = dom.pkHi ?? WINDOW_ROWS;
  if (first >= lo && last < hi && (first - lo >= OVERSCAN / 2 || lo === 0) && (hi - last > OVERSCAN / 2 || hi >= model.rows.length)) return;
  moveWindow(dom, first - OVERSCAN, last + OVERSCAN + 1);
}

function moveWindow(dom: TableDom, lo: number, hi: number) {
  const model = dom.pkModel!;
  const n = model.rows.length;
  lo = Math.max(0, lo);
  hi = Math.min(n, Math.max(hi, lo + WINDOW_ROWS));
  lo = Math.max(0, Math.min(lo, hi - WINDOW_ROWS));
  if (lo === dom.pkLo && hi === dom.pkHi) return;
  dom.pkLo = lo;
  dom.pkHi = hi;
  syncBody(dom, model, !!dom.pkView && !dom.pkView.state.readOnly);
}

/** Makes sure body row `row - 1` (0 is the header) is drawn. */
function ensureRowDrawn(dom: TableDom, row: number) {
  const model = dom.pkModel;
  if (!model || row <= 0 || !windowed(model)) return;
  const i = row - 1;
  if (i >= (dom.pkLo ?? 0) && i < (dom.pkHi ?? WINDOW_ROWS)) return;
  moveWindow(dom, i - WINDOW_ROWS / 2, i + WINDOW_ROWS / 2);
}

function watchScroll(dom: TableDom, view: EditorView) {
  dom.pkView = view;
  if (dom.pkWatch || !windowed(dom.pkModel!)) return;
  let queued = false;
  const onScroll = () => {
    if (queued) return;
    queued = true;
    requestAnimationFrame(() => {
      queued = false;
      followScroll(dom);
    });
  };
  window.addEventListener("scroll", onScroll, { capture: true, passive: true });
  window.addEventListener("resize", onScroll, { passive: true });
  dom.pkWatch = () => {
    window.removeEventListener("scroll", onScroll, { capture: true });
    window.removeEventListener("resize", onScroll);
  };
  // The first window is placed once the table is laid out.
  onScroll();
}

export class TableWidget extends WidgetType {
  private src: string | null = null;
  constructor(
    /** The table's lines as written. */
    readonly lines: readonly string[],
    readonly model: TableModel,
  ) {
    super();
  }
  /** The table's source text. */
  get source(): string {
    return (this.src ??= this.lines.join("\n"));
  }
  eq(o: TableWidget): boolean {
    if (o.lines === this.lines) return true;
    if (o.lines.length !== this.lines.length) return false;
    for (let i = 0; i < this.lines.length; i++) if (o.lines[i] !== this.lines[i]) return false;
    return true;
  }
  get estimatedHeight(): number {
    return (this.model.rows.length + 1) * DEFAULT_ROW_HEIGHT + 12;
  }
  toDOM(view: EditorView): HTMLElement {
    const dom = document.createElement("div") as TableDom;
    dom.className = "cm-live-tbl";
    dom.pkWidget = this;
    drawTable(dom, this.model, !view.state.readOnly);
    attachEvents(dom, view);
    watchScroll(dom, view);
    queueMicrotask(() => applyPending(view, dom));
    return dom;
  }
  updateDOM(dom: HTMLElement, view: EditorView): boolean {
    const t = dom as TableDom;
    const old = t.pkModel;
    const same = !!t.pkWidget && t.pkWidget.eq(this);
    t.pkWidget = this;
    if (!same) {
      if (!old || old.rows.length !== this.model.rows.length || old.header.length !== this.model.header.length) {
        drawTable(t, this.model, !view.state.readOnly);
      } else {
        t.pkModel = this.model;
        refreshCells(t, this.model);
      }
    }
    if (t.pkModel && windowed(t.pkModel) && !t.pkWatch) watchScroll(t, view);
    queueMicrotask(() => applyPending(view, t));
    return true;
  }
  destroy(dom: HTMLElement): void {
    const t = dom as TableDom;
    t.pkWatch?.();
    t.pkWatch = undefined;
  }
  ignoreEvent(): boolean {
    return true;
  }
}

// ------------------------------------------------------------------ focus

const pendingFocus = new WeakMap<EditorView, TableCellAddress>();

function tablePos(view: EditorView, dom: HTMLElement): number {
  try {
    return view.posAtDOM(dom);
  } catch {
    return -1;
  }
}

function tableDom(view: EditorView, from: number): TableDom | null {
  for (const el of Array.from(view.contentDOM.querySelectorAll<TableDom>(".cm-live-tbl"))) {
    if (tablePos(view, el) === from) return el;
  }
  return null;
}

function placeCaret(cell: HTMLElement, caret: "start" | "end" | "all") {
  const sel = cell.ownerDocument.getSelection();
  if (!sel) return;
  const range = cell.ownerDocument.createRange();
  range.selectNodeContents(cell);
  if (caret !== "all") range.collapse(caret === "start");
  sel.removeAllRanges();
  sel.addRange(range);
}

function applyPending(view: EditorView, dom: HTMLElement) {
  const p = pendingFocus.get(view);
  if (!p || tablePos(view, dom) !== p.from) return;
  pendingFocus.delete(view);
  focusCell(view, p);
}

/** Focuses a cell; true when done at once, else it waits for the table to be drawn. */
export function focusCell(view: EditorView, addr: TableCellAddress): boolean {
  const dom = tableDom(view, addr.from);
  if (!dom) {
    pendingFocus.set(view, addr);
    return false;
  }
  ensureRowDrawn(dom, addr.row);
  const cell = cellEl(dom, addr.row, addr.col);
  if (!cell) return false;
  cell.focus();
  placeCaret(cell, addr.caret ?? "end");
  return true;
}

function addressOf(view: EditorView, cell: HTMLElement): (TableCellAddress & { dom: TableDom; model: TableModel }) | null {
  const dom = cell.closest<TableDom>(".cm-live-tbl");
  if (!dom || !dom.pkModel) return null;
  const from = tablePos(view, dom);
  if (from < 0) return null;
  return {
    from,
    row: Number(cell.getAttribute("data-r")),
    col: Number(cell.getAttribute("data-c")),
    rows: dom.pkModel.rows.length,
    cols: dom.pkModel.header.length,
    dom,
    model: dom.pkModel,
  };
}

/** Caret at the start: collapsed with no text before it; at the end: collapsed after all the text. */
function caretAt(cell: HTMLElement): "start" | "end" | "middle" | "both" {
  const sel = cell.ownerDocument.getSelection();
  if (!sel || sel.rangeCount === 0 || !sel.isCollapsed) return "middle";
  const r = sel.getRangeAt(0);
  const before = cell.ownerDocument.createRange();
  before.selectNodeContents(cell);
  before.setEnd(r.startContainer, r.startOffset);
  const len = cellText(cell).length;
  const at = before.toString().replace(/\u200b/g, "").length;
  if (len === 0) return "both";
  return at === 0 ? "start" : at >= len ? "end" : "middle";
}

// ------------------------------------------------------------- text edits

function writeCell(view: EditorView, addr: TableCellAddress, text: string): void {
  // The table as the widget set has it: no parse of the whole table per keystroke.
  const t = tableRangeAt(view.state, addr.from);
  if (!t || t.from !== addr.from) return;
  const first = view.state.doc.lineAt(t.from).number;
  const lineNo = first + (addr.row === 0 ? 0 : addr.row + 1);
  if (lineNo > first + t.widget.lines.length - 1) return;
  const line = view.state.doc.line(lineNo);
  const next = updateCellLine(line.text, t.widget.model.header.length, addr.col, text);
  if (next === line.text) return;
  view.dispatch({ changes: { from: line.from, to: line.to, insert: next }, annotations: tableEdit.of(true), userEvent: "input.table" });
}

/** Leaves the table up or down, adding a line where the table touches the text's edge. */
function leave(view: EditorView, from: number, dir: "up" | "down"): void {
  const t = tableAt(view.state, from);
  if (!t) return;
  (document.activeElement as HTMLElement | null)?.blur?.();
  if (dir === "up") {
    if (t.from === 0) view.dispatch({ changes: { from: 0, insert: "\n" }, selection: { anchor: 0 }, annotations: tableEdit.of(true), scrollIntoView: true });
    else view.dispatch({ selection: { anchor: t.from - 1 }, annotations: tableEdit.of(true), scrollIntoView: true });
  } else if (t.to >= view.state.doc.length) {
    view.dispatch({ changes: { from: t.to, insert: "\n" }, selection: { anchor: t.to + 1 }, annotations: tableEdit.of(true), scrollIntoView: true });
  } else view.dispatch({ selection: { anchor: t.to + 1 }, annotations: tableEdit.of(true), scrollIntoView: true });
  view.focus();
}

/** Runs a structural operation on the table of `addr`; false when nothing changed. */
export function tableOp(view: EditorView, addr: TableCellAddress, op: TableOpName): boolean {
  const t = tableAt(view.state, addr.from);
  if (!t || view.state.readOnly) return false;
  const res = applyTableOp(t.model, addr.row, addr.col, op);
  if (!res) return false;
  if (!res.model) {
    const to = t.to < view.state.doc.length ? t.to + 1 : t.to;
    (document.activeElement as HTMLElement | null)?.blur?.();
    view.dispatch({ changes: { from: t.from, to }, selection: { anchor: t.from }, annotations: tableEdit.of(true), scrollIntoView: true });
    view.focus();
    return true;
  }
  view.dispatch({
    changes: { from: t.from, to: t.to, insert: serializeTable(res.model).join("\n") },
    annotations: tableEdit.of(true),
    userEvent: "input.table",
  });
  pendingFocus.set(view, { from: t.from, row: res.row, col: res.col, caret: "end" });
  const dom = tableDom(view, t.from);
  if (dom) queueMicrotask(() => applyPending(view, dom));
  return true;
}

function appendRow(view: EditorView, from: number, col: number): void {
  const t = tableAt(view.state, from);
  if (!t) return;
  tableOp(view, { from, row: t.model.rows.length, col }, "row-below");
}

function onKey(view: EditorView, e: KeyboardEvent, cell: HTMLElement): boolean {
  if (view.state.readOnly || !cell.isContentEditable) return false;
  const a = addressOf(view, cell);
  if (!a) return false;
  const { row, col, from } = a;
  const rows = a.model.rows.length;
  const cols = a.model.header.length;
  const go = (r: number, c: number, caret: "start" | "end" | "all" = "end") => focusCell(view, { from, row: r, col: c, caret });
  const mod = (e.ctrlKey || e.metaKey) && !e.shiftKey && !e.altKey;
  // Undo and redo are the editor's: a cell has no history of its own.
  if ((e.ctrlKey || e.metaKey) && !e.altKey && (e.key.toLowerCase() === "z" || (!e.shiftKey && e.key === "y"))) {
    const redoing = e.shiftKey || e.key === "y";
    (redoing ? redo : undo)(view);
    return true;
  }
  if (mod && (e.key === "b" || e.key === "i")) {
    const m = e.key === "b" ? "**" : "*";
    const sel = cell.ownerDocument.getSelection();
    const text = sel ? sel.toString() : "";
    cell.ownerDocument.execCommand("insertText", false, m + text + m);
    return true;
  }
  if (e.ctrlKey || e.metaKey || e.altKey) return false;
  switch (e.key) {
    // Tab and Shift-Tab select the next cell's whole content, as in any
    // grid: what is typed next replaces it instead of joining it.
    case "Tab":
      if (e.shiftKey) {
        if (col > 0) go(row, col - 1, "all");
        else if (row > 0) go(row - 1, cols - 1, "all");
      } else if (col < cols - 1) go(row, col + 1, "all");
      else if (row < rows) go(row + 1, 0, "all");
      else appendRow(view, from, 0);
      return true;
    case "Enter":
      if (e.shiftKey) {
        cell.ownerDocument.execCommand("insertText", false, "<br>");
        return true;
      }
      if (row < rows) go(row + 1, col);
      else appendRow(view, from, col);
      return true;
    case "Escape":
      leave(view, from, "down");
      return true;
    case "ArrowUp":
      if (e.shiftKey) return false;
      if (row === 0) leave(view, from, "up");
      else go(row - 1, col);
      return true;
    case "ArrowDown":
      if (e.shiftKey) return false;
      if (row >= rows) leave(view, from, "down");
      else go(row + 1, col);
      return true;
    case "ArrowLeft": {
      if (e.shiftKey) return false;
      const at = caretAt(cell);
      if (at !== "start" && at !== "both") return false;
      if (col > 0) go(row, col - 1);
      else if (row > 0) go(row - 1, cols - 1);
      else return false;
      return true;
    }
    case "ArrowRight": {
      if (e.shiftKey) return false;
      const at = caretAt(cell);
      if (at !== "end" && at !== "both") return false;
      if (col < cols - 1) go(row, col + 1, "start");
      else if (row < rows) go(row + 1, 0, "start");
      else return false;
      return true;
    }
  }
  return false;
}

function attachEvents(dom: HTMLElement, view: EditorView) {
  const cellOf = (e: Event) => (e.target as Element | null)?.closest?.<HTMLElement>("th, td") ?? null;
  dom.addEventListener("focusin", (e) => {
    const cell = cellOf(e);
    if (!cell) return;
    const src = cell.getAttribute("data-src") ?? "";
    if (cell.children.length > 0 || cellText(cell) !== src) cell.textContent = src;
    cell.classList.add("editing");
    // The editor may keep the page's selection on its own text while a cell
    // takes the focus; typing must go into the cell.
    const sel = cell.ownerDocument.getSelection();
    if (!sel || !sel.anchorNode || !cell.contains(sel.anchorNode)) placeCaret(cell, "end");
  });
  dom.addEventListener("focusout", (e) => {
    const cell = cellOf(e);
    if (!cell) return;
    cell.classList.remove("editing");
    fillCell(cell, cell.getAttribute("data-src") ?? "");
  });
  dom.addEventListener("input", (e) => {
    const cell = cellOf(e);
    if (!cell) return;
    const a = addressOf(view, cell);
    if (!a) return;
    const text = cellText(cell);
    cell.setAttribute("data-src", text);
    writeCell(view, a, text);
  });
  dom.addEventListener("paste", (e) => {
    const cell = cellOf(e);
    if (!cell) return;
    e.preventDefault();
    const text = (e.clipboardData?.getData("text/plain") ?? "").replace(/\r?\n/g, " ");
    if (text) cell.ownerDocument.execCommand("insertText", false, text);
  });
  dom.addEventListener("keydown", (e) => {
    const cell = cellOf(e);
    const sel = cell?.ownerDocument.getSelection();
    if (cell && sel && (!sel.anchorNode || !cell.contains(sel.anchorNode))) placeCaret(cell, "end");
    if (cell && onKey(view, e, cell)) {
      e.preventDefault();
      e.stopPropagation();
    }
  });
  dom.addEventListener("mousedown", (e) => {
    const link = (e.target as Element | null)?.closest?.("[data-href]");
    if (!link) return;
    e.preventDefault();
    const cell = cellOf(e);
    if (cell && cell.classList.contains("editing")) return;
    view.state.facet(linkOpenerFacet)?.(link.getAttribute("data-href") ?? "");
  });
  dom.addEventListener("click", (e) => {
    if ((e.target as Element | null)?.closest?.("a")) e.preventDefault();
  });
}

// ------------------------------------------------------- entering, following

/** The table block whose range holds `pos`, from the widget set. */
function tableRangeAt(state: EditorState, pos: number): { from: number; to: number; widget: TableWidget } | null {
  let hit: { from: number; to: number; widget: TableWidget } | null = null;
  state.field(tableField).shown.between(pos, pos, (from, to, d) => {
    if (pos >= from && pos <= to) hit = { from, to, widget: d.spec.widget as TableWidget };
  });
  return hit;
}

function enterKeys(): Extension {
  const below = (view: EditorView, atLineEnd: boolean): boolean => {
    const sel = view.state.selection.main;
    if (!sel.empty) return false;
    const line = view.state.doc.lineAt(sel.head);
    if (atLineEnd && sel.head !== line.to) return false;
    if (line.number >= view.state.doc.lines) return false;
    const next = view.state.doc.line(line.number + 1);
    const t = tableRangeAt(view.state, next.from);
    if (!t || t.from !== next.from) return false;
    return focusCell(view, { from: t.from, row: 0, col: 0, caret: "start" }) || true;
  };
  const above = (view: EditorView, atLineStart: boolean, lastCell: boolean): boolean => {
    const sel = view.state.selection.main;
    if (!sel.empty) return false;
    const line = view.state.doc.lineAt(sel.head);
    if (atLineStart && sel.head !== line.from) return false;
    if (line.number <= 1) return false;
    const prev = view.state.doc.line(line.number - 1);
    const t = tableRangeAt(view.state, prev.to);
    if (!t || t.to !== prev.to) return false;
    const m = t.widget.model;
    return focusCell(view, { from: t.from, row: m.rows.length, col: lastCell ? m.header.length - 1 : 0, caret: "end" }) || true;
  };
  return Prec.high(
    keymap.of([
      { key: "ArrowDown", run: (v) => below(v, false) },
      { key: "ArrowRight", run: (v) => below(v, true) },
      { key: "Delete", run: (v) => below(v, true) },
      { key: "ArrowUp", run: (v) => above(v, false, false) },
      { key: "ArrowLeft", run: (v) => above(v, true, true) },
      { key: "Backspace", run: (v) => above(v, true, true) },
    ]),
  );
}

const focusFollow = ViewPlugin.define((view) => ({
  update(u) {
    if (!(u.selectionSet || u.docChanged) || u.transactions.some((t) => t.annotation(tableEdit))) return;
    const sel = u.state.selection.main;
    if (!sel.empty || !u.view.hasFocus) return;
    const t = tableRangeAt(u.state, sel.head);
    if (!t) return;
    const line = u.state.doc.lineAt(sel.head);
    const first = u.state.doc.lineAt(t.from).number;
    const offset = line.number - first;
    const row = offset <= 1 ? 0 : offset - 1;
    const before = line.text.slice(0, sel.head - line.from);
    let col = (before.match(/(?<!\\)\|/g) ?? []).length;
    if (/^\s*\|/.test(line.text)) col--;
    col = Math.max(0, col);
    queueMicrotask(() => {
      if (!view.hasFocus) return;
      const cur = tableAt(view.state, t.from);
      if (!cur) return;
      focusCell(view, {
        from: t.from,
        row: Math.min(row, cur.model.rows.length),
        col: Math.min(col, cur.model.header.length - 1),
        caret: "end",
      });
    });
  },
}));

/** Keeps the window of tables drawn as grids around the screen in a note of many tables. */
const tableWindowFollow = ViewPlugin.define((view) => {
  let queued = false;
  let gone = false;
  const check = () => {
    if (gone) return;
    const set = view.state.field(tableField, false);
    if (!set || set.all.size <= TABLE_WINDOW_COUNT) return;
    const { from, to } = view.viewport;
    const len = view.state.doc.length;
    const slack = TABLE_WINDOW_MARGIN / 2;
    if ((from >= set.win.from + slack || set.win.from === 0) && (to <= set.win.to - slack || set.win.to >= len)) return;
    if (queued) return;
    queued = true;
    // Never inside an update.
    queueMicrotask(() => {
      queued = false;
      if (gone) return;
      const { from, to } = view.viewport;
      const len = view.state.doc.length;
      view.dispatch({ effects: setTableWindow.of({ from: Math.max(0, from - TABLE_WINDOW_MARGIN), to: Math.min(len, to + TABLE_WINDOW_MARGIN) }) });
    });
  };
  queueMicrotask(check);
  return {
    update(u) {
      if (u.viewportChanged || u.docChanged) check();
    },
    destroy() {
      gone = true;
    },
  };
});

export const tableEditing: Extension = [
  fenceIndexField,
  tableField,
  coveredBlocks.of((s) => s.field(tableField).shown),
  enterKeys(),
  focusFollow,
  tableWindowFollow,
];

/** The cell address of a table cell element (for the context menu). */
export function cellAddress(view: EditorView, el: Element): TableCellAddress | null {
  const cell = el.closest<HTMLElement>(".cm-live-tbl th, .cm-live-tbl td");
  if (!cell) return null;
  const a = addressOf(view, cell);
  return a ? { from: a.from, row: a.row, col: a.col, rows: a.rows, cols: a.cols } : null;
}

/** Inserts the table snippet's selection into the first header cell. */
export function selectFirstHeaderCell(view: EditorView, from: number): void {
  pendingFocus.set(view, { from, row: 0, col: 0, caret: "all" });
  const dom = tableDom(view, from);
  if (dom) queueMicrotask(() => applyPending(view, dom));
}

