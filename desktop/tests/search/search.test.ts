import { describe, expect, it, beforeEach } from "vitest";
import { dropSearchCache, expandPrefix, KeyTable, WordTable, rankNotes, searchIndexOf, searchIndexReady, searchIndexStats, setSearchSliceBudget, warmSearchIndex, type SearchHit } from "../../src/search/searchIndex";
import { extractTags, isCjk, parseQuery, previewLines, queryTerms, tagIndex, tokenize, type Doc } from "../../src/search/text";
import { growth } from "../support/growth";

/** The ranking written out plainly, straight from the rules, to hold the fast one against. */
function naiveRank(docs: readonly Doc[], query: string, limit = 30): SearchHit[] {
  const pq = parseQuery(query);
  if (!pq.text && !pq.phrase) return [];
  const n = docs.length;
  const postings = new Map<string, Map<number, number>>();
  const lens: number[] = [];
  docs.forEach((d, i) => {
    const toks = tokenize(d.content);
    lens.push(toks.length);
    for (const t of toks) {
      let m = postings.get(t);
      if (!m) postings.set(t, (m = new Map()));
      m.set(i, (m.get(i) ?? 0) + 1);
    }
  });
  const sorted = [...postings.keys()].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  const titles = docs.map((d) => d.path.slice(d.path.lastIndexOf("/") + 1).replace(/\.(md|markdown)$/i, "").toLowerCase());
  const avg = n ? lens.reduce((a, b) => a + b, 0) / n || 1 : 1;
  const qts = queryTerms(pq.text);
  const scores = new Map<number, number>();
  let cand: number[] = [];
  if (qts.length === 0) cand = docs.map((_, i) => i);
  qts.forEach((qt, qi) => {
    const set: number[] = [];
    const expanded = qt.prefix ? expandPrefix(sorted, qt.term, 64) : postings.has(qt.term) ? [qt.term] : [];
    for (const t of expanded) {
      const m = postings.get(t)!;
      const df = m.size;
      const idf = Math.log(1 + (n - df + 0.5) / (df + 0.5));
      for (const [d, f] of [...m].sort((a, b) => a[0] - b[0])) {
        scores.set(d, (scores.get(d) ?? 0) + (idf * f * 2.2) / (f + 1.2 * (0.25 + (0.75 * lens[d]) / avg)));
        if (!set.includes(d)) set.push(d);
      }
    }
    titles.forEach((t, d) => {
      if (t.includes(qt.term)) {
        scores.set(d, (scores.get(d) ?? 0) + 6);
        if (!set.includes(d)) set.push(d);
      }
    });
    if (qi === 0) cand = set;
    else cand = cand.length < set.length ? cand.filter((d) => set.includes(d)) : set.filter((d) => cand.includes(d));
  });
  const hits = cand
    .filter((d) => {
      const doc = docs[d];
      if (pq.pathFilter !== null && !doc.path.toLowerCase().includes(pq.pathFilter)) return false;
      if (pq.tagFilter !== null && !extractTags(doc.content).some((t) => t.toLowerCase() === pq.tagFilter)) return false;
      if (pq.phrase !== null && !doc.content.toLowerCase().includes(pq.phrase)) return false;
      return true;
    })
    .map((d) => ({ path: docs[d].path, score: scores.get(d) ?? (pq.phrase !== null ? 5 : 0), preview: previewLines(docs[d].content, qts.map((q) => q.term), pq.phrase) }));
  hits.sort((a, b) => b.score - a.score);
  return hits.slice(0, limit);
}

beforeEach(() => dropSearchCache());

