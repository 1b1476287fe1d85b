// The file tree's model: building and sorting the tree from the vault
// listing, labels and badges of rows, the pinned and collapsed sets with
// their stored form, and the short labels under which a vault is named.

import type { SortMode } from "../sync/file-list";
import type { VaultState } from "../sync/state";

export const PINNED_KEY = "pelnik.pinned";
export const COLLAPSED_KEY = "pelnik.collapsed";

export interface TreeNode {
  name: string;
  path: string;
  type: "dir" | "file";
  children: TreeNode[];
}

export interface BuildOptions {
  sort?: SortMode;
  mtimeOf?: (path: string) => number | undefined;
  pinned?: ReadonlySet<string>;
  /** The files come in the collator's path order already (the file list's name order): not sorted again. */
  presorted?: boolean;
}

const collator = new Intl.Collator("zh-Hans-CN");

function childDir(parent: TreeNode, path: string, name: string, dirs: Map<string, TreeNode>): TreeNode {
  let d = dirs.get(path);
  if (!d) {
    d = { name, path, type: "dir", children: [] };
    parent.children.push(d);
    dirs.set(path, d);
  }
  return d;
}

/** The order of siblings in the tree: pinned first, folders before files, then by time (when so sorted) and name. */
function siblingOrder(opts: BuildOptions): (a: TreeNode, b: TreeNode) => number {
  const pinned = opts.pinned ?? new Set<string>();
  const mtime = (p: string) => opts.mtimeOf?.(p) ?? 0;
  return (a, b) => {
    const pa = pinned.has(a.path);
    const pb = pinned.has(b.path);
    if (pa !== pb) return pa ? -1 : 1;
    if (a.type !== b.type) return a.type === "dir" ? -1 : 1;
    if (opts.sort === "mtime" && a.type === "file" && b.type === "file") {
      const d = mtime(b.path) - mtime(a.path);
      if (d !== 0) return d;
    }
    return collator.compare(a.name, b.name);
  };
}

/**
 * The tree `buildTree` gives after the file `from` was renamed to `to` in
 * the same folder, made from the tree before it: only the folders on the
 * way to it are new objects, every other folder and row is shared. Null
 * when the move is not a rename within a folder the tree holds.
 */
export function renamedInTree(nodes: readonly TreeNode[], from: string, to: string, opts: BuildOptions = {}): TreeNode[] | null {
  const cut = from.lastIndexOf("/");
  if (cut !== to.lastIndexOf("/") || from.slice(0, cut + 1) !== to.slice(0, cut + 1)) return null;
  const segs = cut < 0 ? [] : from.slice(0, cut).split("/");
  const order = siblingOrder(opts);
  const replace = (list: readonly TreeNode[], depth: number): TreeNode[] | null => {
    if (depth === segs.length) {
      const at = list.findIndex((n) => n.type === "file" && n.path === from);
      if (at < 0 || list.some((n) => n.path === to)) return null;
      const out = list.slice();
      out.splice(at, 1);
      const node: TreeNode = { name: to.slice(cut + 1), path: to, type: "file", children: [] };
      let lo = 0;
      let hi = out.length;
      while (lo < hi) {
        const mid = (lo + hi) >>> 1;
        if (order(out[mid], node) <= 0) lo = mid + 1;
        else hi = mid;
      }
      out.splice(lo, 0, node);
      return out;
    }
    const path = segs.slice(0, depth + 1).join("/");
    const at = list.findIndex((n) => n.type === "dir" && n.path === path);
    if (at < 0) return null;
    const children = replace(list[at].children, depth + 1);
    if (!children) return null;
    const out = list.slice();
    out[at] = { ...list[at], children };
    return out;
  };
  const out = replace(nodes, 0);
  if (out) renames.set(out, { before: nodes, from, to });
  return out;
}

/** Trees `renamedInTree` made: the tree each was made from and the rename (what drawn rows can be patched with). */
const renames = new WeakMap<readonly TreeNode[], { before: readonly TreeNode[]; from: string; to: string }>();

export function buildTree(files: readonly string[], emptyDirs: readonly string[], opts: BuildOptions = {}): TreeNode[] {
  const root: TreeNode = { name: "", path: "", type: "dir", children: [] };
  // Folders and files looked up by path: a folder of thousands of notes must
  // not be searched once per note.
  const dirs = new Map<string, TreeNode>();
  const seen = new Set<string>();
  for (const dir of emptyDirs) {
    let node = root;
    const segs = dir.split("/").filter((s) => s !== "");
    for (let i = 0; i < segs.length; i++) node = childDir(node, segs.slice(0, i + 1).join("/"), segs[i], dirs);
  }
  const sorted = opts.presorted ? files : [...files].sort((a, b) => collator.compare(a, b));
  for (const file of sorted) {
    const segs = file.split("/");
    let node = root;
    let prefix = "";
    for (let i = 0; i < segs.length - 1; i++) {
      prefix = i === 0 ? segs[0] : prefix + "/" + segs[i];
      node = childDir(node, prefix, segs[i], dirs);
    }
    const name = segs[segs.length - 1];
    if (!seen.has(file)) {
      seen.add(file);
      node.children.push({ name, path: file, type: "file", children: [] });
    }
  }
  const cmp = siblingOrder(opts);
  const sortRec = (n: TreeNode) => {
    // Array.prototype.sort is stable: equal siblings keep their order.
    n.children.sort(cmp);
    for (const c of n.children) if (c.type === "dir") sortRec(c);
  };
  sortRec(root);
  return root.children;
}

