// The inverted index over the content index's documents, and the ranking.
//
// An index is made of segments: immutable, compact posting tables (CSR arrays
// of document numbers and frequencies) over a set of documents. A new
// documents list reuses the kept segments for every document whose path and
// text are unchanged and indexes only the new or changed ones in a small extra
// segment, so a save makes the index usable again in milliseconds. Segments
// are merged by size (see the pool below), never rebuilt wholesale.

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
  /** Lower-case titles of its documents. */
  titles: string[];
  /** Its terms, ascending by UTF-16 code units. */
  sorted: string[];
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
/** A build that yields pauses once a slice has run this long, whatever it is doing. */
const SLICE_MS = 8;
const clock = () => performance.now();
let sliceStart = 0;
/** Whether the running slice has used its time. */
const spent = () => clock() - sliceStart > SLICE_MS;

/** Documents tokenized since the page loaded: what the scaling tests count. */
let docsIndexed = 0;

export function searchIndexStats(): { docsIndexed: number; segments: number } {
  return { docsIndexed, segments: pool.length };
}

/** Sorts distinct strings by UTF-16 code units in steps: short runs, then merges that pause. */
function* sortSteps(a: string[]): Generator<void, string[], void> {
  const n = a.length;
  const RUN = 2048;
  for (let s = 0; s < n; s += RUN) {
    const part = a.slice(s, s + RUN).sort(codeUnitCompare);
    for (let i = 0; i < part.length; i++) a[s + i] = part[i];
    if (spent()) yield;
  }
  let src = a;
  let dst: string[] = new Array(n);
  for (let w = RUN; w < n; w *= 2) {
    let k = 0;
    for (let lo = 0; lo < n; lo += 2 * w) {
      const mid = Math.min(lo + w, n);
      const hi = Math.min(lo + 2 * w, n);
      let i = lo;
      let j = mid;
      while (i < mid || j < hi) {
        dst[k++] = j >= hi || (i < mid && src[i] < src[j]) ? src[i++] : src[j++];
        if ((k & 4095) === 0 && spent()) yield;
      }
    }
    const t = src;
    src = dst;
    dst = t;
  }
  return src;
}

/**
 * The build of a segment in steps: it pauses (yields) once a slice has used
 * its time, in every phase, so no step holds the page for long.
 */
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
  const titles: string[] = [];
  const pairs = new GrowInt(Math.min(docs.length, 4096) * 256);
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
    titles.push(noteTitle(docs[d].path).toLowerCase());
    docsIndexed++;
    if (d % SLICE === SLICE - 1 || spent()) yield;
  }
  const offsets = new Int32Array(nTerms + 1);
  const a = pairs.a;
  for (let p = 0; p < pairs.n; p += 2) {
    if (a[p] >= 0) offsets[a[p] + 1]++;
    if ((p & 0x3fffe) === 0 && spent()) yield;
  }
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
    if ((d & 31) === 31 && spent()) yield;
  }
  pairs.a = new Int32Array(0);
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
    if ((t & 8191) === 8191 && spent()) yield;
  }
  const sorted = yield* sortSteps(terms.slice());
  return { docs, terms, cjkIds, wordIds, offsets, postDoc, postFreq, lens, tags, titles, sorted, lower: [] };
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
    this.titles = new Array(n);
    let sum = 0;
    segs.forEach((seg, s) => {
      const p = pos[s];
      for (let l = 0; l < p.length; l++)
        if (p[l] >= 0) {
          this.lens[p[l]] = seg.lens[l];
          this.tags[p[l]] = seg.tags[l];
          this.titles[p[l]] = seg.titles[l];
          sum += seg.lens[l];
        }
    });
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

  /** Terms of the live documents beginning with `prefix`, at most `limit`, in order (the segments' sorted lists merged). */
  expand(prefix: string, limit = 64): string[] {
    const at = this.segs.map((seg) => lowerBound(seg.sorted, prefix));
    const out: string[] = [];
    let prev: string | null = null;
    while (out.length < limit) {
      let best = -1;
      for (let s = 0; s < this.segs.length; s++) {
        const t = this.segs[s].sorted[at[s]];
        if (t === undefined || !t.startsWith(prefix)) continue;
        if (best < 0 || t < this.segs[best].sorted[at[best]]) best = s;
      }
      if (best < 0) break;
      const t = this.segs[best].sorted[at[best]++];
      if (t === prev) continue;
      prev = t;
      if (this.hasLive(t)) out.push(t);
    }
    return out;
  }
}