describe("tokenizer", () => {
  it.each([
    ["笔记本", ["笔记", "记本"]],
    ["笔", ["笔"]],
    ["Hello-World", ["hello", "world"]],
    ["café", ["caf"]],
    ["ひらがなカタカナ", ["ひら", "らが", "がな", "なカ", "カタ", "タカ", "カナ"]],
    ["用Vue3写app_v2，很好", ["用", "vue3", "写", "app_v2", "很好"]],
    ["2026年 12 月", ["2026", "年", "12", "月"]],
    ["한국어 #tag", ["tag"]],
    ["", []],
  ])("%s", (text, want) => expect(tokenize(text)).toEqual(want));

  it("marks lone CJK characters as prefixes and knows the ranges", () => {
    expect(queryTerms("笔 a 笔记")).toEqual([
      { term: "笔", prefix: true },
      { term: "a", prefix: false },
      { term: "笔记", prefix: false },
    ]);
    expect([isCjk("あ"), isCjk("ー"), isCjk("㐀"), isCjk("豈"), isCjk("한"), isCjk("a")]).toEqual([true, true, true, true, false, false]);
  });
});

describe("tags", () => {
  it.each([
    ["---\ntags: [a, 'b', \"c d\"]\n---\nbody #e", ["a", "b", "c d", "e"]],
    ["---\ntags:\n  - x\n  - y\ntitle: t\n  - z\n---\n", ["x", "y"]],
    ["---\r\ntags: [a]\r\n---\r\n#inline", ["inline"]],
    ["#123 #12a C#sharp （#读书） 【#乐】 #a.b #dup #dup", ["12a", "读书", "乐", "a", "dup"]],
    ["#Work and #work", ["Work", "work"]],
    ["no tags here", []],
  ])("%s", (text, want) => expect(extractTags(text)).toEqual(want));

  it("survives a million # and indexes tags by path", () => {
    expect(extractTags("#".repeat(1_000_000))).toEqual([]);
    const idx = tagIndex([
      { path: "b.md", content: "#x #Y" },
      { path: "a.md", content: "#x" },
      { path: "a.md", content: "#x" },
    ]);
    expect([...idx]).toEqual([
      ["x", ["a.md", "b.md"]],
      ["Y", ["b.md"]],
    ]);
  });
});

describe("query parsing", () => {
  it.each([
    ['foo "Exact Words" path:Dir/ tag:#Work bar', { text: "foo       bar", phrase: "exact words", pathFilter: "dir/", tagFilter: "work" }],
    ['"unbalanced quote', { text: '"unbalanced quote', phrase: null, pathFilter: null, tagFilter: null }],
    ["tag: word", { text: "tag: word", phrase: null, pathFilter: null, tagFilter: null }],
    ['""', { text: '""', phrase: null, pathFilter: null, tagFilter: null }],
    ["  MiXed  ", { text: "mixed", phrase: null, pathFilter: null, tagFilter: null }],
  ])("%s", (q, want) => expect(parseQuery(q)).toEqual(want));
});

const corpus: Doc[] = [
  { path: "a.md", content: "apple banana\napple" },
  { path: "dir/b.md", content: "banana cherry banana banana" },
  { path: "c.md", content: "我的笔记本\n毛笔 字" },
  { path: "笔记.md", content: "nothing here #tag1" },
  { path: "e.md", content: "---\ntags: [Work]\n---\n笔 alone\n\"quoted words\" here" },
];

