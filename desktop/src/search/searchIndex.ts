// The inverted index over the content index's documents, and the ranking.
//
// An index is made of segments: immutable, compact posting tables (CSR arrays
// of document numbers and frequencies) over a set of documents. A new
// documents list reuses the kept segments for every document whose path and
// text are unchanged and indexes only the new or changed ones in a small extra
// segment, so a save makes the index usable again in milliseconds. Segments
// are merged by size (see the pool below) from their posting tables: a note's
// text is tokenized once, whatever merges follow.

import { noteTitle } from "../editor/links";
import { codeUnitCompare, extractTags, isCjkCode, isWordCode, parseQuery, previewLines, queryTerms, type Doc, type HitLine } from "./text";

export interface SearchHit {
  path: string;
  score: number;
  preview: HitLine[];
}

interface Segment {
  docs: Doc[];
  cjkIds: KeyTable;
  wordIds: WordTable;
  /** Postings of term id t: positions offsets[t] .. offsets[t + 1] of postDoc / postFreq. */
  offsets: Int32Array;
  postDoc: Int32Array;
  postFreq: Int32Array;
  lens: Int32Array;
  tags: Set<string>[];
  /** Lower-case titles of its documents. */
  titles: string[];
  /** Its word terms, ascending by UTF-16 code units. */
  sortedWords: string[];
  /** Its CJK terms as order keys (see `orderKey`), ascending: the same order as their texts'. */
  sortedCjk: Int32Array;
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

/**
 * A CJK term's key renumbered so that keys sort as the terms' texts do (a
 * character before every pair it begins): first * (CJK_COUNT + 1) + second + 1,
 * or + 0 for a lone character. Below 2^31.
 */
function orderKey(k: number): number {
  if (k < PAIR_BASE) return k * (CJK_COUNT + 1);
  const pk = k - PAIR_BASE;
  const a = Math.floor(pk / CJK_COUNT);
  return a * (CJK_COUNT + 1) + (pk - a * CJK_COUNT) + 1;
}

function orderKeyText(ok: number): string {
  const a = Math.floor(ok / (CJK_COUNT + 1));
  const r = ok - a * (CJK_COUNT + 1);
  return r === 0 ? String.fromCharCode(cjkChar(a)) : String.fromCharCode(cjkChar(a), cjkChar(r - 1));
}

/**
 * CJK term key -> term id, open addressing over typed arrays: no object per
 * term (the build's hottest lookup, and a segment holds this table for its
 * life). The keys are spread over `PARTS` tables by the top bits of their
 * hash, each growing on its own: a grow rehashes one part, a sixty-fourth of
 * the keys, so no single insertion of a large build stops the page for long,
 * while the copying stays amortised O(1) per key. The parts fill evenly, so
 * each grows at its own load (between 0.4 and 0.6): otherwise all of them
 * would grow within the same few insertions, as one table would.
 */
const PART_BITS = 6;
const PARTS = 1 << PART_BITS;
const limitOf = (part: number, cap: number) => Math.floor((cap * (2 * PARTS + part)) / (5 * PARTS));

/** Table bits for about `keys` keys without a grow (at least `min`): a merge knows its largest part's count. */
function tableBits(keys: number, min: number): number {
  let bits = min;
  while (bits < 24 && limitOf(0, 1 << bits) * PARTS < keys * 1.2) bits++;
  return bits;
}

export class KeyTable {
  /** Per part: its keys (-1: free slot), the ids beside them, and how many it holds. */
  private keys: Int32Array[] = [];
  private vals: Int32Array[] = [];
  private used: Int32Array = new Int32Array(PARTS);
  /** Per part: the shift taking a hash's remaining bits to a slot. */
  private shifts: Int32Array = new Int32Array(PARTS);
  /** Per part: how many keys it holds before it grows. */
  private limits: Int32Array = new Int32Array(PARTS);
  size = 0;
  /** Entries moved by grows so far (what the scaling tests hold to the keys added). */
  moved = 0;
  /** The most entries one grow moved. */
  maxMoved = 0;
  constructor(bits = 4) {
    for (let p = 0; p < PARTS; p++) {
      this.keys.push(new Int32Array(1 << bits).fill(-1));
      this.vals.push(new Int32Array(1 << bits));
      this.shifts[p] = 32 - bits;
      this.limits[p] = limitOf(p, 1 << bits);
    }
  }
  get(k: number): number {
    const h = Math.imul(k, 0x9e3779b1);
    const p = h >>> (32 - PART_BITS);
    const keys = this.keys[p];
    const mask = keys.length - 1;
    for (let i = (h << PART_BITS) >>> this.shifts[p]; ; i = (i + 1) & mask) {
      const x = keys[i];
      if (x === k) return this.vals[p][i];
      if (x < 0) return -1;
    }
  }
  /** The id of `k`, given `id` when new (the caller then counts it). */
  getOrAdd(k: number, id: number): number {
    const h = Math.imul(k, 0x9e3779b1);
    const p = h >>> (32 - PART_BITS);
    const keys = this.keys[p];
    const mask = keys.length - 1;
    let i = (h << PART_BITS) >>> this.shifts[p];
    for (; ; i = (i + 1) & mask) {
      const x = keys[i];
      if (x === k) return this.vals[p][i];
      if (x < 0) break;
    }
    keys[i] = k;
    this.vals[p][i] = id;
    this.size++;
    if (++this.used[p] > this.limits[p]) this.grow(p);
    return id;
  }
  /** The tables as they stand, per part: keys (-1: free) and the ids beside them (a merge reads them whole). */
  entries(): { keys: readonly Int32Array[]; vals: readonly Int32Array[] } {
    return { keys: this.keys, vals: this.vals };
  }
  /** Every key, in no particular order. */
  *allKeys(): Generator<number, void, void> {
    for (const keys of this.keys) for (let j = 0; j < keys.length; j++) if (keys[j] >= 0) yield keys[j];
  }
  private grow(p: number) {
    const oldK = this.keys[p];
    const oldV = this.vals[p];
    const cap = oldK.length * 2;
    const keys = new Int32Array(cap).fill(-1);
    const vals = new Int32Array(cap);
    const shift = --this.shifts[p];
    const mask = cap - 1;
    let moved = 0;
    for (let j = 0; j < oldK.length; j++) {
      const k = oldK[j];
      if (k < 0) continue;
      let i = (Math.imul(k, 0x9e3779b1) << PART_BITS) >>> shift;
      while (keys[i] >= 0) i = (i + 1) & mask;
      keys[i] = k;
      vals[i] = oldV[j];
      moved++;
    }
    this.keys[p] = keys;
    this.vals[p] = vals;
    this.limits[p] = limitOf(p, cap);
    this.moved += moved;
    if (moved > this.maxMoved) this.maxMoved = moved;
    // Counted as the step's work, as every other loop of a build is.
    units += moved;
  }
}

/** FNV-1a over UTF-16 code units: one step per character, fed while a word is scanned. */
const WORD_SEED = 0x811c9dc5 | 0;
const wordStep = (h: number, c: number) => Math.imul(h ^ c, 0x01000193);

/** The word hash's last mixing, so its top bits (which pick the part and slot) depend on every character. */
function wordMix(h: number): number {
  h ^= h >>> 16;
  h = Math.imul(h, 0x85ebca6b);
  h ^= h >>> 13;
  h = Math.imul(h, 0xc2b2ae35);
  return h ^ (h >>> 16);
}

/**
 * Word term -> term id, looked up by a stretch of the text being read: a
 * word already known costs no string (a note's every word sliced out would
 * be millions of short-lived strings in a large vault, collected while the
 * user types). Split into parts that grow on their own, as `KeyTable`.
 */
export class WordTable {
  /** The words, by the order they came. */
  readonly words: string[] = [];
  private slots: Int32Array[] = [];
  private hashes: Int32Array[] = [];
  private ids: Int32Array[] = [];
  private used = new Int32Array(PARTS);
  private shifts = new Int32Array(PARTS);
  private limits = new Int32Array(PARTS);
  constructor(bits = 3) {
    for (let p = 0; p < PARTS; p++) {
      this.slots.push(new Int32Array(1 << bits).fill(-1));
      this.hashes.push(new Int32Array(1 << bits));
      this.ids.push(new Int32Array(1 << bits));
      this.shifts[p] = 32 - bits;
      this.limits[p] = limitOf(p, 1 << bits);
    }
  }
  get size(): number {
    return this.words.length;
  }
  /** The id of a word, -1 when absent. */
  get(word: string): number {
    let h = WORD_SEED;
    for (let k = 0; k < word.length; k++) h = wordStep(h, word.charCodeAt(k));
    return this.find(word, 0, word.length, wordMix(h), -1);
  }
  /**
   * The id of the word text[from, to) whose unmixed hash is `h`, given `id`
   * when new (the caller then counts it).
   */
  getOrAdd(text: string, from: number, to: number, h: number, id: number): number {
    return this.find(text, from, to, wordMix(h), id);
  }
  /** The id of a whole word whose mixed hash another table gave, given `id` when new. */
  getOrAddHashed(word: string, mixed: number, id: number): number {
    return this.find(word, 0, word.length, mixed, id);
  }
  /** The tables as they stand, per part: word numbers (-1: free), their mixed hashes and ids. */
  entries(): { slots: readonly Int32Array[]; hashes: readonly Int32Array[]; ids: readonly Int32Array[] } {
    return { slots: this.slots, hashes: this.hashes, ids: this.ids };
  }
  private find(text: string, from: number, to: number, h: number, add: number): number {
    const p = h >>> (32 - PART_BITS);
    const slots = this.slots[p];
    const hashes = this.hashes[p];
    const mask = slots.length - 1;
    const len = to - from;
    let i = (h << PART_BITS) >>> this.shifts[p];
    for (; ; i = (i + 1) & mask) {
      const w = slots[i];
      if (w < 0) break;
      if (hashes[i] !== h) continue;
      const word = this.words[w];
      if (word.length !== len) continue;
      let k = 0;
      while (k < len && word.charCodeAt(k) === text.charCodeAt(from + k)) k++;
      if (k === len) return this.ids[p][i];
    }
    if (add < 0) return -1;
    slots[i] = this.words.length;
    hashes[i] = h;
    this.ids[p][i] = add;
    this.words.push(from === 0 && to === text.length ? text : text.slice(from, to));
    if (++this.used[p] > this.limits[p]) this.grow(p);
    return add;
  }
  private grow(p: number) {
    const oldS = this.slots[p];
    const oldH = this.hashes[p];
    const oldI = this.ids[p];
    const cap = oldS.length * 2;
    const slots = new Int32Array(cap).fill(-1);
    const hashes = new Int32Array(cap);
    const ids = new Int32Array(cap);
    const shift = --this.shifts[p];
    const mask = cap - 1;
    let moved = 0;
    for (let j = 0; j < oldS.length; j++) {
      if (oldS[j] < 0) continue;
      let i = (oldH[j] << PART_BITS) >>> shift;
      while (slots[i] >= 0) i = (i + 1) & mask;
      slots[i] = oldS[j];
      hashes[i] = oldH[j];
      ids[i] = oldI[j];
      moved++;
    }
    this.slots[p] = slots;
    this.hashes[p] = hashes;
    this.ids[p] = ids;
    this.limits[p] = limitOf(p, cap);
    units += moved;
  }
}

function termIdIn(seg: Segment, term: string): number {
  if (term.length >= 1 && term.length <= 2 && isCjkCode(term.charCodeAt(0)) && (term.length === 1 || isCjkCode(term.charCodeAt(1)))) {
    return seg.cjkIds.get(cjkKey(term));
  }
  return seg.wordIds.get(term);
}

/** An Int32Array that grows by doubling (for arrays of one entry per term, a small share of the postings). */
function grown(a: Int32Array<ArrayBuffer>, need: number): Int32Array<ArrayBuffer> {
  if (need <= a.length) return a;
  const b = new Int32Array(Math.max(need, a.length * 2));
  b.set(a);
  return b;
}

/** Pairs of ints in fixed chunks: appending never copies what is there. */
const CHUNK_BITS = 16;
const CHUNK = 1 << CHUNK_BITS;

/** Documents indexed between two pauses of a build that yields, at most. */
const SLICE = 400;
/** A build that yields pauses once a slice has run this long, whatever it is doing. */
let sliceMs = 8;
const clock = () => performance.now();
let sliceStart = 0;
/**
 * Work units (characters read, postings moved, terms listed or sorted) since
 * the last pause of a background build, and the most any step has done: the
 * bound the scaling tests hold the build to.
 */
let units = 0;
let maxStepUnits = 0;
/** How often, in work units, a step looks at the clock: the most a step does past its budget. */
const CHECK_UNITS = 4096;
/** Whether the running slice has used its time, or input waits for the page. */
const spent = () => clock() - sliceStart > sliceMs || inputPending();
const inputPending = (): boolean => {
  const s = (globalThis.navigator as { scheduling?: { isInputPending?: () => boolean } } | undefined)?.scheduling;
  return s?.isInputPending?.() ?? false;
};

/** Documents tokenized since the page loaded: what the scaling tests count. */
let docsIndexed = 0;
/** Documents looked up by path or placed into an index since the page loaded (planning a list). */
let docsPlanned = 0;
/** Documents carried into merged segments since the page loaded (from postings, not texts). */
let docsMerged = 0;

export function searchIndexStats(): { docsIndexed: number; segments: number; maxStepUnits: number; docsPlanned: number; docsMerged: number } {
  return { docsIndexed, segments: pool.length, maxStepUnits, docsPlanned, docsMerged };
}

/** Sets a background build's time per slice (tests set 0: every check point pauses). */
export function setSearchSliceBudget(ms: number): void {
  sliceMs = ms;
  maxStepUnits = 0;
}

/** Merges sorted runs of `width` from src into dst, pausing: one pass of a merge sort. */
function* mergePass<V>(src: { [i: number]: V }, dst: { [i: number]: V }, n: number, width: number): Generator<void, void, void> {
  let k = 0;
  for (let lo = 0; lo < n; lo += 2 * width) {
    const mid = Math.min(lo + width, n);
    const hi = Math.min(lo + 2 * width, n);
    let i = lo;
    let j = mid;
    while (i < mid || j < hi) {
      dst[k++] = j >= hi || (i < mid && src[i] < src[j]) ? src[i++] : src[j++];
      if ((k & (CHECK_UNITS - 1)) === 0) {
        units += CHECK_UNITS;
        if (spent()) yield;
      }
    }
  }
}

const RUN = 2048;

/** Sorts distinct strings by UTF-16 code units in steps: short runs, then merges that pause. */
function* sortSteps(a: string[]): Generator<void, string[], void> {
  const n = a.length;
  for (let s = 0; s < n; s += RUN) {
    const part = a.slice(s, s + RUN).sort(codeUnitCompare);
    for (let i = 0; i < part.length; i++) a[s + i] = part[i];
    units += part.length;
    if (spent()) yield;
  }
  let src = a;
  let dst: string[] = new Array(n);
  for (let w = RUN; w < n; w *= 2) {
    yield* mergePass(src, dst, n, w);
    const t = src;
    src = dst;
    dst = t;
  }
  return src;
}

/** Sorts ints ascending in steps, as `sortSteps`. */
function* sortIntSteps(a: Int32Array<ArrayBuffer>): Generator<void, Int32Array<ArrayBuffer>, void> {
  const n = a.length;
  for (let s = 0; s < n; s += RUN) {
    a.subarray(s, Math.min(n, s + RUN)).sort();
    units += RUN;
    if (spent()) yield;
  }
  let src = a;
  let dst = new Int32Array(n);
  for (let w = RUN; w < n; w *= 2) {
    yield* mergePass(src, dst, n, w);
    const t = src;
    src = dst;
    dst = t;
  }
  return src;
}

/**
 * The build of a segment in steps: every loop counts its work and looks at
 * the clock every few thousand units, pausing (yielding) once the slice has
 * used its time, so no step holds the page for long, whatever the notes.
 */
function* buildSegmentSteps(docs: Doc[]): Generator<void, Segment, void> {
  const cjkIds = new KeyTable();
  const wordIds = new WordTable();
  let nTerms = 0;
  /** Per term: its count in the document being read, and the documents holding it. */
  let counts = new Int32Array(1 << 12);
  let dfs = new Int32Array(1 << 12);
  let touched = new Int32Array(1 << 10);
  let nTouched = 0;
  const lens = new Int32Array(docs.length);
  const tags: Set<string>[] = [];
  const titles: string[] = [];
  // (term, count) pairs of every document in turn; ends[d]: where document d's end.
  const chunks: Int32Array[] = [new Int32Array(CHUNK)];
  let chunk = chunks[0];
  let at = 0;
  let nPairs = 0;
  const ends = new Int32Array(docs.length);
  const bump = (id: number) => {
    if (id >= counts.length) {
      counts = grown(counts, id + 1);
      dfs = grown(dfs, id + 1);
    }
    if (counts[id]++ === 0) {
      if (nTouched === touched.length) touched = grown(touched, nTouched + 1);
      touched[nTouched++] = id;
    }
  };
  for (let d = 0; d < docs.length; d++) {
    const s = docs[d].content.toLowerCase();
    const n = s.length;
    let len = 0;
    let i = 0;
    let checked = 0;
    while (i < n) {
      if (i - checked >= CHECK_UNITS) {
        units += i - checked;
        checked = i;
        if (spent()) yield;
      }
      const c = s.charCodeAt(i);
      if (isCjkCode(c)) {
        let j = i + 1;
        while (j < n && isCjkCode(s.charCodeAt(j))) j++;
        if (j - i === 1) {
          const id = cjkIds.getOrAdd(cjkOrdinal(c), nTerms);
          if (id === nTerms) nTerms++;
          bump(id);
          len++;
        } else {
          let prev = cjkOrdinal(c);
          for (let k = i + 1; k < j; k++) {
            const cur = cjkOrdinal(s.charCodeAt(k));
            const id = cjkIds.getOrAdd(PAIR_BASE + prev * CJK_COUNT + cur, nTerms);
            if (id === nTerms) nTerms++;
            bump(id);
            prev = cur;
          }
          len += j - i - 1;
        }
        i = j;
      } else if (isWordCode(c)) {
        let h = wordStep(WORD_SEED, c);
        let j = i + 1;
        for (; j < n; j++) {
          const cj = s.charCodeAt(j);
          if (!isWordCode(cj)) break;
          h = wordStep(h, cj);
        }
        const id = wordIds.getOrAdd(s, i, j, h, nTerms);
        if (id === nTerms) nTerms++;
        bump(id);
        len++;
        i = j;
      } else i++;
    }
    units += n - checked;
    lens[d] = len;
    for (let t = 0; t < nTouched; t++) {
      const id = touched[t];
      if (at === CHUNK) {
        chunk = new Int32Array(CHUNK);
        chunks.push(chunk);
        at = 0;
      }
      chunk[at++] = id;
      chunk[at++] = counts[id];
      counts[id] = 0;
      dfs[id]++;
      if ((t & (CHECK_UNITS - 1)) === CHECK_UNITS - 1) {
        units += CHECK_UNITS;
        if (spent()) yield;
      }
    }
    nPairs += nTouched;
    units += nTouched & (CHECK_UNITS - 1);
    ends[d] = nPairs;
    nTouched = 0;
    tags.push(new Set(extractTags(docs[d].content).map((t) => t.toLowerCase())));
    titles.push(noteTitle(docs[d].path).toLowerCase());
    docsIndexed++;
    if (d % SLICE === SLICE - 1 || spent()) yield;
  }
  counts = new Int32Array(0);
  const offsets = yield* offsetSteps(dfs, nTerms);
  const fill = dfs;
  fill.set(offsets.subarray(0, nTerms));
  const postDoc = new Int32Array(nPairs);
  const postFreq = new Int32Array(nPairs);
  // Documents in order, so each term's postings come out by document.
  let p = 0;
  for (let d = 0; d < docs.length; d++) {
    for (; p < ends[d]; p++) {
      const c = chunks[(p * 2) >>> CHUNK_BITS];
      const o = (p * 2) & (CHUNK - 1);
      const slot = fill[c[o]]++;
      postDoc[slot] = d;
      postFreq[slot] = c[o + 1];
      if ((p & (CHECK_UNITS - 1)) === CHECK_UNITS - 1) {
        units += CHECK_UNITS;
        if (spent()) yield;
      }
    }
  }
  chunks.length = 0;
  const { sortedWords, sortedCjk } = yield* sortedTermSteps(wordIds, cjkIds);
  return { docs, cjkIds, wordIds, offsets, postDoc, postFreq, lens, tags, titles, sortedWords, sortedCjk, lower: [] };
}

/** Where each term's postings begin, from the terms' document counts. */
function* offsetSteps(dfs: Int32Array, nTerms: number): Generator<void, Int32Array, void> {
  const offsets = new Int32Array(nTerms + 1);
  for (let t = 0; t < nTerms; t++) {
    offsets[t + 1] = offsets[t] + dfs[t];
    if ((t & (CHECK_UNITS - 1)) === CHECK_UNITS - 1) {
      units += CHECK_UNITS;
      if (spent()) yield;
    }
  }
  return offsets;
}

/** The term lists for prefixes: words by text, CJK terms by order key. */
function* sortedTermSteps(wordIds: WordTable, cjkIds: KeyTable): Generator<void, { sortedWords: string[]; sortedCjk: Int32Array }, void> {
  const words: string[] = [];
  let listed = 0;
  for (const w of wordIds.words) {
    words.push(w);
    if ((++listed & (CHECK_UNITS - 1)) === 0) {
      units += CHECK_UNITS;
      if (spent()) yield;
    }
  }
  const cjk = new Int32Array(cjkIds.size);
  let m = 0;
  for (const k of cjkIds.allKeys()) {
    cjk[m++] = orderKey(k);
    if ((m & (CHECK_UNITS - 1)) === 0) {
      units += CHECK_UNITS;
      if (spent()) yield;
    }
  }
  return { sortedWords: yield* sortSteps(words), sortedCjk: yield* sortIntSteps(cjk) };
}

/** Documents a merge takes from one segment: their local numbers, ascending. */
interface MergePart {
  seg: Segment;
  locals: number[];
}

/**
 * A segment of other segments' live documents, made from their posting
 * tables: no text is read or tokenized again (re-reading them would cost a
 * large vault's whole text once more at each size class). Documents keep the
 * parts' order, so each term's postings stay in document order; a term no
 * live document holds is left out, as a build from the texts would.
 */
function* mergeSegmentSteps(parts: readonly MergePart[]): Generator<void, Segment, void> {
  // Sized for the largest part's terms at least: the grows a build goes through up to there are skipped.
  let mostCjk = 0;
  let mostWords = 0;
  for (const { seg } of parts) {
    mostCjk = Math.max(mostCjk, seg.cjkIds.size);
    mostWords = Math.max(mostWords, seg.wordIds.size);
  }
  const cjkIds = new KeyTable(tableBits(mostCjk, 4));
  const wordIds = new WordTable(tableBits(mostWords, 3));
  let nTerms = 0;
  let dfs = new Int32Array(1 << 12);
  let total = 0;
  for (const p of parts) total += p.locals.length;
  const docs: Doc[] = [];
  const lens = new Int32Array(total);
  const tags: Set<string>[] = [];
  const titles: string[] = [];
  const lower: (string | undefined)[] = [];
  /** Per part: local document -> merged number (-1: left out); its term id -> merged term id (-1: no live posting). */
  const docMaps: Int32Array[] = [];
  const termMaps: Int32Array[] = [];
  let work = 0;
  for (const { seg, locals } of parts) {
    const map = new Int32Array(seg.docs.length).fill(-1);
    for (const l of locals) {
      map[l] = docs.length;
      lens[docs.length] = seg.lens[l];
      docs.push(seg.docs[l]);
      tags.push(seg.tags[l]);
      titles.push(seg.titles[l]);
      lower.push(seg.lower[l]);
    }
    docMaps.push(map);
    work += locals.length;
    const termMap = new Int32Array(seg.offsets.length - 1).fill(-1);
    termMaps.push(termMap);
    const allLive = locals.length === seg.docs.length;
    const { offsets, postDoc } = seg;
    /** Postings of term t whose document is kept. */
    const liveCount = (t: number): number => {
      if (allLive) return offsets[t + 1] - offsets[t];
      let c = 0;
      for (let k = offsets[t]; k < offsets[t + 1]; k++) if (map[postDoc[k]] >= 0) c++;
      work += offsets[t + 1] - offsets[t];
      return c;
    };
    /** Term t of this part, with c live postings, under merged id `id` (new when it is `nTerms`). */
    const counted = (t: number, c: number, id: number): void => {
      if (id === nTerms) {
        nTerms++;
        if (nTerms > dfs.length) dfs = grown(dfs, nTerms);
      }
      dfs[id] += c;
      termMap[t] = id;
    };
    const w = seg.wordIds.entries();
    for (let q = 0; q < w.slots.length; q++) {
      const slots = w.slots[q];
      const hashes = w.hashes[q];
      const ids = w.ids[q];
      for (let i = 0; i < slots.length; i++) {
        if (slots[i] < 0) continue;
        const t = ids[i];
        const c = liveCount(t);
        if (c > 0) counted(t, c, wordIds.getOrAddHashed(seg.wordIds.words[slots[i]], hashes[i], nTerms));
        if (++work >= CHECK_UNITS) {
          units += work;
          work = 0;
          if (spent()) yield;
        }
      }
    }
    const k = seg.cjkIds.entries();
    for (let q = 0; q < k.keys.length; q++) {
      const keys = k.keys[q];
      const vals = k.vals[q];
      for (let i = 0; i < keys.length; i++) {
        if (keys[i] < 0) continue;
        const t = vals[i];
        const c = liveCount(t);
        if (c > 0) counted(t, c, cjkIds.getOrAdd(keys[i], nTerms));
        if (++work >= CHECK_UNITS) {
          units += work;
          work = 0;
          if (spent()) yield;
        }
      }
    }
  }
  const offsets = yield* offsetSteps(dfs, nTerms);
  const fill = dfs;
  fill.set(offsets.subarray(0, nTerms));
  const nPairs = offsets[nTerms];
  const postDoc = new Int32Array(nPairs);
  const postFreq = new Int32Array(nPairs);
  // Part by part, each part's postings by its local order: every term's postings come out by document.
  for (let s = 0; s < parts.length; s++) {
    const seg = parts[s].seg;
    const map = docMaps[s];
    const termMap = termMaps[s];
    for (let t = 0; t < termMap.length; t++) {
      const id = termMap[t];
      if (id < 0) continue;
      for (let k = seg.offsets[t]; k < seg.offsets[t + 1]; k++) {
        const d = map[seg.postDoc[k]];
        if (d < 0) continue;
        const slot = fill[id]++;
        postDoc[slot] = d;
        postFreq[slot] = seg.postFreq[k];
      }
      work += 1 + seg.offsets[t + 1] - seg.offsets[t];
      if (work >= CHECK_UNITS) {
        units += work;
        work = 0;
        if (spent()) yield;
      }
    }
  }
  units += work;
  const { sortedWords, sortedCjk } = yield* sortedTermSteps(wordIds, cjkIds);
  docsMerged += docs.length;
  return { docs, cjkIds, wordIds, offsets, postDoc, postFreq, lens, tags, titles, sortedWords, sortedCjk, lower };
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
    /** The index of the list before, when only these positions changed (placed from `where`). */
    from?: { prev: SearchIndex; changed: readonly number[]; where: Int32Array },
  ) {
    const n = docs.length;
    this.n = n;
    if (from && from.prev.n === n) {
      // A save: the figures of the other documents are copied, not gathered again.
      const { prev, changed, where } = from;
      this.lens = prev.lens.slice();
      this.tags = prev.tags.slice();
      this.titles = prev.titles.slice();
      let sum = prev.avgLen * n;
      for (const i of changed) {
        const seg = segs[where[2 * i]];
        const l = where[2 * i + 1];
        sum += seg.lens[l] - this.lens[i];
        this.lens[i] = seg.lens[l];
        this.tags[i] = seg.tags[l];
        this.titles[i] = seg.titles[l];
      }
      docsPlanned += changed.length;
      this.avgLen = n === 0 ? 0 : sum / n;
      return;
    }
    docsPlanned += n;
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
    // Two sorted streams per segment, its words and its CJK terms, read as texts.
    const streams: { text: (i: number) => string; n: number; at: number }[] = [];
    for (const seg of this.segs) {
      const words = seg.sortedWords;
      streams.push({ text: (i) => words[i], n: words.length, at: lowerBound(words, prefix) });
      const cjk = seg.sortedCjk;
      const text = (i: number) => orderKeyText(cjk[i]);
      let lo = 0;
      let hi = cjk.length;
      while (lo < hi) {
        const mid = (lo + hi) >>> 1;
        if (text(mid) < prefix) lo = mid + 1;
        else hi = mid;
      }
      streams.push({ text, n: cjk.length, at: lo });
    }
    const head = (st: (typeof streams)[number]) => (st.at < st.n ? st.text(st.at) : undefined);
    const out: string[] = [];
    let prev: string | null = null;
    while (out.length < limit) {
      let best = -1;
      let bestText = "";
      for (let s = 0; s < streams.length; s++) {
        const t = head(streams[s]);
        if (t === undefined || !t.startsWith(prefix)) continue;
        if (best < 0 || t < bestText) {
          best = s;
          bestText = t;
        }
      }
      if (best < 0) break;
      streams[best].at++;
      if (bestText === prev) continue;
      prev = bestText;
      if (this.hasLive(bestText)) out.push(bestText);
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
// replaced texts is rewritten from its live documents; both from postings, so
// each text is tokenized once over any run of saves or batches landing.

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
  /** Per position: the segment (-1: none) and the local document holding it. */
  where: Int32Array;
  /** Made from the list before: its index and the positions that changed. */
  from?: { prev: SearchIndex; changed: number[] };
}

/**
 * The last list whose index was made, with the pool as it was then: the next
 * list (one save later, the same length, the same document objects but a
 * few) is planned from it in work proportional to the change.
 */
let last: { docs: readonly Doc[]; idx: SearchIndex; where: Int32Array } | null = null;

/** Whether the pool still holds every segment of the last index (a merge may have replaced some). */
function lastInPool(segs: readonly Segment[]): boolean {
  const kept = new Set(pool);
  return segs.every((s) => kept.has(s));
}

/** A plan for a list that differs from the last one at a few positions only; null otherwise. */
function planFromLast(docs: readonly Doc[]): Plan | null {
  const l = last;
  if (!l || !lastInPool(l.idx.segs)) return null;
  if (l.docs.length !== docs.length) return planByPosition(l, docs);
  const changed: number[] = [];
  // One identity comparison per document: the content index shares the
  // entries a save left alone.
  for (let i = 0; i < docs.length; i++)
    if (docs[i] !== l.docs[i]) {
      changed.push(i);
      if (changed.length > QUICK_DERIVE_DOCS) return planByPosition(l, docs);
    }
  const prev = l.idx;
  const where = l.where.slice();
  // Only the arrays of segments that lose a document are copied.
  const pos = prev.pos.slice();
  const copied = new Set<number>();
  const missing: number[] = [];
  let missingChars = 0;
  for (const i of changed) {
    const s = where[2 * i];
    const at = where[2 * i + 1];
    docsPlanned++;
    if (s >= 0) {
      const d = prev.segs[s].docs[at];
      if (d.path === docs[i].path && d.content === docs[i].content) continue;
      if (!copied.has(s)) {
        copied.add(s);
        pos[s] = pos[s].slice();
      }
      pos[s][at] = -1;
      where[2 * i] = -1;
    }
    missing.push(i);
    missingChars += docs[i].content.length;
  }
  return { segs: prev.segs.slice(), pos, missing, missingChars, where, from: { prev, changed } };
}

/**
 * A plan for a list whose documents stand where the last one's did, as
 * fresh objects (the content index makes its list anew at a wide change)
 * and with notes added at its end or the texts of a few replaced: notes
 * landing by the batch during a download. A comparison per position instead
 * of a lookup of every path; null when the notes have moved (one removed or
 * renamed), which the plan by path handles.
 */
function planByPosition(l: NonNullable<typeof last>, docs: readonly Doc[]): Plan | null {
  const prev = l.idx;
  const n = docs.length;
  const kept = Math.min(n, l.docs.length);
  const where = new Int32Array(2 * n).fill(-1);
  where.set(l.where.subarray(0, 2 * kept));
  const pos = prev.pos.slice();
  const copied = new Set<number>();
  /** Takes the document at place k of segment s out of the plan (the last plan's positions are copied, not changed). */
  const unplace = (s: number, k: number) => {
    if (!copied.has(s)) {
      copied.add(s);
      pos[s] = pos[s].slice();
    }
    pos[s][k] = -1;
  };
  const drop = (i: number) => {
    const s = where[2 * i];
    if (s < 0) return;
    unplace(s, where[2 * i + 1]);
    where[2 * i] = -1;
  };
  const missing: number[] = [];
  const changed: number[] = [];
  let missingChars = 0;
  for (let i = 0; i < kept; i++) {
    const d = docs[i];
    const o = l.docs[i];
    if (d === o || (d.path === o.path && d.content === o.content)) continue;
    // Another note here: the notes have moved (one removed or renamed), and
    // by position every note after it would be taken for a new one.
    if (d.path !== o.path || changed.length >= QUICK_DERIVE_DOCS) return null;
    changed.push(i);
    drop(i);
    missing.push(i);
    missingChars += d.content.length;
  }
  // Notes past the end of the last list are new; the last list's tail is gone.
  for (let i = kept; i < n; i++) {
    missing.push(i);
    missingChars += docs[i].content.length;
  }
  if (l.docs.length > n) {
    const old = l.where;
    for (let i = n; i < l.docs.length; i++) {
      const s = old[2 * i];
      if (s >= 0) unplace(s, old[2 * i + 1]);
    }
  }
  docsPlanned += changed.length + (n - kept);
  // Segments left with no live document drop out of the plan, as in one made by path.
  const segs: Segment[] = [];
  const livePos: Int32Array[] = [];
  const renumber = new Int32Array(prev.segs.length).fill(-1);
  prev.segs.forEach((seg, s) => {
    if (copied.has(s) && !pos[s].some((at) => at >= 0)) return;
    renumber[s] = segs.length;
    segs.push(seg);
    livePos.push(pos[s]);
  });
  if (segs.length !== prev.segs.length) for (let i = 0; i < n; i++) if (where[2 * i] >= 0) where[2 * i] = renumber[where[2 * i]];
  return { segs, pos: livePos, missing, missingChars, where, from: n === prev.n && segs.length === prev.segs.length ? { prev, changed } : undefined };
}

/** The plan for a list: from the last one where only a few documents changed, else by path against the pool. */
function planOf(docs: readonly Doc[]): Plan {
  return planFromLast(docs) ?? planFor(docs, pool);
}

function planFor(docs: readonly Doc[], segs: readonly Segment[]): Plan {
  return runToEnd(planForSteps(docs, segs));
}

/** Documents planned between two looks at the clock. */
const PLAN_CHECK = 512;

/**
 * `planFor` in steps that pause once the slice is spent: with no index to
 * plan from (the first build of a large vault), a path lookup of every
 * document is a long task of its own.
 */
function* planForSteps(docs: readonly Doc[], segs: readonly Segment[]): Generator<void, Plan, void> {
  let w = 0;
  const step = () => (++w & (PLAN_CHECK - 1)) === 0 && ((units += PLAN_CHECK), spent());
  const n = docs.length;
  docsPlanned += n;
  const where = new Int32Array(2 * n).fill(-1);
  // The first position of each path, and a chain through repeats of it.
  const first = new Map<string, number>();
  const next = new Int32Array(n);
  for (let i = n - 1; i >= 0; i--) {
    const p = docs[i].path;
    next[i] = first.get(p) ?? -1;
    first.set(p, i);
    if (step()) yield;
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
      if (step()) yield;
    }
    if (live > 0) {
      for (let l = 0; l < p.length; l++)
        if (p[l] >= 0) {
          where[2 * p[l]] = out.length;
          where[2 * p[l] + 1] = l;
        }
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
      if (step()) yield;
    }
  return { segs: out, pos, missing, missingChars, where };
}

function runToEnd<T>(steps: Generator<void, T, void>): T {
  for (let r = steps.next(); ; r = steps.next()) if (r.done) return r.value;
}

/** Indexes a plan's missing documents into one more segment of the pool; the list's index. */
function completePlan(docs: readonly Doc[], plan: Plan, seg?: Segment): SearchIndex {
  if (plan.missing.length > 0) {
    const built = seg ?? runToEnd(buildSegmentSteps(plan.missing.map((i) => docs[i])));
    pool.push(built);
    plan.missing.forEach((i, l) => {
      plan.where[2 * i] = plan.segs.length;
      plan.where[2 * i + 1] = l;
    });
    plan.segs.push(built);
    plan.pos.push(Int32Array.from(plan.missing));
  }
  const idx = new SearchIndex(docs, plan.segs, plan.pos, plan.from && { ...plan.from, where: plan.where });
  cache.set(docs, idx);
  last = { docs, idx, where: plan.where };
  return idx;
}

interface Job {
  steps: Generator<void, Segment, void>;
  /** Segments the result replaces (a merge), none for new documents. */
  replaces: Segment[];
  /** The documents of the list it was started for that it indexes anew. */
  fresh: boolean;
  /** A merge's documents in order: the segment and local number each comes from. */
  sources?: { seg: Segment; l: number }[];
  /** New documents: the list they were started for and its plan, which the new segment completes. */
  planned?: { docs: readonly Doc[]; plan: Plan };
}

let job: Job | null = null;

function finishJob(seg: Segment) {
  const done = job!;
  job = null;
  pool = pool.filter((s) => !done.replaces.includes(s));
  // The list the new documents were indexed for is complete with them: its
  // plan is finished as it stands, instead of the next list (the next save)
  // being looked up by every path of the vault in one task.
  const planned = done.planned;
  if (planned && !cache.has(planned.docs) && planned.plan.segs.every((s) => pool.includes(s))) {
    completePlan(planned.docs, planned.plan, seg);
    return;
  }
  pool.push(seg);
  // New documents indexed behind are in no plan yet: the next list is planned by path.
  if (done.sources) moveLastInto(seg, done.replaces, done.sources);
  else last = null;
}

/**
 * A merge replaced segments: the last list's plan is moved onto the merged
 * segment (a pass over integers, no path looked up), so the next save's list
 * is still planned from it rather than by every path again.
 */
function moveLastInto(seg: Segment, replaces: readonly Segment[], sources: readonly { seg: Segment; l: number }[]) {
  const l = last;
  if (!l) return;
  const segs = l.idx.segs;
  const at = new Map<Segment, number>();
  segs.forEach((x, k) => at.set(x, k));
  if (!replaces.some((r) => at.has(r))) return;
  if (sources.length !== seg.docs.length || sources.some((src, k) => src.seg.docs[src.l] !== seg.docs[k])) {
    last = null;
    return;
  }
  const renumber = new Int32Array(segs.length);
  const keptSegs: Segment[] = [];
  const keptPos: Int32Array[] = [];
  segs.forEach((x, k) => {
    if (replaces.includes(x)) renumber[k] = -1;
    else {
      renumber[k] = keptSegs.length;
      keptSegs.push(x);
      keptPos.push(l.idx.pos[k]);
    }
  });
  const where = l.where.slice();
  for (let i = 0; i < where.length; i += 2) if (where[i] >= 0) where[i] = renumber[where[i]];
  const p = new Int32Array(seg.docs.length).fill(-1);
  sources.forEach((src, k) => {
    const s = at.get(src.seg);
    // A document replaced since the merge began is no longer claimed.
    const i = s === undefined ? -1 : l.idx.pos[s][src.l];
    if (i < 0) return;
    p[k] = i;
    where[2 * i] = keptSegs.length;
    where[2 * i + 1] = k;
  });
  keptSegs.push(seg);
  keptPos.push(p);
  for (let i = 0; i < where.length; i += 2)
    if (where[i] < 0 && l.idx.n > 0) {
      // A position the plan had placed lost its segment: plan by path next time.
      last = null;
      return;
    }
  const idx = new SearchIndex(l.docs, keptSegs, keptPos, { prev: l.idx, changed: [], where });
  cache.set(l.docs, idx);
  last = { docs: l.docs, idx, where };
}

function sizeClass(seg: Segment): number {
  let c = 0;
  for (let k = seg.docs.length; k >= SIZE_UNIT; k = Math.floor(k / MERGE_FAN)) c++;
  return c;
}

/** The merge a covered list's pool is due for, if any. */
function mergeDue(plan: Plan): Job | null {
  const partOf = (s: number): MergePart => {
    const locals: number[] = [];
    const p = plan.pos[s];
    for (let l = 0; l < p.length; l++) if (p[l] >= 0) locals.push(l);
    return { seg: plan.segs[s], locals };
  };
  const job = (list: number[]): Job => {
    const parts = list.map(partOf);
    const sources = parts.flatMap(({ seg, locals }) => locals.map((l) => ({ seg, l })));
    return { steps: mergeSegmentSteps(parts), replaces: parts.map((p) => p.seg), fresh: false, sources };
  };
  // A segment mostly of replaced texts is rewritten from its live documents.
  for (let s = 0; s < plan.segs.length; s++) {
    if (plan.segs[s].docs.length < 16) continue;
    let live = 0;
    for (const at of plan.pos[s]) if (at >= 0) live++;
    if (live * 2 < plan.segs[s].docs.length) return job([s]);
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
    if (list.length >= MERGE_FAN) return job(list);
  }
  return null;
}

/** The index of a documents list, built on first use (at once, finishing any build under way) and kept while the list lives. */
export function searchIndexOf(docs: readonly Doc[]): SearchIndex {
  const hit = cache.get(docs);
  if (hit) return hit;
  // New documents under way are needed now. A merge is not: the segments it
  // replaces hold its documents until it is done, so it goes on behind.
  if (job?.fresh) {
    finishJob(runToEnd(job.steps));
    const done = cache.get(docs);
    if (done) return done;
  }
  const plan = planOf(docs);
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
  // Each kept document stands for one of the list's at most: a list longer
  // than all of them by many (the first build of a vault) is not ready, known
  // without planning it (a pass over every path, in the render that asks).
  let kept = 0;
  for (const seg of pool) kept += seg.docs.length;
  if (docs.length - kept > QUICK_DERIVE_DOCS) return false;
  const plan = planOf(docs);
  if (plan.missingChars > QUICK_DERIVE_CHARS || plan.missing.length > QUICK_DERIVE_DOCS) return false;
  completePlan(docs, plan);
  mergeBehind(docs);
  return true;
}

// The background builder: one job at a time, for the newest list asked for.
let target: readonly Doc[] | null = null;
let waiters: { docs: readonly Doc[]; resolve: () => void; wanted: boolean }[] = [];
let running = false;

// Slices run as background tasks, after whatever input and rendering wait,
// and not at all while the user is typing or pointing: the build resumes once
// input has been quiet a moment (a search that needs it meanwhile finishes it
// at once).
const INPUT_QUIET_MS = 300;
let lastInput = Number.NEGATIVE_INFINITY;
if (typeof window !== "undefined" && typeof window.addEventListener === "function") {
  const heard = () => {
    lastInput = clock();
  };
  for (const type of ["keydown", "pointerdown", "wheel", "touchstart"]) window.addEventListener(type, heard, { capture: true, passive: true });
}
type PostTask = (cb: () => void, opts: { priority: "background" }) => Promise<unknown>;
const nextTask = (): Promise<void> => {
  const post = (globalThis as { scheduler?: { postTask?: PostTask } }).scheduler?.postTask;
  if (post) return post.call((globalThis as { scheduler?: unknown }).scheduler, () => undefined, { priority: "background" }).then(() => undefined);
  if (typeof MessageChannel === "function") {
    return new Promise<void>((r) => {
      const ch = new MessageChannel();
      ch.port1.onmessage = () => {
        ch.port1.close();
        r();
      };
      ch.port2.postMessage(null);
    });
  }
  return new Promise<void>((r) => setTimeout(r, 0));
};
/**
 * A build nobody waits for (made ahead, for the first search) waits for a
 * longer pause: the gap between two sentences is not one, and its work and
 * garbage would land in the next sentence.
 */
const SPECULATIVE_QUIET_MS = 2000;
let speculative = false;
/** Wakes a builder waiting out a speculative pause (a search now waits for it). */
let wake: (() => void) | null = null;
const defaultPause = async (): Promise<void> => {
  await nextTask();
  for (;;) {
    const need = speculative ? SPECULATIVE_QUIET_MS : INPUT_QUIET_MS;
    const quiet = clock() - lastInput;
    if (quiet >= need) return;
    await new Promise<void>((r) => {
      wake = r;
      setTimeout(r, need - quiet);
    });
    wake = null;
  }
};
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
    // Even the first plan and slice wait like any slice: they do not add to
    // the task that asked (a pane opening, a render).
    await pauseFn();
    for (;;) {
      settle();
      if (!job) {
        const t = target;
        if (!t) return;
        let plan = planFromLast(t);
        if (!plan) {
          // Planned against the pool in slices too (every document looked up by path).
          sliceStart = clock();
          units = 0;
          const steps = planForSteps(t, pool);
          for (let r = steps.next(); ; r = steps.next()) {
            if (r.done) {
              plan = r.value;
              break;
            }
            if (units > maxStepUnits) maxStepUnits = units;
            await pauseFn();
            sliceStart = clock();
            units = 0;
          }
        }
        pool = [...plan.segs];
        if (plan.missing.length > 0) {
          job = { steps: buildSegmentSteps(plan.missing.map((i) => t[i])), replaces: [], fresh: true, planned: { docs: t, plan } };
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
      units = 0;
      const r = job.steps.next();
      if (units > maxStepUnits) maxStepUnits = units;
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
  return warm(docs, pause, false);
}

/**
 * Builds the index of a list ahead of the first search: as `warmSearchIndex`,
 * but its slices wait for a longer pause in the user's input, unless a
 * search comes to wait for it meanwhile.
 */
export function prepareSearchIndex(docs: readonly Doc[]): Promise<void> {
  return warm(docs, undefined, true);
}

function warm(docs: readonly Doc[], pause: (() => Promise<void>) | undefined, ahead: boolean): Promise<void> {
  pauseFn = pause ?? defaultPause;
  if (!ahead) {
    speculative = false;
    wake?.();
  } else if (!waiters.some((w) => w.wanted)) speculative = true;
  if (cache.has(docs)) return Promise.resolve();
  const ready = searchIndexReady(docs);
  target = docs;
  const done = ready ? Promise.resolve() : new Promise<void>((resolve) => waiters.push({ docs, resolve, wanted: !ahead }));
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
  last = null;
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
