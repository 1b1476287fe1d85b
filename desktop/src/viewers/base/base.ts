// Table views over notes: reading a ".base" file, the per-file record that
// filters and columns see, the small condition language (parsed here, never
// evaluated as code) and the evaluation of one view into rows.

import { load as loadYaml } from "js-yaml";
import { wikiTargets } from "../../editor/links";
import { extractTags } from "./tags";

export interface SortKey {
  property: string;
  direction: "ASC" | "DESC";
}

export interface BaseViewSpec {
  type: string;
  name: string;
  /** At most this many rows; null for no limit. */
  limit: number | null;
  filters: unknown;
  order: string[];
  sort: SortKey[];
  groupBy: SortKey | null;
}

export interface BaseSpec {
  filters: unknown;
  properties: Record<string, { displayName?: string }>;
  views: BaseViewSpec[];
  unsupportedKeys: string[];
}

export interface ListedFile {
  path: string;
  /** The note's text; empty for files that are not notes. */
  content: string;
  mtime?: number;
  size?: number;
}

export interface NoteRecord {
  props: Record<string, unknown>;
  file: {
    name: string;
    path: string;
    ext: string;
    folder: string;
    tags: string[];
    links: string[];
    mtime?: number;
    size?: number;
  };
}

export interface BaseColumn {
  id: string;
  label: string;
}

export interface BaseRow {
  path: string;
  cells: Record<string, string>;
  group: string | null;
}

export interface ViewResult {
  columns: BaseColumn[];
  rows: BaseRow[];
  skipped: string[];
}

/** Longest text form a value is given; YAML aliases can otherwise expand without bound. */
export const TEXT_CAP = 20_000;
/** Deepest nesting of conditions, calls and values that is still read. */
export const MAX_DEPTH = 24;

const hasOwn = (o: object, k: string) => Object.prototype.hasOwnProperty.call(o, k);

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v) && !(v instanceof Date);
}

// ---------------------------------------------------------------- values

/** Dates from YAML read as ISO days, or the full ISO time when they carry one. */
function dateText(d: Date): string {
  if (Number.isNaN(d.getTime())) return "";
  const iso = d.toISOString();
  return iso.endsWith("T00:00:00.000Z") ? iso.slice(0, 10) : iso;
}

class Full extends Error {}

/** Collects text up to `TEXT_CAP` characters, then stops the walk. */
class Out {
  parts: string[] = [];
  n = 0;
  push(s: string) {
    if (this.n + s.length > TEXT_CAP) {
      this.parts.push(s.slice(0, TEXT_CAP - this.n));
      this.n = TEXT_CAP;
      throw new Full();
    }
    this.parts.push(s);
    this.n += s.length;
  }
}

function writeJson(v: unknown, out: Out, depth: number): void {
  if (depth > MAX_DEPTH) return out.push("null");
  if (v === null || v === undefined || typeof v === "function" || typeof v === "symbol") return out.push("null");
  if (v instanceof Date) return out.push(JSON.stringify(dateText(v)));
  if (typeof v === "number") return out.push(Number.isFinite(v) ? String(v) : "null");
  if (typeof v === "string" || typeof v === "boolean") return out.push(JSON.stringify(v));
  if (typeof v === "bigint") return out.push(String(v));
  if (Array.isArray(v)) {
    out.push("[");
    v.forEach((x, i) => {
      if (i) out.push(",");
      writeJson(x, out, depth + 1);
    });
    return out.push("]");
  }
  out.push("{");
  let first = true;
  for (const k of Object.keys(v as object)) {
    const x = (v as Record<string, unknown>)[k];
    if (x === undefined || typeof x === "function") continue;
    if (!first) out.push(",");
    first = false;
    out.push(JSON.stringify(k) + ":");
    writeJson(x, out, depth + 1);
  }
  out.push("}");
}

function writeText(v: unknown, out: Out, depth: number): void {
  if (v === null || v === undefined) return;
  if (Array.isArray(v)) {
    if (depth > MAX_DEPTH) return;
    v.forEach((x, i) => {
      if (i) out.push(", ");
      writeText(x, out, depth + 1);
    });
    return;
  }
  if (v instanceof Date) return out.push(dateText(v));
  if (typeof v === "object") return writeJson(v, out, depth);
  out.push(String(v));
}