describe("ranking", () => {
  it("gives the BM25 numbers on a tiny corpus", () => {
    const hits = rankNotes(corpus, "apple");
    expect(hits.map((h) => h.path)).toEqual(["a.md"]);
    // N = 5, df = 1, lens: 3, 4, 4, 3, 9 (tags, alone, quoted, words, here) => avg
    const lens = [3, 4, 4, 3, 9];
    const avg = lens.reduce((a, b) => a + b) / 5;
    const idf = Math.log(1 + (5 - 1 + 0.5) / 1.5);
    expect(hits[0].score).toBeCloseTo((idf * 2 * 2.2) / (2 + 1.2 * (0.25 + (0.75 * 3) / avg)), 12);
    expect(hits[0].preview).toEqual([
      { line: 1, text: "apple banana" },
      { line: 2, text: "apple" },
    ]);
  });

  it.each([
    ["笔记本", ["c.md"]],
    ["笔", ["c.md", "e.md", "笔记.md"]],
    ['"quoted words"', ["e.md"]],
    ["path:dir banana", ["dir/b.md"]],
    ["tag:work 笔", ["e.md"]],
    ["tag:#TAG1 nothing", ["笔记.md"]],
    ["path:dir", []],
    ["tag:", []],
    ["!!! ...", ["a.md", "dir/b.md", "c.md", "笔记.md", "e.md"]],
    ["한국", ["a.md", "dir/b.md", "c.md", "笔记.md", "e.md"]],
  ])("%s", (q, want) => expect(rankNotes(corpus, q).map((h) => h.path).sort()).toEqual([...want].sort()));

  it("scores phrase-only hits 5 in document order and title-only hits 6", () => {
    const docs: Doc[] = [
      { path: "x.md", content: "one two" },
      { path: "y.md", content: "ONE two" },
      { path: "two.md", content: "zzz" },
    ];
    expect(rankNotes(docs, '"one two"').map((h) => [h.path, h.score])).toEqual([
      ["x.md", 5],
      ["y.md", 5],
    ]);
    const t = rankNotes(docs, "zzz two").find((h) => h.path === "two.md")!;
    expect(t.score).toBeGreaterThan(6);
    expect(rankNotes(docs, "two").map((h) => h.path)).toEqual(["two.md", "x.md", "y.md"]);
  });

  it("keeps the candidates' order among equal scores", () => {
    const docs: Doc[] = ["d.md", "c.md", "b.md", "a.md"].map((path) => ({ path, content: "same words" }));
    expect(rankNotes(docs, "same words").map((h) => h.path)).toEqual(["d.md", "c.md", "b.md", "a.md"]);
    expect(rankNotes(docs, "?").map((h) => h.score)).toEqual([0, 0, 0, 0]);
  });

  it("handles hostile queries without stalling", () => {
    const long = "字".repeat(10_000);
    expect(rankNotes(corpus, long)).toEqual([]);
    // Only the title "a" holds "a"; the terms past the cap add nothing.
    expect(rankNotes(corpus, "a ".repeat(5_000)).map((h) => [h.path, h.score])).toEqual([["a.md", 6 * 256]]);
    expect(rankNotes(corpus, '"' + "x".repeat(10_000))).toEqual([]);
    // Linear in the query's length at most: quadratic work would grow 64 times.
    const hostile = (k: number) => {
      rankNotes(corpus, "字".repeat(k));
      rankNotes(corpus, "a ".repeat(k >> 1));
      rankNotes(corpus, '"' + "x".repeat(k));
    };
    expect(growth(hostile, 10_000 / 8, 8)).toBeLessThan(24);
  });

  it("caps at the limit", () => {
    const docs = Array.from({ length: 80 }, (_, i) => ({ path: `n${i}.md`, content: "word" }));
    expect(rankNotes(docs, "word", 60)).toHaveLength(60);
  });
});

/** A small random vocabulary so terms collide and ties happen. */
function randomCorpus(rnd: () => number, n: number): Doc[] {
  const zh = "笔记本子毛笔字我的你好世界";
  const en = ["apple", "banana", "note", "sync", "a", "b_c", "x1"];
  return Array.from({ length: n }, (_, i) => {
    const parts: string[] = [];
    const m = 1 + Math.floor(rnd() * 12);
    for (let k = 0; k < m; k++) {
      if (rnd() < 0.5) parts.push(Array.from({ length: 1 + Math.floor(rnd() * 4) }, () => zh[Math.floor(rnd() * zh.length)]).join(""));
      else parts.push(en[Math.floor(rnd() * en.length)]);
      if (rnd() < 0.2) parts.push("\n");
      if (rnd() < 0.1) parts.push("#" + en[Math.floor(rnd() * en.length)]);
    }
    const dir = rnd() < 0.3 ? "d" + Math.floor(rnd() * 3) + "/" : "";
    const title = rnd() < 0.2 ? zh.slice(0, 2) + i : "n" + i;
    return { path: `${dir}${title}.md`, content: parts.join(" ") };
  });
}