// ---- the segments kept, and building in the background
//
// The pool holds the segments of the newest documents list. A new list is
// matched against them (by path and text, a pass of comparisons); only the
// documents no segment holds are tokenized, into a new segment. Segments are
// merged by size, eight of a size class into one, and a segment mostly of
// replaced texts is rewritten from its live documents, so each document is
// tokenized a few times at most over any run of saves or imported batches.

const cache = new WeakMap<readonly Doc[], SearchIndex>();
let pool: Segment[] = [];

/**
 * New text a list may bring and still be indexed in one go, in characters and
 * in notes: about a frame's worth of indexing (a save, a small batch). More
 * is indexed in slices behind.
 */
const QUICK_DERIVE_CHARS = 48_000;
const QUICK_DERIVE_DOCS = 128;
/** Segments of one size class merged into one. */
const MERGE_FAN = 8;
const SIZE_UNIT = 8;

interface Plan {
  segs: Segment[];
  pos: Int32Array[];
  /** Positions of the documents no segment holds. */
  missing: number[];
  missingChars: number;
}

function planFor(docs: readonly Doc[], segs: readonly Segment[]): Plan {
  const n = docs.length;
  // The first position of each path, and a chain through repeats of it.
  const first = new Map<string, number>();
  const next = new Int32Array(n);
  for (let i = n - 1; i >= 0; i--) {
    const p = docs[i].path;
    next[i] = first.get(p) ?? -1;
    first.set(p, i);
  }
  const claimed = new Uint8Array(n);
  const out: Segment[] = [];
  const pos: Int32Array[] = [];
  for (const seg of segs) {
    const p = new Int32Array(seg.docs.length);
    let live = 0;
    for (let l = 0; l < seg.docs.length; l++) {
      const d = seg.docs[l];
      let j = first.get(d.path) ?? -1;
      while (j >= 0 && (claimed[j] || docs[j].content !== d.content)) j = next[j];
      p[l] = j;
      if (j >= 0) {
        claimed[j] = 1;
        live++;
      }
    }
    if (live > 0) {
      out.push(seg);
      pos.push(p);
    }
  }
  const missing: number[] = [];
  let missingChars = 0;
  for (let i = 0; i < n; i++)
    if (!claimed[i]) {
      missing.push(i);
      missingChars += docs[i].content.length;
    }
  return { segs: out, pos, missing, missingChars };
}

function runToEnd<T>(steps: Generator<void, T, void>): T {
  for (let r = steps.next(); ; r = steps.next()) if (r.done) return r.value;
}

/** Indexes a plan's missing documents into one more segment of the pool; the list's index. */
function completePlan(docs: readonly Doc[], plan: Plan, seg?: Segment): SearchIndex {
  if (plan.missing.length > 0) {
    const built = seg ?? runToEnd(buildSegmentSteps(plan.missing.map((i) => docs[i])));
    pool.push(built);
    plan.segs.push(built);
    plan.pos.push(Int32Array.from(plan.missing));
  }
  const idx = new SearchIndex(docs, plan.segs, plan.pos);
  cache.set(docs, idx);
  return idx;
}

interface Job {
  steps: Generator<void, Segment, void>;
  /** Segments the result replaces (a merge), none for new documents. */
  replaces: Segment[];
  /** The documents of the list it was started for that it indexes anew. */
  fresh: boolean;
}

let job: Job | null = null;

function finishJob(seg: Segment) {
  const done = job!;
  job = null;
  pool = pool.filter((s) => !done.replaces.includes(s));
  pool.push(seg);
}

function sizeClass(seg: Segment): number {
  let c = 0;
  for (let k = seg.docs.length; k >= SIZE_UNIT; k = Math.floor(k / MERGE_FAN)) c++;
  return c;
}

