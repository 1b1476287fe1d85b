// The inverted index over the content index's documents, and the ranking.
//
// An index is made of segments: immutable, compact posting tables (CSR arrays
// of document numbers and frequencies) over a set of documents. A new
// documents list reuses the segments of the last index for every document
// whose path and text are unchanged and indexes only the new or changed ones
// in a small extra segment, so a save makes the index usable again in
// milliseconds; once the extras or the dropped documents grow large the whole
// list is indexed afresh.

import { noteTitle } from "../editor/links";
import { codeUnitCompare, extractTags, isCjkCode, isWordCode, parseQuery, previewLines, queryTerms, type Doc, type HitLine } from "./text";

export interface SearchHit {
  path: string;
  score: number;
  preview: HitLine[];
}

interface Segment {
  docs: Doc[];
  /** Term id -> term text. */
  terms: string[];
  cjkIds: Map<number, number>;
  wordIds: Map<string, number>;
  /** Postings of term id t: positions offsets[t] .. offsets[t + 1] of postDoc / postFreq. */
  offsets: Int32Array;
  postDoc: Int32Array;
  postFreq: Int32Array;
  lens: Int32Array;
  tags: Set<string>[];
  sorted: string[] | null;
  /** Lower-case texts, kept once a phrase needed them. */
  lower: (string | undefined)[];
}

// CJK characters numbered densely, so a pair's key stays a small integer.
const CJK_COUNT = 192 + 6592 + 20992 + 512;
const PAIR_BASE = CJK_COUNT;

function cjkOrdinal(c: number): number {
  if (c <= 0x30ff) return c - 0x3040;
  if (c <= 0x4dbf) return 192 + c - 0x3400;
  if (c <= 0x9fff) return 192 + 6592 + c - 0x4e00;
  return 192 + 6592 + 20992 + c - 0xf900;
}

function cjkChar(o: number): number {
  if (o < 192) return o + 0x3040;
  if (o < 192 + 6592) return o - 192 + 0x3400;
  if (o < 192 + 6592 + 20992) return o - 192 - 6592 + 0x4e00;
  return o - 192 - 6592 - 20992 + 0xf900;
}

/** A lone character: its ordinal; a pair: above every ordinal. */
function cjkKey(term: string): number {
  const a = cjkOrdinal(term.charCodeAt(0));
  if (term.length === 1) return a;
  return PAIR_BASE + a * CJK_COUNT + cjkOrdinal(term.charCodeAt(1));
}

function termIdIn(seg: Segment, term: string): number {
  if (term.length >= 1 && term.length <= 2 && isCjkCode(term.charCodeAt(0)) && (term.length === 1 || isCjkCode(term.charCodeAt(1)))) {
    return seg.cjkIds.get(cjkKey(term)) ?? -1;
  }
  return seg.wordIds.get(term) ?? -1;
}

class GrowInt {
  a: Int32Array;
  n = 0;
  constructor(cap: number) {
    this.a = new Int32Array(Math.max(16, cap));
  }
  push2(x: number, y: number) {
    if (this.n + 2 > this.a.length) {
      const b = new Int32Array(this.a.length * 2);
      b.set(this.a);
      this.a = b;
    }
    this.a[this.n++] = x;
    this.a[this.n++] = y;
  }
}

/** Documents indexed between two pauses of a build that yields, at most. */
const SLICE = 400;
/** A build that yields pauses once a slice has run this long, whatever its count. */
const SLICE_MS = 8;
const clock = () => performance.now();