/** Waits until the merges behind have stopped (no document merged for a good while). */
async function mergesDone() {
  let seen = -1;
  let still = 0;
  for (let i = 0; i < 100_000 && still < 200; i++) {
    await new Promise((r) => setTimeout(r, 0));
    const m = searchIndexStats().docsMerged;
    still = m === seen ? still + 1 : 0;
    seen = m;
  }
}

function lcg(seed: number) {
  let s = seed >>> 0;
  return () => ((s = (Math.imul(s, 1664525) + 1013904223) >>> 0) / 2 ** 32);
}

describe("the fast index against the plain computation", () => {
  const queries = ["笔", "笔记", "我 apple", "note sync", '"apple banana"', "path:d1 笔", "tag:apple 字", "a", "n1", "b_c 世界", "好", "!"];
  it("agrees across random corpora and a run of edits", () => {
    const rnd = lcg(7);
    let docs = randomCorpus(rnd, 120);
    for (let round = 0; round < 30; round++) {
      for (const q of queries) expect(rankNotes(docs, q, 1000), `${round} ${q}`).toEqual(naiveRank(docs, q, 1000));
      // One edit, add or removal per round keeps the reused segments in play.
      const next = [...docs];
      const r = rnd();
      const i = Math.floor(rnd() * next.length);
      if (r < 0.5) next[i] = { path: next[i].path, content: next[i].content + " 笔记 note" };
      else if (r < 0.8) next.push({ path: `new${round}.md`, content: "你好 apple 笔" });
      else next.splice(i, 1);
      docs = next;
    }
  });

  it("reuses the index of an unchanged list and drops the dead documents of a changed one", () => {
    const docs: Doc[] = [
      { path: "a.md", content: "kiwi" },
      { path: "b.md", content: "lime" },
    ];
    expect(searchIndexOf(docs)).toBe(searchIndexOf(docs));
    const next = [{ path: "a.md", content: "lemon" }, docs[1]];
    expect(rankNotes(next, "kiwi")).toEqual([]);
    expect(rankNotes(next, "lemon").map((h) => h.path)).toEqual(["a.md"]);
    expect(searchIndexOf(next).n).toBe(2);
  });
});

describe("building without holding up the page", () => {
  it("builds in slices with pauses, and a search during the build finishes it at once", async () => {
    const rnd = lcg(3);
    const docs = randomCorpus(rnd, 2000);
    let pauses = 0;
    await warmSearchIndex(docs, async () => void pauses++);
    expect(pauses).toBeGreaterThanOrEqual(4);
    expect(searchIndexReady(docs)).toBe(true);
    expect(rankNotes(docs, "笔记 apple", 100)).toEqual(naiveRank(docs, "笔记 apple", 100));

    dropSearchCache();
    const other = randomCorpus(rnd, 2000);
    expect(searchIndexReady(other)).toBe(false);
    let release!: () => void;
    const warm = warmSearchIndex(other, () => new Promise<void>((r) => (release = r)));
    expect(searchIndexReady(other)).toBe(false);
    expect(rankNotes(other, "sync", 50)).toEqual(naiveRank(other, "sync", 50));
    release();
    await warm;
    // A small change is derived at once.
    const changed = [...other];
    changed[5] = { path: changed[5].path, content: "fresh words" };
    expect(searchIndexReady(changed)).toBe(true);
    expect(rankNotes(changed, "fresh").map((h) => h.path)).toEqual([changed[5].path]);
  });

  it("notes landing by the hundred are indexed in slices beside the kept index, never in one go", async () => {
    const rnd = lcg(11);
    const docs = randomCorpus(rnd, 2000);
    await warmSearchIndex(docs, async () => undefined);
    // A batch of an import: 200 long notes (a tenth of the list) at once.
    const landed = randomCorpus(rnd, 200).map((d, i) => ({ path: `landed/${i}.md`, content: d.content.repeat(80) }));
    const grown = [...docs, ...landed];
    expect(searchIndexReady(grown)).toBe(false);
    let pauses = 0;
    await warmSearchIndex(grown, async () => void pauses++);
    expect(pauses).toBeGreaterThanOrEqual(1);
    expect(searchIndexReady(grown)).toBe(true);
    for (const q of ["笔记 apple", "sync", "landed"]) expect(rankNotes(grown, q, 100)).toEqual(naiveRank(grown, q, 100));
  });
});