/** A value's text form, at most `TEXT_CAP` characters long. */
export function textOf(v: unknown): string {
  if (typeof v === "string") return v.length > TEXT_CAP ? v.slice(0, TEXT_CAP) : v;
  if (typeof v === "number" || typeof v === "boolean") return String(v);
  const out = new Out();
  try {
    writeText(v, out, 0);
  } catch (e) {
    if (!(e instanceof Full)) throw e;
  }
  return out.parts.join("");
}

export function truthy(v: unknown): boolean {
  if (Array.isArray(v) || typeof v === "string") return v.length > 0;
  return Boolean(v);
}

function valuesEqual(l: unknown, r: unknown, depth = 0): boolean {
  if (Array.isArray(l)) return depth < MAX_DEPTH && l.some((x) => valuesEqual(x, r, depth + 1));
  if (l === null || l === undefined) return r === null || r === undefined || r === "";
  if (typeof l === "number" || typeof r === "number") return Number(textOf(l)) === Number(textOf(r));
  return textOf(l) === textOf(r);
}

function asNumber(v: unknown): number {
  return typeof v === "number" ? v : Number(textOf(v));
}

function compareOrder(l: unknown, r: unknown): number {
  const a = asNumber(l);
  const b = asNumber(r);
  if (!Number.isNaN(a) && !Number.isNaN(b)) return a < b ? -1 : a > b ? 1 : 0;
  const x = textOf(l);
  const y = textOf(r);
  return x < y ? -1 : x > y ? 1 : 0;
}

// ---------------------------------------------------------------- records

/** The front matter as YAML when the text starts with one; an empty record otherwise. */
export function frontMatter(text: string): Record<string, unknown> {
  const m = /^---\r?\n/.exec(text);
  if (!m) return {};
  const rest = text.slice(m[0].length);
  const end = /^---(?:\r?\n|$)/m.exec(rest);
  if (!end) return {};
  try {
    const v = loadYaml(rest.slice(0, end.index));
    return isRecord(v) ? v : {};
  } catch {
    return {};
  }
}

export function noteRecord(file: ListedFile): NoteRecord {
  const path = file.path;
  const slash = path.lastIndexOf("/");
  const seg = path.slice(slash + 1);
  const dot = seg.lastIndexOf(".");
  const hasExt = dot > 0;
  const isNote = /\.(md|markdown)$/i.test(path);
  const content = file.content ?? "";
  return {
    props: content ? frontMatter(content) : {},
    file: {
      name: hasExt ? seg.slice(0, dot) : seg,
      path,
      ext: hasExt ? seg.slice(dot + 1) : "",
      folder: slash < 0 ? "" : path.slice(0, slash),
      tags: isNote && content ? extractTags(content).map((t) => t.replace(/^#/, "")) : [],
      links: isNote && content ? wikiTargets(content) : [],
      mtime: file.mtime,
      size: file.size,
    },
  };
}

const FILE_FIELDS = new Set(["name", "path", "ext", "folder", "tags", "links", "mtime", "size"]);

/** The value a property id names in a record. */
export function propertyValue(rec: NoteRecord, id: string): unknown {
  if (id.startsWith("file.")) {
    const field = id.split(".")[1] ?? "";
    return FILE_FIELDS.has(field) ? (rec.file as Record<string, unknown>)[field] : undefined;
  }
  const key = id.startsWith("note.") ? id.slice(5) : id;
  return hasOwn(rec.props, key) ? rec.props[key] : undefined;
}

// ---------------------------------------------------------------- conditions

type Value = (rec: NoteRecord) => unknown;
type Pred = (rec: NoteRecord) => boolean;

const METHODS: Record<string, (rec: NoteRecord, recv: unknown, args: unknown[]) => boolean> = {
  hasTag: (rec, _r, args) =>
    args.some((a) => {
      const want = textOf(a).replace(/^#/, "").toLowerCase();
      return rec.file.tags.some((t) => t.toLowerCase() === want);
    }),
  hasLink: (rec, _r, args) =>
    args.some((a) => {
      const want = textOf(a).toLowerCase();
      const bare = want.replace(/\.md$/, "");
      return rec.file.links.some((l) => {
        const x = l.toLowerCase();
        return x === want || x.replace(/\.md$/, "") === bare;
      });
    }),
  inFolder: (rec, _r, args) =>
    args.some((a) => {
      const f = textOf(a).replace(/\/$/, "");
      return rec.file.folder === f || rec.file.folder.startsWith(f + "/");
    }),
  hasProperty: (rec, _r, args) => args.some((a) => hasOwn(rec.props, textOf(a))),
  contains: containsAny,
  containsAny,
  startsWith: (_rec, recv, args) => {
    const s = textOf(recv).toLowerCase();
    return args.some((a) => s.startsWith(textOf(a).toLowerCase()));
  },
  endsWith: (_rec, recv, args) => {
    const s = textOf(recv).toLowerCase();
    return args.some((a) => s.endsWith(textOf(a).toLowerCase()));
  },
  isEmpty: (_rec, recv) => !truthy(recv),
  isNotEmpty: (_rec, recv) => truthy(recv),
};

function containsAny(_rec: NoteRecord, recv: unknown, args: unknown[]): boolean {
  return args.some((a) => {
    const want = textOf(a).toLowerCase();
    if (Array.isArray(recv) && recv.some((x) => textOf(x).toLowerCase() === want)) return true;
    return textOf(recv).toLowerCase().includes(want);
  });
}

/** Splits at `sep` characters outside quotes and parentheses; null when they do not balance. */
function splitTop(text: string, sep: string): string[] | null {
  const parts: string[] = [];
  let depth = 0;
  let quote = "";
  let start = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quote) {
      if (c === quote) quote = "";
    } else if (c === '"' || c === "'") quote = c;
    else if (c === "(") depth++;
    else if (c === ")") {
      if (--depth < 0) return null;
    } else if (c === sep && depth === 0) {
      parts.push(text.slice(start, i));
      start = i + 1;
    }
  }
  if (quote || depth !== 0) return null;
  parts.push(text.slice(start));
  return parts;
}

const OPS2 = ["==", "!=", ">=", "<="];

/** The first comparison operator outside parentheses and quotes. */
function findOperator(text: string): { at: number; op: string } | null {
  let depth = 0;
  let quote = "";
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quote) {
      if (c === quote) quote = "";
      continue;
    }
    if (c === '"' || c === "'") quote = c;
    else if (c === "(") depth++;
    else if (c === ")") depth--;
    else if (depth === 0) {
      const two = text.slice(i, i + 2);
      if (OPS2.includes(two)) return { at: i, op: two };
      if ((c === ">" || c === "<") && text[i + 1] !== "=") return { at: i, op: c };
    }
  }
  return null;
}

