// The link graph: which notes link where, the node set around a focus, and
// one step of the force layout (all-pairs repulsion, springs on the links, a
// pull to the origin). Pure functions over plain data.

import { noteTitle, wikiTargets } from "../editor/links";
import type { Doc } from "../search/text";

export interface GraphNode {
  path: string;
  title: string;
  degree: number;
  virtual: boolean;
  x: number;
  y: number;
  vx: number;
  vy: number;
}

export interface GraphEdge {
  from: string;
  to: string;
}

export interface Graph {
  nodes: GraphNode[];
  edges: GraphEdge[];
  adjacency: Map<string, Set<string>>;
}

export interface GraphOptions {
  focusPath?: string | null;
  depth?: number;
  includeVirtual?: boolean;
}

export interface LayoutSettings {
  repulsion: number;
  linkDistance: number;
  linkStrength: number;
  gravity: number;
  damping: number;
  alpha: number;
}

export const DEFAULT_LAYOUT: LayoutSettings = { repulsion: 3000, linkDistance: 70, linkStrength: 0.04, gravity: 0.012, damping: 0.82, alpha: 1 };

/** Above this many nodes repulsion is approximated (Barnes–Hut) instead of summed over all pairs. */
export const EXACT_LIMIT = 2000;
export const BH_THETA = 0.5;

export function nodeRadius(degree: number): number {
  return 4 + Math.min(9, 2.4 * Math.sqrt(degree));
}

export function titleMapOf(docs: readonly Doc[]): Map<string, string> {
  const m = new Map<string, string>();
  for (const d of docs) m.set(noteTitle(d.path), d.path);
  return m;
}