export function treeLabel(name: string): string {
  if (/\.(md|markdown)$/i.test(name)) return name.replace(/\.(md|markdown)$/i, "");
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
}

export function extBadge(name: string): string | null {
  const m = /\.([A-Za-z0-9]{1,5})$/.exec(name);
  if (!m || m.index === 0) return null;
  const ext = m[1].toLowerCase();
  if (ext === "md" || ext === "markdown") return null;
  return m[1].toUpperCase();
}

export interface PathMove {
  from: string;
  to: string;
}

/**
 * The pinned set after moves. A pinned path that moved follows its move. A
 * pinned folder follows only when the folder itself moved: every path that
 * lay under it (in `before`, the listing before the moves) moved to the same
 * relative place under one new folder. A single file leaving a pinned folder
 * leaves the pin where it is.
 */
export function remapPins(pinned: ReadonlySet<string>, moves: readonly PathMove[], before: readonly string[]): Set<string> {
  if (moves.length === 0) return new Set(pinned);
  const byFrom = new Map(moves.map((m) => [m.from, m.to]));
  const out = new Set<string>();
  for (const p of pinned) {
    const direct = byFrom.get(p);
    if (direct !== undefined) {
      out.add(direct);
      continue;
    }
    const prefix = p + "/";
    const under = before.filter((q) => q.startsWith(prefix));
    let dest: string | null = null;
    let whole = under.length > 0;
    for (const q of under) {
      const to = byFrom.get(q);
      const rest = q.slice(prefix.length);
      if (to === undefined || !to.endsWith("/" + rest)) {
        whole = false;
        break;
      }
      const d = to.slice(0, to.length - rest.length - 1);
      if (dest === null) dest = d;
      else if (dest !== d) {
        whole = false;
        break;
      }
    }
    out.add(whole && dest !== null ? dest : p);
  }
  return out;
}

/** The set without the path and everything under it; null when nothing was dropped. */
export function dropPinsUnder(pinned: ReadonlySet<string>, path: string): Set<string> | null {
  const out = new Set([...pinned].filter((p) => p !== path && !p.startsWith(path + "/")));
  return out.size === pinned.size ? null : out;
}

export function loadPathSet(key: string, st: Storage | null): Set<string> {
  try {
    const v = JSON.parse(st?.getItem(key) ?? "null");
    return Array.isArray(v) ? new Set(v.filter((x): x is string => typeof x === "string")) : new Set();
  } catch {
    return new Set();
  }
}

export function savePathSet(key: string, set: ReadonlySet<string>, st: Storage | null): void {
  try {
    st?.setItem(key, JSON.stringify([...set]));
  } catch {
    // kept for this session only
  }
}

/** The folder an entry lies in ("" for the vault root). */
export function parentOf(path: string): string {
  const i = path.lastIndexOf("/");
  return i < 0 ? "" : path.slice(0, i);
}

/** Whether a dragged entry may be dropped on the target folder. */
export function acceptsDrop(dragged: { path: string; isDir: boolean } | null, target: string): boolean {
  if (!dragged) return false;
  if (dragged.isDir && (target === dragged.path || target.startsWith(dragged.path + "/"))) return false;
  return parentOf(dragged.path) !== target;
}

// ---- vault labels

export function lastPathSegment(path: string): string {
  const t = path.replace(/[/\\]+$/, "");
  const i = Math.max(t.lastIndexOf("/"), t.lastIndexOf("\\"));
  const seg = t.slice(i + 1);
  return seg === "" ? path.trim() : seg;
}