const IDENT = /^[\p{L}_][\p{L}\p{N}_]*(?:\.[\p{L}_][\p{L}\p{N}_]*)*$/u;
const CALL = /^([\p{L}_][\p{L}\p{N}_.]*)\.([A-Za-z][A-Za-z0-9_]*)\(([\s\S]*)\)$/u;
const NUMBER = /^-?\d+(?:\.\d+)?$/;

function reservedHead(id: string): boolean {
  const head = id.split(".")[0];
  return head === "formula" || head === "summary";
}

/** One value of the condition language, or null when it is not recognised. */
export function parseValue(raw: string, depth = 0): Value | null {
  if (depth > MAX_DEPTH) return null;
  const t = raw.trim();
  if (t.length >= 2 && (t[0] === '"' || t[0] === "'") && t[t.length - 1] === t[0]) {
    const inner = t.slice(1, -1);
    if (!inner.includes(t[0])) return () => inner;
  }
  if (NUMBER.test(t)) {
    const n = Number(t);
    return () => n;
  }
  if (t === "true") return () => true;
  if (t === "false") return () => false;
  if (t === "null") return () => null;
  const call = CALL.exec(t);
  if (call) {
    const [, recvId, method, argText] = call;
    const fn = hasOwn(METHODS, method) ? METHODS[method] : undefined;
    if (!fn || reservedHead(recvId)) return null;
    const pieces = argText.trim() === "" ? [] : splitTop(argText, ",");
    if (!pieces) return null;
    const args: Value[] = [];
    for (const p of pieces) {
      const v = parseValue(p, depth + 1);
      if (!v) return null;
      args.push(v);
    }
    return (rec) =>
      fn(
        rec,
        propertyValue(rec, recvId),
        args.map((a) => a(rec)),
      );
  }
  if (IDENT.test(t) && !reservedHead(t)) return (rec) => propertyValue(rec, t);
  return null;
}

