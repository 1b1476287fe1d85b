// The fuzzy matcher of the palette and the rows of its three modes.

import { rankNotes } from "../search/searchIndex";
import type { Doc } from "../search/text";

export interface FuzzyMatch {
  score: number;
  /** [start, end) ranges of the title, in UTF-16 code units. */
  ranges: [number, number][];
}

const SEPARATORS = new Set([..."/-_.，。、（）()[]"]);

function isSeparator(ch: string): boolean {
  return /\s/.test(ch) || SEPARATORS.has(ch);
}

/** Matches the query's characters in order in the title; null when one is missing. */
export function fuzzyMatch(title: string, query: string): FuzzyMatch | null {
  const q = query.trim().toLowerCase();
  if (!q) return { score: 0, ranges: [] };
  const t = title.toLowerCase();
  const found: { at: number; len: number }[] = [];
  let from = 0;
  for (const ch of q) {
    if (ch === " ") continue;
    const at = t.indexOf(ch, from);
    if (at < 0) return null;
    found.push({ at, len: ch.length });
    from = at + ch.length;
  }
  if (found.length === 0) return { score: 0, ranges: [] };
  let score = 0;
  let prev = -2;
  let prevEnd = -2;
  for (const { at, len } of found) {
    score += at === prevEnd ? 8 : 1;
    if (at === 0) score += 6;
    else if (isSeparator(t[at - 1])) score += 4;
    prev = at;
    prevEnd = at + len;
  }
  const first = found[0].at;
  const last = prev;
  score += Math.max(0, 20 - first);
  score -= Math.floor((last - first - found.length + 1) / 2);
  const ranges: [number, number][] = [];
  for (const { at, len } of found) {
    const r = ranges[ranges.length - 1];
    if (r && r[1] === at) r[1] = at + len;
    else ranges.push([at, at + len]);
  }
  return { score, ranges };
}

/** "folder / name" for a note below the root, else the name; without ".md" or ".markdown". */
export function displayPath(path: string): string {
  const name = path.slice(path.lastIndexOf("/") + 1).replace(/\.(md|markdown)$/i, "");
  const cut = path.lastIndexOf("/");
  return cut >= 1 ? path.slice(0, cut) + " / " + name : name;
}

export type PaletteMode = "search" | "switcher" | "commands";

export interface PaletteCommand {
  id: string;
  label: string;
  run(): void;
}

export interface PaletteRow {
  key: string;
  title: string;
  ranges: [number, number][];
  preview: string[];
  run(): void;
}

export const SWITCHER_LIMIT = 30;
export const PALETTE_SEARCH_LIMIT = 30;

/** Stable sort by score, highest first. */
function byScore<T>(items: { item: T; score: number }[]): T[] {
  return items.sort((a, b) => b.score - a.score).map((x) => x.item);
}

export function commandRows(commands: readonly PaletteCommand[], query: string): PaletteRow[] {
  const matched: { item: PaletteRow; score: number }[] = [];
  for (const c of commands) {
    const m = fuzzyMatch(c.label, query);
    if (m) matched.push({ item: { key: c.id, title: c.label, ranges: m.ranges, preview: [], run: c.run }, score: m.score });
  }
  return byScore(matched);
}

export function switcherRows(docs: readonly Doc[], recent: readonly string[], query: string, open: (path: string) => void): PaletteRow[] {
  const q = query.trim();
  const rank = new Map<string, number>();
  recent.forEach((p, i) => {
    if (!rank.has(p)) rank.set(p, i);
  });
  const matched: { doc: Doc; i: number; m: FuzzyMatch; title: string }[] = [];
  docs.forEach((doc, i) => {
    const title = displayPath(doc.path);
    const m = fuzzyMatch(title, q);
    if (m) matched.push({ doc, i, m, title });
  });
  const far = Number.MAX_SAFE_INTEGER;
  matched.sort((a, b) => (rank.get(a.doc.path) ?? far) - (rank.get(b.doc.path) ?? far) || a.i - b.i);
  const ordered = q ? byScore(matched.map((x) => ({ item: x, score: x.m.score }))) : matched;
  return ordered.slice(0, SWITCHER_LIMIT).map((x) => ({
    key: x.doc.path,
    title: x.title,
    ranges: x.m.ranges,
    preview: !q && rank.has(x.doc.path) ? ["最近打开"] : [],
    run: () => open(x.doc.path),
  }));
}

export function searchRows(docs: readonly Doc[], query: string, open: (path: string) => void): PaletteRow[] {
  if (!query.trim()) {
    return docs.slice(0, PALETTE_SEARCH_LIMIT).map((d) => ({ key: d.path, title: displayPath(d.path), ranges: [], preview: [], run: () => open(d.path) }));
  }
  return rankNotes(docs, query, PALETTE_SEARCH_LIMIT).map((h) => ({
    key: h.path,
    title: displayPath(h.path),
    ranges: [],
    preview: h.preview.map((l) => l.text),
    run: () => open(h.path),
  }));
}