/** The build of a segment in slices: it pauses (yields) after every few hundred documents. */
function* buildSegmentSteps(docs: Doc[]): Generator<void, Segment, void> {
  const cjkIds = new Map<number, number>();
  const wordIds = new Map<string, number>();
  const cjkKeys: number[] = [];
  const words: (string | null)[] = [];
  let nTerms = 0;
  let counts = new Int32Array(1 << 16);
  const touched: number[] = [];
  const lens = new Int32Array(docs.length);
  const tags: Set<string>[] = [];
  const pairs = new GrowInt(docs.length * 256);
  const idOfCjk = (k: number) => {
    let id = cjkIds.get(k);
    if (id === undefined) {
      id = nTerms++;
      cjkIds.set(k, id);
      cjkKeys[id] = k;
      words[id] = null;
    }
    return id;
  };
  const bump = (id: number) => {
    if (id >= counts.length) {
      const b = new Int32Array(counts.length * 2);
      b.set(counts);
      counts = b;
    }
    if (counts[id]++ === 0) touched.push(id);
  };
  let sliceStart = clock();
  for (let d = 0; d < docs.length; d++) {
    const s = docs[d].content.toLowerCase();
    const n = s.length;
    let len = 0;
    let i = 0;
    while (i < n) {
      const c = s.charCodeAt(i);
      if (isCjkCode(c)) {
        let j = i + 1;
        while (j < n && isCjkCode(s.charCodeAt(j))) j++;
        if (j - i === 1) {
          bump(idOfCjk(cjkOrdinal(c)));
          len++;
        } else {
          let prev = cjkOrdinal(c);
          for (let k = i + 1; k < j; k++) {
            const cur = cjkOrdinal(s.charCodeAt(k));
            bump(idOfCjk(PAIR_BASE + prev * CJK_COUNT + cur));
            prev = cur;
          }
          len += j - i - 1;
        }
        i = j;
      } else if (isWordCode(c)) {
        let j = i + 1;
        while (j < n && isWordCode(s.charCodeAt(j))) j++;
        const w = s.slice(i, j);
        let id = wordIds.get(w);
        if (id === undefined) {
          id = nTerms++;
          wordIds.set(w, id);
          words[id] = w;
          cjkKeys[id] = -1;
        }
        bump(id);
        len++;
        i = j;
      } else i++;
    }
    lens[d] = len;
    for (const id of touched) {
      pairs.push2(id, counts[id]);
      counts[id] = 0;
    }
    pairs.push2(-1, d);
    touched.length = 0;
    tags.push(new Set(extractTags(docs[d].content).map((t) => t.toLowerCase())));
    // Long notes make a slice of a few hundred take far longer than a frame:
    // the slice also ends when its time is up.
    if (d % SLICE === SLICE - 1 || ((d & 7) === 7 && clock() - sliceStart > SLICE_MS)) {
      yield;
      sliceStart = clock();
    }
  }
  if (docs.length > SLICE) yield;
  const offsets = new Int32Array(nTerms + 1);
  const a = pairs.a;
  for (let p = 0; p < pairs.n; p += 2) if (a[p] >= 0) offsets[a[p] + 1]++;
  for (let t = 0; t < nTerms; t++) offsets[t + 1] += offsets[t];
  const fill = offsets.slice(0, nTerms);
  const total = offsets[nTerms];
  const postDoc = new Int32Array(total);
  const postFreq = new Int32Array(total);
  // Each document's pairs come before its end marker (-1, d).
  let start = 0;
  for (let p = 0; p < pairs.n; p += 2) {
    if (a[p] >= 0) continue;
    const d = a[p + 1];
    for (let q = start; q < p; q += 2) {
      const at = fill[a[q]]++;
      postDoc[at] = d;
      postFreq[at] = a[q + 1];
    }
    start = p + 2;
  }
  if (docs.length > SLICE) yield;
  const terms: string[] = new Array(nTerms);
  for (let t = 0; t < nTerms; t++) {
    const w = words[t];
    if (w !== null && w !== undefined) terms[t] = w;
    else {
      const k = cjkKeys[t];
      if (k < PAIR_BASE) terms[t] = String.fromCharCode(cjkChar(k));
      else {
        const pk = k - PAIR_BASE;
        terms[t] = String.fromCharCode(cjkChar(Math.floor(pk / CJK_COUNT)), cjkChar(pk % CJK_COUNT));
      }
    }
  }
  return { docs, terms, cjkIds, wordIds, offsets, postDoc, postFreq, lens, tags, sorted: null, lower: [] };
}