/** One condition text, or null when it is not recognised. */
export function parseCondition(raw: string, depth = 0): Pred | null {
  if (depth > MAX_DEPTH) return null;
  const t = raw.trim();
  if (!t) return null;
  if (t.startsWith("!")) {
    const inner = parseCondition(t.slice(1), depth + 1);
    return inner && ((rec) => !inner(rec));
  }
  const op = findOperator(t);
  if (!op && t.startsWith("(") && t.endsWith(")")) return parseCondition(t.slice(1, -1), depth + 1);
  if (op) {
    const l = parseValue(t.slice(0, op.at), depth + 1);
    const r = parseValue(t.slice(op.at + op.op.length), depth + 1);
    if (!l || !r) return null;
    switch (op.op) {
      case "==":
        return (rec) => valuesEqual(l(rec), r(rec));
      case "!=":
        return (rec) => !valuesEqual(l(rec), r(rec));
      case ">":
        return (rec) => compareOrder(l(rec), r(rec)) > 0;
      case ">=":
        return (rec) => compareOrder(l(rec), r(rec)) >= 0;
      case "<":
        return (rec) => compareOrder(l(rec), r(rec)) < 0;
      default:
        return (rec) => compareOrder(l(rec), r(rec)) <= 0;
    }
  }
  const v = parseValue(t, depth + 1);
  return v && ((rec) => truthy(v(rec)));
}

/** A condition tree; null when it does not filter. Unrecognised texts go to `skipped`. */
export function compileFilters(node: unknown, skipped: string[], depth = 0): Pred | null {
  if (depth > MAX_DEPTH) {
    skipped.push("（嵌套过深的筛选条件）");
    return null;
  }
  if (typeof node === "string") {
    const p = parseCondition(node);
    if (!p) skipped.push(node);
    return p;
  }
  const all = (items: unknown): Pred[] =>
    (Array.isArray(items) ? items : [items]).map((x) => compileFilters(x, skipped, depth + 1)).filter((p): p is Pred => p !== null);
  if (Array.isArray(node)) {
    const preds = all(node);
    return preds.length ? (rec) => preds.every((p) => p(rec)) : null;
  }
  if (isRecord(node)) {
    const parts: Pred[] = [];
    if (hasOwn(node, "and")) {
      const ps = all(node.and);
      if (ps.length) parts.push((rec) => ps.every((p) => p(rec)));
    }
    if (hasOwn(node, "or")) {
      const ps = all(node.or);
      if (ps.length) parts.push((rec) => ps.some((p) => p(rec)));
    }
    if (hasOwn(node, "not")) {
      const ps = all(node.not);
      if (ps.length) parts.push((rec) => !ps.some((p) => p(rec)));
    }
    return parts.length ? (rec) => parts.every((p) => p(rec)) : null;
  }
  return null;
}

// ---------------------------------------------------------------- the file

function scalarText(v: unknown): string | null {
  return typeof v === "string" ? v : typeof v === "number" || typeof v === "boolean" ? String(v) : null;
}

function sortKey(v: unknown): SortKey | null {
  if (typeof v === "string") return { property: v, direction: "ASC" };
  if (isRecord(v)) {
    const property = scalarText(v.property);
    if (property === null) return null;
    const dir = scalarText(v.direction);
    return { property, direction: dir !== null && dir.toUpperCase() === "DESC" ? "DESC" : "ASC" };
  }
  return null;
}

function viewSpec(v: Record<string, unknown>): BaseViewSpec {
  const type = scalarText(v.type) ?? "table";
  const name = scalarText(v.name) ?? "";
  const limit = typeof v.limit === "number" && v.limit >= 0 ? Math.floor(v.limit) : null;
  const order = Array.isArray(v.order) ? v.order.map(scalarText).filter((x): x is string => x !== null) : [];
  const sortList = Array.isArray(v.sort) ? v.sort : v.sort === undefined ? [] : [v.sort];
  const sort = sortList.map(sortKey).filter((x): x is SortKey => x !== null);
  const g = v.groupBy !== undefined ? v.groupBy : v.group_by;
  return { type, name, limit, filters: v.filters, order, sort, groupBy: g === undefined ? null : sortKey(g) };
}

export const DEFAULT_VIEW: BaseViewSpec = {
  type: "table",
  name: "全部",
  limit: null,
  filters: undefined,
  order: ["file.name"],
  sort: [],
  groupBy: null,
};