const MD_LINK = /\[[^\]]*\]\(\s*<?([^)\s>]+)>?(?:\s+(?:"[^"]*"|'[^']*'))?\s*\)/g;

/** A link target against the note's folder; "/" starts at the vault root, ".." climbs. */
function resolveAgainst(notePath: string, target: string): string {
  const base = !target.startsWith("/") && notePath.includes("/") ? notePath.slice(0, notePath.lastIndexOf("/")) : "";
  const kept: string[] = [];
  for (const seg of [...base.split("/"), ...target.split("/")]) {
    if (seg === "" || seg === ".") continue;
    if (seg === "..") kept.pop();
    else kept.push(seg);
  }
  return kept.join("/");
}

/** The paths a note links to: its wiki-link targets, then its Markdown links to notes. */
export function linkTargets(doc: Doc, titles: Map<string, string>): string[] {
  const out: string[] = [];
  for (const t of wikiTargets(doc.content)) out.push(titles.get(t) ?? t + ".md");
  MD_LINK.lastIndex = 0;
  for (let m = MD_LINK.exec(doc.content); m; m = MD_LINK.exec(doc.content)) {
    if (m.index > 0 && doc.content[m.index - 1] === "!") continue;
    const target = m[1];
    if (target.startsWith("#") || /^[A-Za-z][A-Za-z0-9+.-]*:/.test(target)) continue;
    const hash = target.indexOf("#");
    let raw = hash < 0 ? target : target.slice(0, hash);
    try {
      raw = decodeURIComponent(raw);
    } catch {
      continue;
    }
    const p = resolveAgainst(doc.path, raw);
    if (p && /\.md$/i.test(p)) out.push(p);
  }
  return out;
}

export function buildGraph(docs: readonly Doc[], opts: GraphOptions = {}): Graph {
  const includeVirtual = opts.includeVirtual ?? true;
  const depth = Math.max(1, Math.floor(opts.depth ?? 1));
  const titles = titleMapOf(docs);
  const known = new Set(docs.map((d) => d.path));
  const all: GraphEdge[] = [];
  const pairs = new Set<string>();
  const adjacency = new Map<string, Set<string>>();
  const join = (a: string, b: string) => {
    let s = adjacency.get(a);
    if (!s) adjacency.set(a, (s = new Set()));
    s.add(b);
  };
  for (const d of docs)
    for (const to of linkTargets(d, titles)) {
      if (to === d.path) continue;
      if (!includeVirtual && !known.has(to)) continue;
      const key = d.path + "\u0000" + to;
      if (pairs.has(key)) continue;
      pairs.add(key);
      all.push({ from: d.path, to });
      join(d.path, to);
      join(to, d.path);
    }
  const set = new Set<string>();
  if (opts.focusPath) {
    set.add(opts.focusPath);
    let frontier = [opts.focusPath];
    for (let pass = 0; pass < depth && frontier.length > 0; pass++) {
      const next: string[] = [];
      for (const p of frontier)
        for (const q of adjacency.get(p) ?? [])
          if (!set.has(q)) {
            set.add(q);
            next.push(q);
          }
      frontier = next;
    }
  } else {
    for (const d of docs) set.add(d.path);
    for (const e of all) {
      set.add(e.from);
      set.add(e.to);
    }
    if (!includeVirtual) for (const p of [...set]) if (!known.has(p)) set.delete(p);
  }
  const edges = all.filter((e) => set.has(e.from) && set.has(e.to));
  const degree = new Map<string, number>();
  for (const e of edges) {
    degree.set(e.from, (degree.get(e.from) ?? 0) + 1);
    degree.set(e.to, (degree.get(e.to) ?? 0) + 1);
  }
  const nodes: GraphNode[] = [...set].map((path, i) => {
    const angle = i * 2.39996;
    const r = 24 * Math.sqrt(i + 1);
    return { path, title: noteTitle(path), degree: degree.get(path) ?? 0, virtual: !known.has(path), x: Math.cos(angle) * r, y: Math.sin(angle) * r, vx: 0, vy: 0 };
  });
  return { nodes, edges, adjacency };
}

const indexCache = new WeakMap<GraphNode[], Map<string, number>>();

function indexOf(nodes: GraphNode[]): Map<string, number> {
  let m = indexCache.get(nodes);
  if (!m || m.size !== nodes.length) {
    m = new Map(nodes.map((n, i) => [n.path, i]));
    indexCache.set(nodes, m);
  }
  return m;
}

function repelExact(nodes: GraphNode[], rep: number) {
  const n = nodes.length;
  for (let a = 0; a < n; a++) {
    const na = nodes[a];
    for (let b = a + 1; b < n; b++) {
      const nb = nodes[b];
      let dx = na.x - nb.x;
      let dy = na.y - nb.y;
      let d2 = dx * dx + dy * dy;
      if (d2 < 0.01) {
        dx = (a - b) * 0.01 + 0.01;
        dy = 0.01;
        d2 = dx * dx + dy * dy;
      }
      const d = Math.sqrt(d2);
      const f = rep / d2;
      const fx = (dx / d) * f;
      const fy = (dy / d) * f;
      na.vx += fx;
      na.vy += fy;
      nb.vx -= fx;
      nb.vy -= fy;
    }
  }
}

/** Barnes–Hut: far groups of nodes act as one body at their centre. */
function repelApprox(nodes: GraphNode[], rep: number) {
  const n = nodes.length;
  let minX = Infinity;
  let minY = Infinity;
  let maxX = -Infinity;
  let maxY = -Infinity;
  for (const p of nodes) {
    if (p.x < minX) minX = p.x;
    if (p.y < minY) minY = p.y;
    if (p.x > maxX) maxX = p.x;
    if (p.y > maxY) maxY = p.y;
  }
  const size0 = Math.max(maxX - minX, maxY - minY, 1);
  const cap = n * 4 + 16;
  const child = new Int32Array(cap * 4).fill(-1);
  const cx = new Float64Array(cap);
  const cy = new Float64Array(cap);
  const cs = new Float64Array(cap);
  const mass = new Float64Array(cap);
  const ox = new Float64Array(cap);
  const oy = new Float64Array(cap);
  const body = new Int32Array(cap).fill(-1);
  const nextBody = new Int32Array(n).fill(-1);
  let cells = 1;
  ox[0] = minX;
  oy[0] = minY;
  cs[0] = size0;
  const MAX_DEPTH = 24;
  const place = (c: number, i: number, depth: number): void => {
    for (;;) {
      const p = nodes[i];
      cx[c] += p.x;
      cy[c] += p.y;
      mass[c]++;
      const isLeaf = child[c * 4] === -2;
      if (mass[c] === 1) {
        body[c] = i;
        child[c * 4] = -2;
        return;
      }
      if (isLeaf && (depth >= MAX_DEPTH || cells + 4 > cap)) {
        // Coincident bodies (or no room left): keep them together in the leaf.
        nextBody[i] = body[c];
        body[c] = i;
        return;
      }
      if (isLeaf) {
        // Push the old body down one level.
        const old = body[c];
        body[c] = -1;
        child[c * 4] = -1;
        const h = cs[c] / 2;
        for (let q = 0; q < 4; q++) {
          const k = cells++;
          child[c * 4 + q] = k;
          ox[k] = ox[c] + (q & 1 ? h : 0);
          oy[k] = oy[c] + (q & 2 ? h : 0);
          cs[k] = h;
        }
        let o = old;
        while (o >= 0) {
          const nx = nextBody[o];
          nextBody[o] = -1;
          const po = nodes[o];
          const q = (po.x >= ox[c] + h ? 1 : 0) | (po.y >= oy[c] + h ? 2 : 0);
          place(child[c * 4 + q], o, depth + 1);
          o = nx;
        }
      }
      const h = cs[c] / 2;
      const q = (p.x >= ox[c] + h ? 1 : 0) | (p.y >= oy[c] + h ? 2 : 0);
      // The child's sums are added by the next round of the loop.
      c = child[c * 4 + q];
      depth++;
    }
  };
  for (let i = 0; i < n; i++) place(0, i, 0);
  for (let c = 0; c < cells; c++)
    if (mass[c] > 0) {
      cx[c] /= mass[c];
      cy[c] /= mass[c];
    }
  const stack = new Int32Array(cells + 64 * 4);
  const th2 = BH_THETA * BH_THETA;
  for (let i = 0; i < n; i++) {
    const p = nodes[i];
    let fxs = 0;
    let fys = 0;
    let sp = 0;
    stack[sp++] = 0;
    while (sp > 0) {
      const c = stack[--sp];
      if (mass[c] === 0) continue;
      if (child[c * 4] === -2) {
        for (let j = body[c]; j >= 0; j = nextBody[j]) {
          if (j === i) continue;
          const o = nodes[j];
          let dx = p.x - o.x;
          let dy = p.y - o.y;
          let d2 = dx * dx + dy * dy;
          if (d2 < 0.01) {
            dx = (i - j) * 0.01 + 0.01;
            dy = 0.01;
            d2 = dx * dx + dy * dy;
          }
          const d = Math.sqrt(d2);
          fxs += (dx / d) * (rep / d2);
          fys += (dy / d) * (rep / d2);
        }
        continue;
      }
      const dx = p.x - cx[c];
      const dy = p.y - cy[c];
      const d2 = dx * dx + dy * dy;
      if (cs[c] * cs[c] < th2 * d2) {
        const d = Math.sqrt(d2);
        const f = (rep * mass[c]) / d2;
        fxs += (dx / d) * f;
        fys += (dy / d) * f;
      } else for (let q = 0; q < 4; q++) if (child[c * 4 + q] >= 0) stack[sp++] = child[c * 4 + q];
    }
    p.vx += fxs;
    p.vy += fys;
  }
}

/** Moves the nodes one step in place; gives the step's energy (sum of |vx| + |vy| of the moved nodes). */
export function layoutStep(nodes: GraphNode[], edges: readonly GraphEdge[], s: LayoutSettings, held: ReadonlySet<string>): number {
  if (nodes.length === 0) return 0;
  const rep = s.repulsion * s.alpha;
  if (nodes.length > EXACT_LIMIT) repelApprox(nodes, rep);
  else repelExact(nodes, rep);
  const at = indexOf(nodes);
  for (const e of edges) {
    const fi = at.get(e.from);
    const ti = at.get(e.to);
    if (fi === undefined || ti === undefined) continue;
    const a = nodes[fi];
    const b = nodes[ti];
    const dx = b.x - a.x;
    const dy = b.y - a.y;
    const d = Math.sqrt(dx * dx + dy * dy) || 0.01;
    const p = (d - s.linkDistance) * s.linkStrength * s.alpha;
    a.vx += (dx / d) * p;
    a.vy += (dy / d) * p;
    b.vx -= (dx / d) * p;
    b.vy -= (dy / d) * p;
  }
  let energy = 0;
  const g = s.gravity * s.alpha;
  for (const p of nodes) {
    if (held.has(p.path)) {
      p.vx = 0;
      p.vy = 0;
      continue;
    }
    p.vx = Math.max(-60, Math.min(60, (p.vx - p.x * g) * s.damping));
    p.vy = Math.max(-60, Math.min(60, (p.vy - p.y * g) * s.damping));
    p.x += p.vx;
    p.y += p.vy;
    energy += Math.abs(p.vx) + Math.abs(p.vy);
  }
  return energy;
}

export interface Camera {
  x: number;
  y: number;
  k: number;
}

/** The camera that centres the nodes' bounding box in a W × H canvas. */
export function fitCamera(nodes: readonly GraphNode[], w: number, h: number): Camera {
  if (nodes.length === 0) return { x: w / 2, y: h / 2, k: 1 };
  let minX = Infinity;
  let minY = Infinity;
  let maxX = -Infinity;
  let maxY = -Infinity;
  for (const p of nodes) {
    minX = Math.min(minX, p.x);
    minY = Math.min(minY, p.y);
    maxX = Math.max(maxX, p.x);
    maxY = Math.max(maxY, p.y);
  }
  const spanX = Math.max(1, maxX - minX);
  const spanY = Math.max(1, maxY - minY);
  const k = Math.min(1.4, Math.max(0.1, Math.min((w - 160) / spanX, (h - 160) / spanY)));
  const cxm = (minX + maxX) / 2;
  const cym = (minY + maxY) / 2;
  return { x: w / 2 - cxm * k, y: h / 2 - cym * k, k };
}

/** Zoom by one wheel step about the screen point (sx, sy): the graph point under it stays. */
export function zoomAt(cam: Camera, sx: number, sy: number, deltaY: number): Camera {
  const factor = deltaY < 0 ? 1.12 : 1 / 1.12;
  const k = Math.min(4, Math.max(0.08, cam.k * factor));
  const gx = (sx - cam.x) / cam.k;
  const gy = (sy - cam.y) / cam.k;
  return { x: sx - gx * k, y: sy - gy * k, k };
}

/** The highlighted paths: the hovered node and its neighbours, else the filter's matches, else none. */
export function highlightedSet(g: Graph, hovered: string | null, filter: string): Set<string> | null {
  if (hovered) {
    const s = new Set<string>([hovered]);
    for (const q of g.adjacency.get(hovered) ?? []) s.add(q);
    return s;
  }
  const f = filter.trim().toLowerCase();
  if (!f) return null;
  return new Set(g.nodes.filter((n) => n.title.toLowerCase().includes(f)).map((n) => n.path));
}