/** The merge a covered list's pool is due for, if any. */
function mergeDue(plan: Plan): Job | null {
  const liveDocs = (s: number) => {
    const out: Doc[] = [];
    const p = plan.pos[s];
    for (let l = 0; l < p.length; l++) if (p[l] >= 0) out.push(plan.segs[s].docs[l]);
    return out;
  };
  // A segment mostly of replaced texts is rewritten from its live documents.
  for (let s = 0; s < plan.segs.length; s++) {
    if (plan.segs[s].docs.length < 16) continue;
    let live = 0;
    for (const at of plan.pos[s]) if (at >= 0) live++;
    if (live * 2 < plan.segs[s].docs.length) return { steps: buildSegmentSteps(liveDocs(s)), replaces: [plan.segs[s]], fresh: false };
  }
  const byClass = new Map<number, number[]>();
  plan.segs.forEach((seg, s) => {
    const c = sizeClass(seg);
    const list = byClass.get(c) ?? [];
    list.push(s);
    byClass.set(c, list);
  });
  for (const c of [...byClass.keys()].sort((x, y) => x - y)) {
    const list = byClass.get(c)!;
    if (list.length >= MERGE_FAN) return { steps: buildSegmentSteps(list.flatMap(liveDocs)), replaces: list.map((s) => plan.segs[s]), fresh: false };
  }
  return null;
}

/** The index of a documents list, built on first use (at once, finishing any build under way) and kept while the list lives. */
export function searchIndexOf(docs: readonly Doc[]): SearchIndex {
  const hit = cache.get(docs);
  if (hit) return hit;
  if (job) finishJob(runToEnd(job.steps));
  const plan = planFor(docs, pool);
  pool = [...plan.segs];
  const idx = completePlan(docs, plan);
  mergeBehind(docs);
  return idx;
}

/** Whether the list's index is there, indexing its new documents at once when they are few. */
export function searchIndexReady(docs: readonly Doc[]): boolean {
  if (cache.has(docs)) return true;
  // New documents are being indexed in the background: the list waits for them.
  if (job?.fresh) return false;
  const plan = planFor(docs, pool);
  if (plan.missingChars > QUICK_DERIVE_CHARS || plan.missing.length > QUICK_DERIVE_DOCS) return false;
  completePlan(docs, plan);
  mergeBehind(docs);
  return true;
}

// The background builder: one job at a time, for the newest list asked for.
let target: readonly Doc[] | null = null;
let waiters: { docs: readonly Doc[]; resolve: () => void }[] = [];
let running = false;
const defaultPause = () => new Promise<void>((r) => setTimeout(r, 0));
let pauseFn: () => Promise<void> = defaultPause;

function settle() {
  waiters = waiters.filter((w) => {
    if (cache.has(w.docs) || w.docs !== target) {
      w.resolve();
      return false;
    }
    return true;
  });
}

async function runBuilder(): Promise<void> {
  running = true;
  try {
    for (;;) {
      settle();
      if (!job) {
        const t = target;
        if (!t) return;
        const plan = planFor(t, pool);
        pool = [...plan.segs];
        if (plan.missing.length > 0) {
          job = { steps: buildSegmentSteps(plan.missing.map((i) => t[i])), replaces: [], fresh: true };
        } else {
          if (!cache.has(t)) completePlan(t, plan);
          job = mergeDue(plan);
          if (!job) {
            target = null;
            settle();
            return;
          }
        }
      }
      sliceStart = clock();
      const r = job.steps.next();
      if (r.done) finishJob(r.value);
      else await pauseFn();
    }
  } catch (e) {
    // A failed build leaves the kept segments as they were; a search indexes what it needs at once.
    console.error("search index build failed", e);
    job = null;
    target = null;
    settle();
  } finally {
    running = false;
  }
}

/**
 * Builds the index of a list without holding up the page: new documents that
 * are few are indexed at once; more are indexed in slices between which the
 * browser handles input, the work under way carrying over when a newer list
 * arrives (notes landing during an import). Resolves when this list's index
 * is ready or a newer list has taken its place.
 */
export function warmSearchIndex(docs: readonly Doc[], pause?: () => Promise<void>): Promise<void> {
  pauseFn = pause ?? defaultPause;
  if (cache.has(docs)) return Promise.resolve();
  const ready = searchIndexReady(docs);
  target = docs;
  const done = ready ? Promise.resolve() : new Promise<void>((resolve) => waiters.push({ docs, resolve }));
  if (!running) void runBuilder();
  return done;
}

/** Lets the builder merge the segments behind, once enough have gathered. */
function mergeBehind(docs: readonly Doc[]) {
  if (pool.length < MERGE_FAN || job) return;
  target ??= docs;
  // Started after the search that asked, not inside it.
  if (!running && !mergeSoon) {
    mergeSoon = true;
    setTimeout(() => {
      mergeSoon = false;
      if (!running) void runBuilder();
    }, 0);
  }
}
let mergeSoon = false;

/** Forgets the segments kept for reuse (a vault switch or a test). */
export function dropSearchCache(): void {
  pool = [];
  job = null;
  target = null;
  settle();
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