export function treeUriLabel(uri: string): string {
  const m = /\/tree\/([^/?#]*)/.exec(uri);
  if (!m) return uri;
  let raw = m[1];
  try {
    raw = decodeURIComponent(raw);
  } catch {
    // kept raw
  }
  const colon = raw.indexOf(":");
  const volume = colon >= 0 ? raw.slice(0, colon) : raw;
  const path = colon >= 0 ? raw.slice(colon + 1) : "";
  const prefix = volume === "primary" || volume === "" ? "" : volume + "/";
  if (prefix === "" && path === "") return uri;
  return path === "" ? prefix : prefix + path;
}

type VaultLabelFields = Pick<VaultState, "name" | "localPath"> & { localLabel?: string };

export function vaultLocation(v: VaultLabelFields): string {
  const lp = v.localPath;
  if (!lp || lp.startsWith("opfs://")) return "应用内部存储";
  if (lp.startsWith("content://")) {
    const label = treeUriLabel(lp);
    return v.localLabel && !label.endsWith(v.localLabel) ? v.localLabel : label;
  }
  return lp;
}

export function vaultDisplayName(v: VaultLabelFields): string {
  const lp = v.localPath;
  if (!lp || lp.startsWith("opfs://")) return v.name;
  if (lp.startsWith("content://")) return v.localLabel || lastPathSegment(treeUriLabel(lp)) || v.name;
  return lastPathSegment(lp) || v.name;
}

/** One drawn line of the tree: a node at its depth, and the folder a drag over it aims at. */
export interface TreeRow {
  node: TreeNode;
  depth: number;
  /** Folders: whether the folder is open. */
  open: boolean;
  /** The folder a dragged entry over this row would land in: the folder itself, or a file's folder ("" for the root). */
  dropFolder: string;
  /** The index of the row's parent folder, -1 at the top level. */
  parent: number;
}

/** The lines of the tree in drawing order: the children of open folders follow their folder. */
export function flattenTree(nodes: readonly TreeNode[], collapsed: ReadonlySet<string>): TreeRow[] {
  const out: TreeRow[] = [];
  const walk = (list: readonly TreeNode[], depth: number, parent: number, folder: string) => {
    for (const node of list) {
      if (node.type === "dir") {
        const open = !collapsed.has(node.path);
        const at = out.length;
        out.push({ node, depth, open, dropFolder: node.path, parent });
        if (open) walk(node.children, depth + 1, at, node.path);
      } else {
        out.push({ node, depth, open: false, dropFolder: folder, parent });
      }
    }
  };
  walk(nodes, 0, -1, "");
  return out;
}

/** The drawn rows of a tree and each row's place by `rowKey`. */
export interface FlatTree {
  rows: TreeRow[];
  index: Map<string, number>;
}

/** A row's key in `FlatTree.index`: its path, with a slash for a folder. */
export function rowKey(node: TreeNode): string {
  return node.path + (node.type === "dir" ? "/" : "");
}

/**
 * The rows of `nodes`. When `nodes` is the tree `renamedInTree` made from
 * the last one drawn (with the same folders closed), the last rows are
 * patched at the renamed file instead of walking the vault's tree again: a
 * rename by title after a save must not cost a pass over ten thousand rows.
 */
export function flatRows(nodes: readonly TreeNode[], collapsed: ReadonlySet<string>, last: { nodes: readonly TreeNode[]; collapsed: ReadonlySet<string>; flat: FlatTree } | null): FlatTree {
  const r = renames.get(nodes);
  if (last && r && r.before === last.nodes && collapsed === last.collapsed) {
    const patched = renamedRows(last.flat, nodes, r.from, r.to);
    if (patched) return patched;
  }
  const rows = flattenTree(nodes, collapsed);
  return { rows, index: new Map(rows.map((x, i) => [rowKey(x.node), i])) };
}

/** The rows after a rename within one open folder, or null where a walk is simpler (a closed folder, a move past a subfolder). */
function renamedRows(flat: FlatTree, nodes: readonly TreeNode[], from: string, to: string): FlatTree | null {
  const i = flat.index.get(from);
  if (i === undefined || flat.index.has(to)) return null;
  const old = flat.rows[i];
  const cut = to.lastIndexOf("/");
  const segs = cut < 0 ? [] : to.slice(0, cut).split("/");
  // The folders on the way: new objects in the new tree.
  const dirs: TreeNode[] = [];
  let list: readonly TreeNode[] = nodes;
  for (let d = 0; d < segs.length; d++) {
    const path = segs.slice(0, d + 1).join("/");
    const dir = list.find((n) => n.type === "dir" && n.path === path);
    if (!dir) return null;
    dirs.push(dir);
    list = dir.children;
  }
  const k = list.findIndex((n) => n.path === to);
  if (k < 0) return null;
  const parentRow = old.parent;
  // Places after the old row is taken out.
  const placeOf = (p: string) => {
    const x = flat.index.get(p);
    return x === undefined ? -1 : x > i ? x - 1 : x;
  };
  const rows = flat.rows.slice();
  rows.splice(i, 1);
  let j: number;
  if (k === 0) j = parentRow + 1;
  else {
    const prev = list[k - 1];
    const p = placeOf(rowKey(prev));
    if (p < 0) return null;
    j = p + 1;
    // After a folder: after its drawn subtree.
    if (prev.type === "dir") while (j < rows.length && rows[j].depth > rows[p].depth) j++;
  }
  // The rows passed over shift by one: plain files of the same folder only
  // (a subtree passed over would need its parents renumbered).
  const [lo, hi] = j <= i ? [j, i] : [i, j];
  for (let x = lo; x < hi; x++) if (rows[x].node.type !== "file" || rows[x].parent !== parentRow) return null;
  rows.splice(j, 0, { ...old, node: list[k] });
  // The folders on the way are new objects.
  for (let a = parentRow, d = dirs.length - 1; a >= 0 && d >= 0; a = rows[a].parent, d--) rows[a] = { ...rows[a], node: dirs[d] };
  const index = new Map(flat.index);
  index.delete(from);
  for (let x = lo; x <= hi; x++) index.set(rowKey(rows[x].node), x);
  return { rows, index };
}
