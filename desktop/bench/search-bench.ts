// Search and graph benchmarks over a generated vault of 10,000 notes (the
// shared generator, with front matter and tags added to half of them).
// Run from desktop/: sh bench/run-search.sh. Prints figures; asserts nothing.
// Each figure sits beside a baseline measured in the same run: the plain
// tokenizer over the same texts (search) and the all-pairs step at 500 nodes (graph).
import { execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { dropSearchCache, rankNotes, searchIndexOf, searchIndexStats, warmSearchIndex } from "../src/search/searchIndex";
import { tokenize, type Doc } from "../src/search/text";
import { buildGraph, layoutStep, DEFAULT_LAYOUT } from "../src/graph/graph";
import { drawGraph, type Camera } from "../src/graph/draw";

const gc = (globalThis as { gc?: () => void }).gc ?? (() => undefined);
const mb = (b: number) => (b / 1048576).toFixed(0) + " MB";
const ms = (x: number) => x.toFixed(1) + " ms";

function loadVault(): Doc[] {
  const dir = mkdtempSync(join(tmpdir(), "search-bench-"));
  try {
    execFileSync("python3", [join(__dirname_(), "../../shared/bench/gen_vault.py"), dir], { stdio: "ignore" });
  } catch {
    execFileSync("python3", ["/work/shared/bench/gen_vault.py", dir], { stdio: "ignore" });
  }
  const docs: Doc[] = [];
  let i = 0;
  for (const f of readdirSync(dir).sort())
    for (const n of readdirSync(join(dir, f)).sort()) {
      if (!n.endsWith(".md")) continue;
      let text = readFileSync(join(dir, f, n), "utf8");
      if (i % 2 === 0) text = `---\ntitle: ${n}\ntags: [bench, group${i % 20}]\n---\n` + text;
      if (i % 3 === 0) text += `\n参见 [[note-${String((i * 7) % 10000).padStart(5, "0")}]] 与 [[note-${String((i * 13 + 5) % 10000).padStart(5, "0")}]]\n`;
      docs.push({ path: `${f}/${n}`, content: text });
      i++;
    }
  rmSync(dir, { recursive: true, force: true });
  return docs;
}

function __dirname_(): string {
  return process.cwd();
}

function p95(xs: number[]): number {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(s.length * 0.95))];
}

function time(fn: () => void): number {
  const t = performance.now();
  fn();
  return performance.now() - t;
}

function searchBench(docs: Doc[]): number {
  const bytes = docs.reduce((a, d) => a + d.content.length, 0);
  console.log(`vault: ${docs.length} notes, ${(bytes / 1e6).toFixed(1)} M code units`);
  const base = time(() => {
    for (const d of docs) tokenize(d.content);
  });
  gc();
  const heap0 = process.memoryUsage().heapUsed + process.memoryUsage().arrayBuffers;
  const build = time(() => void searchIndexOf(docs));
  gc();
  const heap1 = process.memoryUsage().heapUsed + process.memoryUsage().arrayBuffers;
  console.log(`index build            ${ms(build)}   (baseline: plain tokenize of every note ${ms(base)})`);
  console.log(`index retained         ${mb(heap1 - heap0)}`);
  const selective = ["note 00042", "毛笔", "conflict merge", "path:notes-07 journal", '"weekly plan"', "tag:group3 学", "笔记本"];
  const times: number[] = [];
  for (const q of selective) {
    const t: number[] = [];
    for (let r = 0; r < 10; r++) t.push(time(() => rankNotes(docs, q, 60)));
    times.push(...t);
    if (process.env.BENCH_VERBOSE) console.log(`  ${q.padEnd(24)} p95 ${ms(p95(t))}`);
  }
  console.log(`selective query p95    ${ms(p95(times))}   (${selective.length} queries x 10)`);
  for (const q of ["the", "的", "是", "note"]) {
    const n = rankNotes(docs, q, 100000).length;
    const t: number[] = [];
    for (let r = 0; r < 5; r++) t.push(time(() => rankNotes(docs, q, 60)));
    console.log(`broad query ${JSON.stringify(q).padEnd(10)} ${ms(p95(t))}   (${n} of ${docs.length} notes match)`);
  }
  const edits: number[] = [];
  let cur = docs;
  for (let r = 0; r < 10; r++) {
    const next = [...cur];
    const i = (r * 997) % next.length;
    next[i] = { path: next[i].path, content: next[i].content + "\n新的一行 edited " + r };
    cur = next;
    edits.push(time(() => rankNotes(cur, "edited", 60)));
  }
  console.log(`one note changed       ${ms(p95(edits))} to the first result (p95 of 10 edits)`);
  dropSearchCache();
  return build;
}