describe("every step of a background build is bounded", () => {
  it("pauses within a few thousand work units in every phase, whatever the notes, and still ranks as the plain computation", async () => {
    const rnd = lcg(21);
    // A long note of many distinct CJK pairs and words beside ordinary ones:
    // its tokenizing, its postings and the term lists each far over a step.
    const han = (k: number) => String.fromCharCode(0x4e00 + k);
    const parts: string[] = [];
    for (let k = 0; k < 20_000; k++) parts.push(han(Math.floor(rnd() * 2500)) + han(Math.floor(rnd() * 2500)) + " w" + k);
    const docs = [...randomCorpus(rnd, 300), { path: "long.md", content: parts.join(" ") }, ...randomCorpus(rnd, 300).map((d) => ({ ...d, path: "b/" + d.path }))];
    setSearchSliceBudget(0);
    try {
      let pauses = 0;
      await warmSearchIndex(docs, async () => void pauses++);
      expect(searchIndexReady(docs)).toBe(true);
      expect(pauses).toBeGreaterThan(100);
      expect(searchIndexStats().maxStepUnits).toBeGreaterThan(0);
      expect(searchIndexStats().maxStepUnits).toBeLessThanOrEqual(3 * 4096);
    } finally {
      setSearchSliceBudget(8);
    }
    for (const q of ["w1234 一", han(7) + han(9) + " sync"]) expect(rankNotes(docs, q, 100), q).toEqual(naiveRank(docs, q, 100));
  });
});

describe("a first build of a large vault", () => {
  it("plans its list in slices too, before it indexes a note", async () => {
    dropSearchCache();
    const docs = Array.from({ length: 20_000 }, (_, i) => ({ path: `d${i % 9}/n${i}.md`, content: "w" + i }));
    const before = searchIndexStats().docsIndexed;
    setSearchSliceBudget(0);
    try {
      let planning = 0;
      await warmSearchIndex(docs, async () => {
        if (searchIndexStats().docsIndexed === before) planning++;
      });
      // Each lookup of every path is a step of its own, not one long task.
      expect(planning).toBeGreaterThanOrEqual(20);
      expect(searchIndexReady(docs)).toBe(true);
    } finally {
      setSearchSliceBudget(8);
    }
    expect(rankNotes(docs, "w12345", 5).map((h) => h.path)).toContain("d6/n12345.md");
  });
});