function segmentSorted(seg: Segment): string[] {
  if (!seg.sorted) seg.sorted = [...seg.terms].sort(codeUnitCompare);
  return seg.sorted;
}

/** At most `limit` terms of a sorted list beginning with `prefix`, in order. */
export function expandPrefix(sortedTerms: readonly string[], prefix: string, limit = 64): string[] {
  const out: string[] = [];
  let lo = lowerBound(sortedTerms, prefix);
  while (lo < sortedTerms.length && out.length < limit && sortedTerms[lo].startsWith(prefix)) out.push(sortedTerms[lo++]);
  return out;
}

function lowerBound(list: readonly string[], key: string): number {
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (list[mid] < key) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

export class SearchIndex {
  readonly n: number;
  readonly lens: Int32Array;
  readonly titles: string[];
  readonly tags: Set<string>[];
  readonly avgLen: number;
  private sortedCache: string[] | null = null;

  constructor(
    readonly docs: readonly Doc[],
    /** Segments, and for each its local document -> position in `docs` (-1: not in this list). */
    readonly segs: Segment[],
    readonly pos: Int32Array[],
  ) {
    const n = docs.length;
    this.n = n;
    this.lens = new Int32Array(n);
    this.tags = new Array(n);
    let sum = 0;
    segs.forEach((seg, s) => {
      const p = pos[s];
      for (let l = 0; l < p.length; l++)
        if (p[l] >= 0) {
          this.lens[p[l]] = seg.lens[l];
          this.tags[p[l]] = seg.tags[l];
          sum += seg.lens[l];
        }
    });
    this.titles = docs.map((d) => noteTitle(d.path).toLowerCase());
    this.avgLen = n === 0 ? 0 : sum / n;
  }

  /** The lower-case text of the document at a position. */
  lowerText(d: number): string {
    if (!this.where) {
      this.where = new Int32Array(this.n * 2);
      this.pos.forEach((p, s) => p.forEach((at, l) => {
        if (at >= 0) {
          this.where![at * 2] = s;
          this.where![at * 2 + 1] = l;
        }
      }));
    }
    const seg = this.segs[this.where[d * 2]];
    const l = this.where[d * 2 + 1];
    return (seg.lower[l] ??= seg.docs[l].content.toLowerCase());
  }

  private where: Int32Array | null = null;

  /** Every term of the segments, ascending by UTF-16 code units (a term of dropped documents only may remain). */
  get sortedTerms(): string[] {
    if (this.sortedCache) return this.sortedCache;
    const base = segmentSorted(this.segs[0]);
    if (this.segs.length === 1) return (this.sortedCache = base);
    const extra = new Set<string>();
    for (let s = 1; s < this.segs.length; s++) for (const t of this.segs[s].terms) if (termIdIn(this.segs[0], t) < 0) extra.add(t);
    const more = [...extra].sort(codeUnitCompare);
    const all: string[] = new Array(base.length + more.length);
    let i = 0;
    let j = 0;
    let k = 0;
    while (i < base.length || j < more.length) all[k++] = j >= more.length || (i < base.length && base[i] < more[j]) ? base[i++] : more[j++];
    return (this.sortedCache = all);
  }

  private hasLive(term: string): boolean {
    for (let s = 0; s < this.segs.length; s++) {
      const seg = this.segs[s];
      const id = termIdIn(seg, term);
      if (id < 0) continue;
      const p = this.pos[s];
      for (let k = seg.offsets[id]; k < seg.offsets[id + 1]; k++) if (p[seg.postDoc[k]] >= 0) return true;
    }
    return false;
  }

  /** The live documents holding `term`, by position, with its frequency in each. */
  postings(term: string): { docs: Int32Array; freqs: Int32Array } {
    const docs: number[] = [];
    const freqs: number[] = [];
    let ordered = true;
    let last = -1;
    for (let s = 0; s < this.segs.length; s++) {
      const seg = this.segs[s];
      const id = termIdIn(seg, term);
      if (id < 0) continue;
      const p = this.pos[s];
      for (let k = seg.offsets[id]; k < seg.offsets[id + 1]; k++) {
        const at = p[seg.postDoc[k]];
        if (at < 0) continue;
        if (at < last) ordered = false;
        last = at;
        docs.push(at);
        freqs.push(seg.postFreq[k]);
      }
    }
    if (!ordered) {
      const idx = docs.map((_, i) => i).sort((x, y) => docs[x] - docs[y]);
      return { docs: Int32Array.from(idx, (i) => docs[i]), freqs: Int32Array.from(idx, (i) => freqs[i]) };
    }
    return { docs: Int32Array.from(docs), freqs: Int32Array.from(freqs) };
  }

  docFreq(term: string): number {
    let df = 0;
    for (let s = 0; s < this.segs.length; s++) {
      const seg = this.segs[s];
      const id = termIdIn(seg, term);
      if (id < 0) continue;
      const p = this.pos[s];
      for (let k = seg.offsets[id]; k < seg.offsets[id + 1]; k++) if (p[seg.postDoc[k]] >= 0) df++;
    }
    return df;
  }

  /** Terms of the live documents beginning with `prefix`, at most `limit`, in order. */
  expand(prefix: string, limit = 64): string[] {
    const list = this.sortedTerms;
    const out: string[] = [];
    for (let i = lowerBound(list, prefix); i < list.length && out.length < limit && list[i].startsWith(prefix); i++) if (this.hasLive(list[i])) out.push(list[i]);
    return out;
  }
}

// ---- building and reusing

const cache = new WeakMap<readonly Doc[], SearchIndex>();
let last: SearchIndex | null = null;

/** Extra or dropped documents beyond this share of the list: index it afresh. */
const REBUILD_SHARE = 0.125;
const MAX_SEGMENTS = 8;

function fresh(docs: readonly Doc[]): SearchIndex {
  const steps = freshSteps(docs);
  for (let r = steps.next(); ; r = steps.next()) if (r.done) return r.value;
}

function* freshSteps(docs: readonly Doc[]): Generator<void, SearchIndex, void> {
  const seg = yield* buildSegmentSteps([...docs]);
  if (docs.length > SLICE) yield;
  segmentSorted(seg);
  return new SearchIndex(docs, [seg], [Int32Array.from(docs, (_, i) => i)]);
}

/** How `docs` reuses an index's segments, and the documents still to index. */
interface DerivePlan {
  segs: Segment[];
  pos: Int32Array[];
  added: Doc[];
  addedAt: number[];
}

/**
 * New text a list may bring and still be derived in one go, in characters:
 * indexing this much takes a few milliseconds. A list that brings more (notes
 * landing by the hundred during an import) is derived in slices.
 */
const QUICK_DERIVE_CHARS = 200_000;

/** The index of `docs` reusing `prev`'s segments; null when a fresh build is due (or, past `maxChars` of new text, a sliced one). */
function derive(prev: SearchIndex, docs: readonly Doc[], maxChars = Infinity): SearchIndex | null {
  const plan = derivePlan(prev, docs);
  if (!plan) return null;
  let chars = 0;
  for (const d of plan.added) if ((chars += d.content.length) > maxChars) return null;
  const steps = deriveSteps(plan, docs);
  for (let r = steps.next(); ; r = steps.next()) if (r.done) return r.value;
}

function* deriveSteps(plan: DerivePlan, docs: readonly Doc[]): Generator<void, SearchIndex, void> {
  const { segs, pos, added, addedAt } = plan;
  if (added.length > 0) {
    segs.push(yield* buildSegmentSteps(added));
    pos.push(Int32Array.from(addedAt));
  }
  return new SearchIndex(docs, segs, pos);
}

function derivePlan(prev: SearchIndex, docs: readonly Doc[]): DerivePlan | null {
  const n = docs.length;
  if (n === 0 || prev.n === 0) return null;
  const at = new Map<string, number>();
  for (let i = 0; i < n; i++) at.set(docs[i].path, i);
  const claimed = new Uint8Array(n);
  const segs: Segment[] = [];
  const pos: Int32Array[] = [];
  let dropped = 0;
  let extras = 0;
  prev.segs.forEach((seg, s) => {
    const p = new Int32Array(seg.docs.length);
    let live = 0;
    for (let l = 0; l < seg.docs.length; l++) {
      const d = seg.docs[l];
      const j = at.get(d.path);
      if (j !== undefined && !claimed[j] && docs[j].content === d.content) {
        claimed[j] = 1;
        p[l] = j;
        live++;
      } else {
        p[l] = -1;
        dropped++;
      }
    }
    if (live > 0) {
      segs.push(seg);
      pos.push(p);
      if (s > 0) extras += seg.docs.length;
    } else dropped -= seg.docs.length;
  });
  const added: Doc[] = [];
  const addedAt: number[] = [];
  for (let i = 0; i < n; i++)
    if (!claimed[i]) {
      added.push(docs[i]);
      addedAt.push(i);
    }
  extras += added.length;
  if (segs.length === 0 || prev.segs[0] !== segs[0] || dropped + extras > n * REBUILD_SHARE) return null;
  if (segs.length + (added.length ? 1 : 0) > MAX_SEGMENTS) {
    // Fold the small segments and the new documents into one.
    for (let s = 1; s < segs.length; s++) {
      const p = pos[s];
      for (let l = 0; l < p.length; l++)
        if (p[l] >= 0) {
          added.push(docs[p[l]]);
          addedAt.push(p[l]);
        }
    }
    segs.length = 1;
    pos.length = 1;
  }
  return { segs, pos, added, addedAt };
}

/** The index of a documents list, built on first use and kept while the list lives. */
export function searchIndexOf(docs: readonly Doc[]): SearchIndex {
  const hit = cache.get(docs);
  if (hit) return hit;
  const pending = building.get(docs);
  if (pending) {
    // A build in slices is under way: finish it now.
    for (let r = pending.next(); ; r = pending.next())
      if (r.done) {
        building.delete(docs);
        cache.set(docs, r.value);
        last = r.value;
        return r.value;
      }
  }
  const idx = (last && derive(last, docs)) || fresh(docs);
  cache.set(docs, idx);
  last = idx;
  return idx;
}

const building = new WeakMap<readonly Doc[], Generator<void, SearchIndex, void>>();
let warming: readonly Doc[] | null = null;

/** Whether the list's index is there, deriving it from the last one when that is quick. */
export function searchIndexReady(docs: readonly Doc[]): boolean {
  if (cache.has(docs)) return true;
  const derived = last && !building.has(docs) ? derive(last, docs, QUICK_DERIVE_CHARS) : null;
  if (!derived) return false;
  cache.set(docs, derived);
  last = derived;
  return true;
}

/**
 * Builds the index of a list without holding up the page: a list that can
 * reuse the last index is derived at once (milliseconds); a fresh build runs
 * in slices between which the browser handles input. Resolves when ready.
 */
export function warmSearchIndex(docs: readonly Doc[], pause: () => Promise<void> = () => new Promise((r) => setTimeout(r, 0))): Promise<void> {
  if (cache.has(docs)) return Promise.resolve();
  const derived = last && !building.has(docs) ? derive(last, docs, QUICK_DERIVE_CHARS) : null;
  if (derived) {
    cache.set(docs, derived);
    last = derived;
    return Promise.resolve();
  }
  if (!building.has(docs)) {
    // Much new text: the new documents are indexed in slices beside the kept segments.
    const plan = last ? derivePlan(last, docs) : null;
    building.set(docs, plan ? deriveSteps(plan, docs) : freshSteps(docs));
  }
  // Only the newest list is worth building; an older one stops at its next pause.
  warming = docs;
  const run = async () => {
    for (;;) {
      if (cache.has(docs) || warming !== docs) return;
      const cur = building.get(docs);
      if (!cur) return;
      const r = cur.next();
      if (r.done) {
        building.delete(docs);
        cache.set(docs, r.value);
        last = r.value;
        return;
      }
      await pause();
    }
  };
  return run();
}

/** Forgets the index kept for reuse (a vault switch or a test). */
export function dropSearchCache(): void {
  last = null;
}

// ---- ranking

/** Query terms past this many are ignored, so a pasted page cannot stall the pane. */
export const MAX_QUERY_TERMS = 256;

export function rankNotes(docs: readonly Doc[], query: string, limit = 30): SearchHit[] {
  const pq = parseQuery(query);
  if (!pq.text && !pq.phrase) return [];
  const idx = searchIndexOf(docs);
  const n = idx.n;
  const qts = queryTerms(pq.text).slice(0, MAX_QUERY_TERMS);
  const avg = idx.avgLen || 1;
  let cand: number[];
  let scores: Float64Array | null = null;
  if (qts.length === 0) {
    cand = Array.from({ length: n }, (_, i) => i);
  } else {
    scores = new Float64Array(n);
    const mark = new Int32Array(n);
    const inCand = new Int32Array(n);
    cand = [];
    const memo = new Map<string, { docs: Int32Array; adds: Float64Array }[]>();
    for (let q = 0; q < qts.length; q++) {
      const qt = qts[q];
      const gen = q + 1;
      const set: number[] = [];
      let parts = memo.get(qt.term + (qt.prefix ? "\u0000p" : ""));
      if (!parts) {
        const expanded = qt.prefix ? idx.expand(qt.term, 64) : idx.docFreq(qt.term) > 0 ? [qt.term] : [];
        parts = expanded.map((t) => {
          const { docs: ds, freqs } = idx.postings(t);
          const df = ds.length;
          const idf = Math.log(1 + (n - df + 0.5) / (df + 0.5));
          const adds = new Float64Array(ds.length);
          for (let k = 0; k < ds.length; k++) {
            const f = freqs[k];
            adds[k] = (idf * f * 2.2) / (f + 1.2 * (0.25 + (0.75 * idx.lens[ds[k]]) / avg));
          }
          return { docs: ds, adds };
        });
        memo.set(qt.term + (qt.prefix ? "\u0000p" : ""), parts);
      }
      for (const part of parts) {
        const ds = part.docs;
        for (let k = 0; k < ds.length; k++) {
          const d = ds[k];
          scores[d] += part.adds[k];
          if (mark[d] !== gen) {
            mark[d] = gen;
            set.push(d);
          }
        }
      }
      const titles = idx.titles;
      for (let d = 0; d < n; d++)
        if (titles[d].includes(qt.term)) {
          scores[d] += 6;
          if (mark[d] !== gen) {
            mark[d] = gen;
            set.push(d);
          }
        }
      if (q === 0) cand = set;
      else if (cand.length < set.length) cand = cand.filter((d) => mark[d] === gen);
      else cand = set.filter((d) => inCand[d] === q);
      for (const d of cand) inCand[d] = q + 1;
      if (cand.length === 0) return [];
    }
  }
  const hits: { d: number; score: number }[] = [];
  for (const d of cand) {
    const doc = idx.docs[d];
    if (pq.pathFilter !== null && !doc.path.toLowerCase().includes(pq.pathFilter)) continue;
    if (pq.tagFilter !== null && !idx.tags[d].has(pq.tagFilter)) continue;
    if (pq.phrase !== null && !idx.lowerText(d).includes(pq.phrase)) continue;
    hits.push({ d, score: scores ? scores[d] : pq.phrase !== null ? 5 : 0 });
  }
  // Array.prototype.sort is stable: ties keep the candidates' order.
  hits.sort((a, b) => b.score - a.score);
  const terms = qts.map((t) => t.term);
  return hits.slice(0, Math.max(0, limit)).map(({ d, score }) => ({
    path: idx.docs[d].path,
    score,
    preview: previewLines(idx.docs[d].content, terms, pq.phrase),
  }));
}