/** The background build: the longest stretch without a pause is what typing could wait for. */
async function warmBench(docs: Doc[]) {
  dropSearchCache();
  const copy = [...docs];
  let last = performance.now();
  let longest = 0;
  let slices = 0;
  const t0 = performance.now();
  await warmSearchIndex(copy, async () => {
    const t = performance.now();
    longest = Math.max(longest, t - last);
    slices++;
    await new Promise((r) => setTimeout(r, 0));
    last = performance.now();
  });
  longest = Math.max(longest, performance.now() - last);
  console.log(`background build       ${ms(performance.now() - t0)} in ${slices + 1} slices, longest slice ${ms(longest)}`);
  dropSearchCache();
}

/**
 * Notes landing as during an import or a download: the list grows by `batch`
 * notes at a time (as the content index hands it: fresh objects, new notes at
 * the end) and the index is asked for after each batch, as an open search
 * does. Figures: the index work over the whole import (all slices, the work
 * done at once and the merges behind), against one build of the whole vault
 * measured in the same run; the longest stretch; the time from the last batch
 * to the full list's index; notes tokenized and carried by merges.
 */
async function importBench(docs: Doc[], batch: number, onceMs: number) {
  dropSearchCache();
  let work = 0;
  let longest = 0;
  let last = performance.now();
  const pause = async () => {
    const t = performance.now();
    work += t - last;
    longest = Math.max(longest, t - last);
    await new Promise((r) => setTimeout(r, 0));
    last = performance.now();
  };
  let cur: Doc[] = [];
  let warm: Promise<void> = Promise.resolve();
  const stats0 = searchIndexStats();
  for (let b = 0; b < docs.length; b += batch) {
    cur = [...cur.map((d) => ({ path: d.path, content: d.content })), ...docs.slice(b, b + batch)];
    last = performance.now();
    warm = warmSearchIndex(cur, pause);
    const t = performance.now();
    work += t - last;
    longest = Math.max(longest, t - last);
    // The next batch lands after a turn of the event loop.
    await new Promise((r) => setTimeout(r, 0));
  }
  const t0 = performance.now();
  last = t0;
  await warm;
  const t = performance.now();
  work += t - last;
  longest = Math.max(longest, t - last);
  const tail = time(() => void searchIndexOf(cur));
  const ready = performance.now() - t0 - tail;
  // The merges behind, until none is due.
  let seen = -1;
  for (let still = 0; still < 20; ) {
    await pause();
    const m = searchIndexStats().docsMerged;
    still = m === seen ? still + 1 : 0;
    seen = m;
  }
  const st = searchIndexStats();
  console.log(
    `import of ${docs.length} in batches of ${batch}: index work ${ms(work + tail)} = ${((work + tail) / onceMs).toFixed(2)}x one build, longest stretch ${ms(longest)}, ` +
      `last batch to ready ${ms(ready)} + ${ms(tail)} at once; notes tokenized ${st.docsIndexed - stats0.docsIndexed}, carried by merges ${st.docsMerged - stats0.docsMerged}`,
  );
  dropSearchCache();
}

function ring(n: number): Doc[] {
  // About three edges per node: each note links to the next and to two further ones.
  return Array.from({ length: n }, (_, i) => ({
    path: `g/n${i}.md`,
    content: `[[n${(i + 1) % n}]] [[n${(i * 7 + 3) % n}]] [[n${(i * 31 + 11) % n}]]`,
  }));
}

class NullCtx {
  lineWidth = 1;
  strokeStyle = "";
  fillStyle = "";
  font = "";
  textAlign = "";
  globalAlpha = 1;
  setTransform() {}
  clearRect() {}
  beginPath() {}
  moveTo() {}
  lineTo() {}
  arc() {}
  stroke() {}
  fill() {}
  fillText() {}
  save() {}
  restore() {}
}

function graphBench() {
  for (const n of [500, 1000, 2000, 5000]) {
    const g = buildGraph(ring(n), {});
    const cam: Camera = { x: 400, y: 300, k: 0.5 };
    const ctx = new NullCtx() as unknown as CanvasRenderingContext2D;
    const t: number[] = [];
    for (let s = 0; s < 5; s++) layoutStep(g.nodes, g.edges, { ...DEFAULT_LAYOUT, alpha: 1 }, new Set());
    for (let s = 0; s < 20; s++)
      t.push(
        time(() => {
          layoutStep(g.nodes, g.edges, { ...DEFAULT_LAYOUT, alpha: 1 }, new Set());
          drawGraph(ctx, g, { width: 1200, height: 800, camera: cam, current: null, hovered: null, highlighted: null });
        }),
      );
    console.log(`graph step+draw ${String(n).padStart(5)} nodes ${String(g.edges.length).padStart(6)} edges  p95 ${ms(p95(t))}${n > 2000 ? " (approximate repulsion)" : ""}`);
  }
}

const docs = loadVault();
console.log(`load average: ${readFileSync("/proc/loadavg", "utf8").trim()}`);
const once = searchBench(docs);
await warmBench(docs);
for (const batch of [64, 100, 1000]) await importBench(docs, batch, once);
console.log(`load average: ${readFileSync("/proc/loadavg", "utf8").trim()}`);
graphBench();