describe("the CJK term table grows in bounded steps", () => {
  it("no insertion moves more than a small share of the keys, and all grows together move at most twice the keys", () => {
    for (const n of [1_000, 50_000, 400_000]) {
      const t = new KeyTable();
      // Keys as the index makes them: pairs of CJK ordinals above the single characters.
      const key = (i: number) => 28_288 + i * 1999;
      let wrong = 0;
      for (let i = 0; i < n; i++) if (t.getOrAdd(key(i), i) !== i) wrong++;
      expect(wrong).toBe(0);
      expect(t.size).toBe(n);
      expect(t.moved, `${n} keys`).toBeLessThanOrEqual(2 * n);
      // One table over every key would move half of them in its last grow.
      if (n >= 50_000) expect(t.maxMoved, `${n} keys`).toBeLessThanOrEqual(n / 16);
      for (let i = 0; i < n; i += 97) expect(t.get(key(i))).toBe(i);
      expect(t.get(key(n))).toBe(-1);
      expect([...t.allKeys()].length).toBe(n);
    }
  });

  it("words are found by a stretch of the text, the same word always under its first id", () => {
    const t = new WordTable();
    const hash = (w: string) => {
      let h = 0x811c9dc5 | 0;
      for (let k = 0; k < w.length; k++) h = Math.imul(h ^ w.charCodeAt(k), 0x01000193);
      return h;
    };
    const n = 60_000;
    const text = Array.from({ length: n }, (_, i) => "w" + i.toString(36)).join(" ");
    let at = 0;
    for (let i = 0; i < n; i++) {
      const end = text.indexOf(" ", at) < 0 ? text.length : text.indexOf(" ", at);
      expect(t.getOrAdd(text, at, end, hash(text.slice(at, end)), i) === i || `word ${i}`).toBe(true);
      at = end + 1;
    }
    expect(t.size).toBe(n);
    // Known words keep their id and add nothing; lookups by string agree.
    expect(t.getOrAdd(" w2s ", 1, 4, hash("w2s"), 999_999)).toBe(t.get("w2s"));
    expect(t.get("w2s")).toBe(parseInt("2s", 36));
    expect(t.size).toBe(n);
    expect(t.get("w")).toBe(-1);
    expect(t.get("")).toBe(-1);
    expect(t.words.slice(0, 3)).toEqual(["w0", "w1", "w2"]);
  });

  it("a note of a hundred thousand distinct pairs is built within the step bound, its table's grows counted", async () => {
    const han = (k: number) => String.fromCharCode(0x4e00 + k);
    const words: string[] = [];
    for (let k = 0; k < 100_000; k++) words.push(han(k % 400) + han(Math.floor(k / 400)), "x" + k);
    const docs = [{ path: "pairs.md", content: words.join(" ") }, ...randomCorpus(lcg(5), 50)];
    dropSearchCache();
    setSearchSliceBudget(0);
    try {
      await warmSearchIndex(docs, async () => undefined);
      expect(searchIndexReady(docs)).toBe(true);
      expect(searchIndexStats().maxStepUnits).toBeLessThanOrEqual(3 * 4096);
    } finally {
      setSearchSliceBudget(8);
    }
    for (const q of [han(7) + han(9), han(399) + han(249), "x99999"]) expect(rankNotes(docs, q, 10).map((h) => h.path), q).toEqual(["pairs.md"]);
  });
});