export function parseBase(text: string): BaseSpec {
  let doc: unknown;
  try {
    doc = loadYaml(text);
  } catch (e) {
    throw new Error("这个 .base 文件不是合法的 YAML：" + (e instanceof Error ? e.message : String(e)));
  }
  const top = isRecord(doc) ? doc : {};
  const properties: BaseSpec["properties"] = {};
  if (isRecord(top.properties))
    for (const [id, rec] of Object.entries(top.properties))
      if (isRecord(rec)) {
        const dn = scalarText(rec.displayName);
        properties[id] = dn === null ? {} : { displayName: dn };
      }
  const views = Array.isArray(top.views) ? top.views.filter(isRecord).map(viewSpec) : [];
  return {
    filters: top.filters,
    properties,
    views: views.length ? views : [{ ...DEFAULT_VIEW }],
    unsupportedKeys: Object.keys(top).filter((k) => k !== "filters" && k !== "properties" && k !== "views"),
  };
}

// ---------------------------------------------------------------- evaluation

const FILE_LABELS: Record<string, string> = {
  "file.name": "名称",
  "file.path": "路径",
  "file.folder": "文件夹",
  "file.ext": "扩展名",
  "file.tags": "标签",
  "file.mtime": "修改时间",
  "file.size": "大小",
};

export function columnLabel(spec: BaseSpec, id: string): string {
  const given = hasOwn(spec.properties, id) ? spec.properties[id].displayName : undefined;
  if (given !== undefined) return given;
  if (hasOwn(FILE_LABELS, id)) return FILE_LABELS[id];
  return id.startsWith("note.") ? id.slice(5) : id;
}

export function sizeLabel(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1048576) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1048576).toFixed(1)} MB`;
}

export function formatCell(id: string, v: unknown): string {
  if (v === null || v === undefined) return "";
  if (id === "file.mtime" && typeof v === "number") return new Date(v).toLocaleString("zh-CN");
  if (id === "file.size" && typeof v === "number") return sizeLabel(v);
  return textOf(v);
}

const collator = new Intl.Collator("zh-Hans-CN");

function compareRaw(a: unknown, b: unknown): number {
  if (typeof a === "number" && typeof b === "number") return a < b ? -1 : a > b ? 1 : 0;
  return collator.compare(textOf(a), textOf(b));
}

/** Records built from files, kept while the file's text and listing stay the same. */
export class RecordCache {
  private map = new Map<string, { f: ListedFile; rec: NoteRecord }>();
  get(f: ListedFile): NoteRecord {
    const hit = this.map.get(f.path);
    if (hit && hit.f.content === f.content && hit.f.mtime === f.mtime && hit.f.size === f.size) return hit.rec;
    const rec = noteRecord(f);
    this.map.set(f.path, { f, rec });
    return rec;
  }
  /** Drops records of files no longer listed. */
  keep(files: readonly ListedFile[]) {
    if (this.map.size <= files.length) return;
    const live = new Set(files.map((f) => f.path));
    for (const k of this.map.keys()) if (!live.has(k)) this.map.delete(k);
  }
}

export function evaluateView(spec: BaseSpec, view: BaseViewSpec, files: readonly ListedFile[], cache?: RecordCache): ViewResult {
  const skipped: string[] = [];
  const top = compileFilters(spec.filters, skipped);
  const own = compileFilters(view.filters, skipped);
  const ids = view.order.length ? view.order : ["file.name"];
  const columns = ids.map((id) => ({ id, label: columnLabel(spec, id) }));
  const sortKeys = view.sort.length ? view.sort : [{ property: ids[0], direction: "ASC" as const }];
  const entries: { row: BaseRow; keys: unknown[] }[] = [];
  for (const f of files) {
    const rec = cache ? cache.get(f) : noteRecord(f);
    if (top && !top(rec)) continue;
    if (own && !own(rec)) continue;
    const cells: Record<string, string> = {};
    for (const id of ids) cells[id] = formatCell(id, propertyValue(rec, id));
    let group: string | null = null;
    if (view.groupBy) {
      const g = formatCell(view.groupBy.property, propertyValue(rec, view.groupBy.property));
      group = g === "" ? "（空）" : g;
    }
    entries.push({ row: { path: f.path, cells, group }, keys: sortKeys.map((k) => propertyValue(rec, k.property)) });
  }
  // Array.prototype.sort is stable, so equal rows keep the listing's order.
  entries.sort((a, b) => {
    for (let i = 0; i < sortKeys.length; i++) {
      const c = compareRaw(a.keys[i], b.keys[i]);
      if (c !== 0) return sortKeys[i].direction === "DESC" ? -c : c;
    }
    return 0;
  });
  let rows = entries.map((e) => e.row);
  if (view.groupBy) rows.sort((a, b) => collator.compare(a.group ?? "", b.group ?? ""));
  if (view.limit !== null) rows = rows.slice(0, view.limit);
  return { columns, rows, skipped };
}
