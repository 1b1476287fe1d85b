// Local retrieval for a question about the whole vault: a small BM25-like
// score over the indexed note texts, then the best few excerpts within a
// character budget. Nothing here talks to a model.

import { isCjk, tokenize } from "../search/text";

export interface Snippet {
  path: string;
  text: string;
  score: number;
  /** 1-based first line of the excerpt. */
  line: number;
}

export const MAX_DOCS = 5;
const PER_DOC = 1600;
const TOTAL = 6000;
const MIN_ALLOWANCE = 200;

export function questionTerms(question: string): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const t of tokenize(question)) {
    // A lone CJK character matches nearly everything; it is no evidence.
    if (t.length === 1 && isCjk(t)) continue;
    if (!seen.has(t)) {
      seen.add(t);
      out.push(t);
    }
  }
  return out;
}

function titleOf(path: string): string {
  const last = path.slice(path.lastIndexOf("/") + 1);
  const lower = last.toLowerCase();
  for (const ext of [".markdown", ".md"]) if (lower.endsWith(ext)) return lower.slice(0, -ext.length);
  return lower;
}

function countOccurrences(text: string, term: string): number {
  let n = 0;
  let at = text.indexOf(term);
  while (at >= 0) {
    n++;
    at = text.indexOf(term, at + term.length);
  }
  return n;
}

export function retrieve(docs: readonly { path: string; content: string }[], question: string): Snippet[] {
  const terms = questionTerms(question);
  if (terms.length === 0 || docs.length === 0) return [];
  const prepared = docs.map((d) => ({ doc: d, lower: d.content.toLowerCase(), title: titleOf(d.path) }));
  const N = prepared.length;
  const weight = new Map<string, number>();
  for (const t of terms) {
    const df = prepared.filter((p) => p.lower.includes(t) || p.title.includes(t)).length;
    weight.set(t, Math.log(1 + (N - df + 0.5) / (df + 0.5)));
  }
  const scored = prepared.map((p, index) => {
    let score = 0;
    for (const t of terms) {
      const w = weight.get(t)!;
      const c = countOccurrences(p.lower, t);
      if (c > 0) score += (w * c) / (c + 2);
      if (p.title.includes(t)) score += w * 1.5;
    }
    return { p, score, index };
  });
  const top = scored
    .filter((s) => s.score > 0)
    .sort((a, b) => b.score - a.score || a.index - b.index)
    .slice(0, MAX_DOCS);
  const out: Snippet[] = [];
  let total = 0;
  for (const s of top) {
    const allowance = Math.min(PER_DOC, TOTAL - total);
    if (allowance < MIN_ALLOWANCE) break;
    const ex = bestExcerpt(s.p.doc.content, terms, allowance);
    if (ex.text.trim() === "") continue;
    out.push({ path: s.p.doc.path, text: ex.text, score: s.score, line: ex.line });
    total += ex.text.length;
  }
  return out;
}

export function bestExcerpt(text: string, terms: readonly string[], allowance: number): { text: string; line: number } {
  const lines = text.split("\n");
  const hits = lines.map((l) => {
    const lower = l.toLowerCase();
    let h = 0;
    for (const t of terms) if (lower.includes(t)) h++;
    return h;
  });
  let centre = 0;
  let best = -1;
  for (let i = 0; i < lines.length; i++) {
    const v = 2 * hits[i] + (hits[i - 1] ?? 0) + (hits[i + 1] ?? 0);
    if (v > best) {
      best = v;
      centre = i;
    }
  }
  if (best <= 0) {
    if (text.length <= allowance) return { text, line: 1 };
    let head = text.slice(0, allowance);
    const nl = head.lastIndexOf("\n");
    if (nl > allowance / 2) head = head.slice(0, nl);
    return { text: head, line: 1 };
  }
  let lo = centre;
  let hi = centre;
  let length = lines[centre].length;
  while (length < allowance) {
    if (hi + 1 < lines.length && length + lines[hi + 1].length + 1 <= allowance) {
      hi++;
      length += lines[hi].length + 1;
    } else if (lo > 0 && length + lines[lo - 1].length + 1 <= allowance) {
      lo--;
      length += lines[lo].length + 1;
    } else break;
  }
  return { text: lines.slice(lo, hi + 1).join("\n"), line: lo + 1 };
}

export function totalLength(snippets: readonly { text: string }[]): number {
  return snippets.reduce((n, s) => n + s.text.length, 0);
}