describe("the index grows with the change, not with the vault", () => {
  const quick = async () => undefined;

  it("a save indexes the saved note only, at any vault size, and a run of saves stays cheap", async () => {
    for (const size of [500, 4000]) {
      dropSearchCache();
      const rnd = lcg(size);
      let docs = randomCorpus(rnd, size);
      await warmSearchIndex(docs, quick);
      const before = searchIndexStats().docsIndexed;
      const planned = searchIndexStats().docsPlanned;
      const next = [...docs];
      next[7] = { path: next[7].path, content: next[7].content + " saved" };
      expect(searchIndexReady(next)).toBe(true);
      expect(searchIndexStats().docsIndexed - before, `${size} notes`).toBe(1);
      // Nor is any other note looked up by path or placed again: the list is planned from the last.
      expect(searchIndexStats().docsPlanned - planned, `${size} notes`).toBeLessThanOrEqual(2);
      expect(rankNotes(next, "saved").map((h) => h.path)).toEqual([next[7].path]);
      // 200 saves with the merges behind them: each note tokenized a few times at most, few segments kept.
      docs = next;
      for (let r = 0; r < 200; r++) {
        const i = Math.floor(rnd() * docs.length);
        docs = [...docs];
        docs[i] = { path: docs[i].path, content: docs[i].content + " 笔记 edit" + r };
        await warmSearchIndex(docs, quick);
      }
      expect(searchIndexStats().docsIndexed - before, `${size} notes`).toBeLessThan(200 * 4);
      // The merges behind keep the plan too: no save's list is looked up by every path.
      expect(searchIndexStats().docsPlanned - planned, `${size} notes`).toBeLessThan(200 * 4);
      expect(searchIndexStats().segments).toBeLessThanOrEqual(3 * 8);
      for (const q of ["笔记 apple", "edit1", "sync", "笔"]) expect(rankNotes(docs, q, 100), q).toEqual(naiveRank(docs, q, 100));
    }
  });

  it("a list built behind is planned once: the edits after it are planned from it and answer as a full build", async () => {
    const edits: { name: string; edit: (d: Doc[]) => Doc[] }[] = [
      { name: "a save", edit: (d) => d.map((x, i) => (i === 11 ? { path: x.path, content: x.content + " 笔记 savedword" } : x)) },
      { name: "a new note", edit: (d) => [...d, { path: "zz/new.md", content: "newword 新的 笔记" }] },
      { name: "a removed note", edit: (d) => d.filter((_, i) => i !== 5) },
      { name: "a rename", edit: (d) => d.map((x, i) => (i === 3 ? { path: "renamed/" + x.path, content: x.content } : x)) },
      { name: "a save and a rename at once", edit: (d) => d.map((x, i) => (i === 3 ? { path: "moved.md", content: x.content + " movedword" } : i === 9 ? { path: x.path, content: "only 笔记" } : x)) },
    ];
    for (const { name, edit } of edits) {
      dropSearchCache();
      const docs = randomCorpus(lcg(31), 600);
      const planned = searchIndexStats().docsPlanned;
      await warmSearchIndex(docs, quick);
      expect(searchIndexReady(docs), name).toBe(true);
      // Each document looked up by path once when the build began (and its
      // figures gathered once into the list's index), not again when it ended.
      expect(searchIndexStats().docsPlanned - planned, name).toBe(2 * docs.length);
      const next = edit(docs);
      const before = searchIndexStats().docsPlanned;
      await warmSearchIndex(next, quick);
      if (next.length === docs.length) expect(searchIndexStats().docsPlanned - before, name).toBeLessThanOrEqual(4);
      for (const q of ["笔记", "savedword", "newword", "movedword", "apple", "sync"]) expect(rankNotes(next, q, 100), `${name}: ${q}`).toEqual(naiveRank(next, q, 100));
    }
  });

  it("a search while segments are merged behind answers from the kept segments, without finishing the merge", async () => {
    dropSearchCache();
    const all = randomCorpus(lcg(77), 8 * 40);
    let hold = false;
    let steps = 0;
    let gate = () => undefined as void;
    const pause = () => {
      steps++;
      return hold ? new Promise<void>((r) => (gate = r)) : Promise.resolve();
    };
    setSearchSliceBudget(0);
    try {
      let docs: Doc[] = [];
      let from = 0;
      // Eight batches, eight segments of one size: the eighth makes a merge due.
      for (let b = 0; b < all.length; b += 40) {
        if (b + 40 >= all.length) {
          hold = true;
          from = steps;
        }
        docs = [...docs, ...all.slice(b, b + 40)];
        await warmSearchIndex(docs, pause);
      }
      for (let i = 0; i < 2000 && steps === from; i++) await new Promise((r) => setTimeout(r, 0));
      expect(steps, "the merge under way").toBeGreaterThan(from);
      // A save lands and the list is searched: the saved note alone is tokenized, the merge waits for its turn.
      const before = searchIndexStats().docsIndexed;
      docs = [...docs];
      docs[100] = { path: docs[100].path, content: docs[100].content + " 笔记 saved" };
      for (const q of ["笔记 apple", "sync", "saved"]) expect(rankNotes(docs, q, 100), q).toEqual(naiveRank(docs, q, 100));
      expect(searchIndexStats().docsIndexed - before).toBe(1);
      hold = false;
      gate();
      for (let i = 0; i < 5000 && searchIndexStats().segments > 1; i++) await new Promise((r) => setTimeout(r, 0));
      expect(searchIndexStats().segments).toBe(1);
      const next = [...docs];
      for (const q of ["笔记 apple", "sync"]) expect(rankNotes(next, q, 100), q).toEqual(naiveRank(next, q, 100));
    } finally {
      setSearchSliceBudget(8);
      hold = false;
      gate();
    }
  });

  it("an import in batches tokenizes each note once, the merges carrying postings, however often the list changes", async () => {
    const rnd = lcg(5);
    const all = randomCorpus(rnd, 3000).map((d, i) => ({ path: `imp/${i}.md`, content: d.content.repeat(4) }));
    const before = searchIndexStats().docsIndexed;
    let pending: Promise<void> = Promise.resolve();
    let steps = 0;
    // A batch lands every few slices of the build, as notes land during an import.
    const pause = () => new Promise<void>((r) => setTimeout(r, 0)).then(() => void steps++);
    let docs: Doc[] = [];
    for (let b = 0; b < all.length; b += 50) {
      docs = [...docs, ...all.slice(b, b + 50)];
      pending = warmSearchIndex(docs, pause);
      await new Promise((r) => setTimeout(r, 0));
    }
    await pending;
    while (!searchIndexReady(docs)) await warmSearchIndex(docs, pause);
    await mergesDone();
    expect(searchIndexStats().docsIndexed - before).toBe(3000);
    expect(searchIndexStats().segments).toBeLessThanOrEqual(3 * 8);
    expect(steps).toBeGreaterThan(0);
    const next = [...docs];
    for (const q of ["笔记 apple", "sync", "imp", "好", "笔", '"apple banana"', "tag:apple 字"]) expect(rankNotes(next, q, 100), q).toEqual(naiveRank(next, q, 100));
  });

  it("a merge of segments with replaced and removed notes answers as a build from the texts", async () => {
    // Each case: how the list changes between batches. The merged segment must
    // leave out the dead documents' terms and keep every posting of the live ones.
    const cases: { name: string; change: (d: Doc[], b: number) => Doc[] }[] = [
      { name: "batches appended", change: (d) => d },
      { name: "a note replaced per batch", change: (d, b) => d.map((x, i) => (i === b % Math.max(1, d.length) ? { path: x.path, content: "替换 replaced" + b + " " + x.content.slice(0, 20) } : x)) },
      { name: "a note removed per batch", change: (d, b) => d.filter((_, i) => i !== (b * 7) % Math.max(1, d.length)) },
      { name: "fresh objects, same texts", change: (d) => d.map((x) => ({ path: x.path, content: x.content })) },
    ];
    for (const { name, change } of cases) {
      dropSearchCache();
      const all = randomCorpus(lcg(91), 8 * 8 * 10);
      const indexed = searchIndexStats().docsIndexed;
      const merged = searchIndexStats().docsMerged;
      let docs: Doc[] = [];
      for (let b = 0; b < all.length; b += 10) {
        docs = [...change(docs, b), ...all.slice(b, b + 10)];
        await warmSearchIndex(docs, async () => undefined);
      }
      await mergesDone();
      expect(searchIndexStats().docsMerged - merged, name).toBeGreaterThan(0);
      // Every note of the list was tokenized once, and replaced texts once more: no merge read a text.
      expect(searchIndexStats().docsIndexed - indexed, name).toBeLessThanOrEqual(all.length + 64);
      const next = [...docs];
      for (const q of ["笔记 apple", "sync", "replaced1", "替换", "笔", "b_c 世界", '"apple banana"', "path:d1 笔"]) expect(rankNotes(next, q, 1000), `${name}: ${q}`).toEqual(naiveRank(next, q, 1000));
    }
  });

  it("a list growing at its end is planned by position, not by looking up every path", async () => {
    const all = randomCorpus(lcg(13), 4000);
    let docs: Doc[] = [];
    const planned = searchIndexStats().docsPlanned;
    let gathered = 0;
    for (let b = 0; b < all.length; b += 200) {
      // As the content index hands them: the same texts in fresh objects, new notes at the end.
      docs = [...docs.map((d) => ({ path: d.path, content: d.content })), ...all.slice(b, b + 200)];
      gathered += docs.length;
      await warmSearchIndex(docs, async () => undefined);
    }
    // Each list: its new notes planned and its figures gathered once (a pass
    // over integers); looking up every path of each list would add as much again.
    expect(searchIndexStats().docsPlanned - planned).toBeLessThanOrEqual(all.length + gathered);
    const next = [...docs];
    for (const q of ["笔记 apple", "sync", "好"]) expect(rankNotes(next, q, 100), q).toEqual(naiveRank(next, q, 100));
  });
});
