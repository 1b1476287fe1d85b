// The app as a person uses it, in Debian's Chromium against the real server's
// embedded web interface, in the standard vault (10,000 notes and 100
// binaries) beside a 200-note vault cut from it, measured in the same run:
// every figure of the big vault sits next to the small vault's.
//
//   load        reload until the tree shows and a clicked note is open in the
//               editor: cold (no content cache yet) and warm (from the cache);
//               the cold start's long tasks from the note open until its
//               content index is built and saved
//   typing      keydown to the end of the next frame while typing in a note,
//               in bursts with pauses long enough for saves; long tasks meanwhile;
//               the first keys of each burst after a save, and the long tasks
//               from a pause's start to those keys (the save's own work); in
//               rounds that alternate between the two vaults (the first right
//               after the reload), the after-save figure the median of the
//               rounds' p95, the first round and all keys pooled shown beside
//   search      the search pane: from the last key to the result list, and the
//               longest task while the index is built
//   switch      the vault menu: from the click until the tree shows the vault
//   import      "从 Obsidian 导入" of the vault's notes into an empty vault
//               (the directory picker answers with a folder of private storage)
//   heap        the page's JS heap after a collection, vault open
//
// Each vault gets a browser of its own (its own private storage). Prints a
// table with the big/small ratio and the targets; exits 1 when a full run
// misses one. Run with desktop/bench/run-scale.sh [--smoke].

import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import type { CDPSession, Page } from "playwright-core";
import { launchBrowser, type RunningBrowser } from "../tests/support/browser";
import { startServer, type RunningServer } from "../tests/support/server";
import { until, walk, fileServer, distServer, generateVault, seedStorage } from "./support/files";
import { longTasks, startTimeline } from "./timeline.mjs";

const smoke = process.argv.includes("--smoke");
const profileDir = process.env.PELNIK_SCALE_PROFILE ?? "";
// PELNIK_SCALE_TRACE=1 (with a profile folder) also writes each step's
// renderer time (style, layout, paint; ms) beside its CPU profile.
const traceSteps = profileDir !== "" && process.env.PELNIK_SCALE_TRACE === "1";
// PELNIK_SCALE_INVALIDATIONS=1 (with the trace) adds what invalidated style
// and layout, by reason and node (it slows the page: for profiling only).
// PELNIK_SCALE_PROFILE_STEPS=typing,search profiles only those steps (a
// trace of the big vault's loads is large).
const profileSteps = process.env.PELNIK_SCALE_PROFILE_STEPS ? new Set(process.env.PELNIK_SCALE_PROFILE_STEPS.split(",")) : null;
const traceInvalidations = traceSteps && process.env.PELNIK_SCALE_INVALIDATIONS === "1";
// PELNIK_SCALE_ALLOC=1 (with a profile folder) also samples each step's
// allocations (.heapprofile, read in the DevTools memory panel).
const allocSteps = profileDir !== "" && process.env.PELNIK_SCALE_ALLOC === "1";
// PELNIK_SCALE_SKIP_IMPORT=1 leaves out the import (and the seeding of its
// source, half the seeding time): load, typing, search, switch and heap only.
const skipImport = process.env.PELNIK_SCALE_SKIP_IMPORT === "1";
// PELNIK_SCALE_LOAD_ONLY=1 measures the cold and warm loads alone (and the
// heap): the quick loop while working on a start.
const loadOnly = process.env.PELNIK_SCALE_LOAD_ONLY === "1";
const say = (what: string) => console.error(`  [scale] ${what}`);

interface Figures {
  notes: number;
  coldTree: number;
  coldOpen: number;
  warmBar: number;
  warmTree: number;
  warmEditable: number;
  warmOpen: number;
  keyP50: number;
  keyP95: number;
  /** The median of the typing rounds' p95 after a save. */
  keyAfterSaveP95: number;
  /** The first round's (right after the reload). */
  keyAfterSaveFirst: number;
  /** All rounds' after-save keys together. */
  keyAfterSavePooled: number;
  saveLong: number;
  saveLongMax: number;
  coldLong: number;
  coldSaved: number;
  coldLongMax: number;
  typingLong: number;
  typingLongMax: number;
  searchBuildLongMax: number;
  search: number;
  switchMs: number;
  importRate: number;
  importMs: number;
  seedRate: number;
  heap: number;
}

// Installed before the app's own scripts on every load: long tasks, and the
// directory picker answering with the import source folder.
const PAGE_PROBES = () => {
  const w = window as unknown as { __long: { start: number; dur: number }[]; showDirectoryPicker: unknown };
  w.__long = [];
  try {
    new PerformanceObserver((l) => {
      for (const e of l.getEntries()) w.__long.push({ start: e.startTime, dur: e.duration });
    }).observe({ type: "longtask", buffered: true });
  } catch {
    // no long-task timing in this browser
  }
  w.showDirectoryPicker = async () => (await navigator.storage.getDirectory()).getDirectoryHandle("import-src");
};

async function longTasksSince(page: Page, t: number): Promise<{ n: number; max: number; total: number }> {
  return page.evaluate((t) => {
    const l = (window as unknown as { __long: { start: number; dur: number }[] }).__long.filter((x) => x.start >= t);
    return { n: l.length, max: Math.max(0, ...l.map((x) => x.dur)), total: l.reduce((a, x) => a + x.dur, 0) };
  }, t);
}

const now = (page: Page) => page.evaluate(() => performance.now());

async function heapAfterGc(cdp: CDPSession): Promise<number> {
  await cdp.send("HeapProfiler.collectGarbage");
  const m = (await cdp.send("Performance.getMetrics")) as { metrics: { name: string; value: number }[] };
  return m.metrics.find((x) => x.name === "JSHeapUsedSize")?.value ?? 0;
}

/** PELNIK_SCALE_HEAP=1 (with PELNIK_SCALE_PROFILE): what the heap holds once the vault is open, by kind. */
const heapSummary = profileDir !== "" && process.env.PELNIK_SCALE_HEAP === "1";

/**
 * Takes a heap snapshot and writes its self sizes summed by node type and
 * constructor (strings by length band), largest first: the snapshot itself
 * is hundreds of megabytes for a large vault.
 */
async function summarizeHeap(cdp: CDPSession, out: string): Promise<void> {
  const chunks: string[] = [];
  const onChunk = (e: { chunk: string }) => chunks.push(e.chunk);
  cdp.on("HeapProfiler.addHeapSnapshotChunk", onChunk);
  await cdp.send("HeapProfiler.takeHeapSnapshot", { reportProgress: false });
  cdp.off("HeapProfiler.addHeapSnapshotChunk", onChunk);
  const snap = JSON.parse(chunks.join("")) as { snapshot: { meta: { node_fields: string[]; node_types: (string[] | string)[] } }; nodes: number[]; strings: string[] };
  const f = snap.snapshot.meta.node_fields;
  const types = snap.snapshot.meta.node_types[0] as string[];
  const [ti, ni, si] = [f.indexOf("type"), f.indexOf("name"), f.indexOf("self_size")];
  const sums = new Map<string, { n: number; bytes: number }>();
  for (let i = 0; i < snap.nodes.length; i += f.length) {
    const type = types[snap.nodes[i + ti]];
    const size = snap.nodes[i + si];
    const key = type === "string" || type === "concatenated string" || type === "sliced string" ? `${type} ${size < 1024 ? "<1K" : size < 65536 ? "1K-64K" : ">=64K"}` : `${type} ${snap.strings[snap.nodes[i + ni]].slice(0, 60)}`;
    const s = sums.get(key) ?? { n: 0, bytes: 0 };
    s.n++;
    s.bytes += size;
    sums.set(key, s);
  }
  const top = [...sums].sort((a, b) => b[1].bytes - a[1].bytes).slice(0, 40);
  writeFileSync(out, JSON.stringify(top.map(([k, v]) => ({ what: k, count: v.n, MiB: +(v.bytes / 1048576).toFixed(2) })), null, 1));
}

const row = (page: Page, path: string) => page.locator(`.ft-row[data-path="${path}"]`);

/**
 * Scrolls the tree until the row of `path` is drawn (the tree draws only the
 * rows on screen), as a person scrolling there would. Rows stand in tree
 * order: depth first, folders before files, names in the tree's collation
 * (nothing is pinned in the benchmark's fresh profile). Returns when drawn.
 */
async function reveal(page: Page, path: string, timeout: number): Promise<void> {
  await page.evaluate(
    ([path, timeout]) =>
      new Promise<void>((resolve, reject) => {
        const collator = new Intl.Collator("zh-Hans-CN");
        // Where the file `a` stands against the row of `b` (a folder row when bDir).
        const before = (a: string, b: string, bDir: boolean): number => {
          const x = a.split("/");
          const y = b.split("/");
          for (let i = 0; i < Math.min(x.length, y.length); i++) {
            if (x[i] === y[i]) continue;
            const dx = i < x.length - 1;
            const dy = bDir || i < y.length - 1;
            if (dx !== dy) return dx ? -1 : 1;
            return collator.compare(x[i], y[i]);
          }
          return x.length - y.length;
        };
        const t0 = performance.now();
        const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        const drawn = () => document.querySelector(`.ft-row[data-path="${CSS.escape(path)}"]`);
        const scroller = (): HTMLElement | null => {
          for (let e = document.querySelector(".file-tree") as HTMLElement | null; e; e = e.parentElement) {
            const o = getComputedStyle(e).overflowY;
            if ((o === "auto" || o === "scroll") && e.scrollHeight > e.clientHeight) return e;
          }
          return null;
        };
        (async () => {
          while (!document.querySelector(".ft-row")) {
            if (performance.now() - t0 > timeout) throw new Error("the tree did not show");
            await frame();
          }
          let lo = 0;
          let hi = Number.POSITIVE_INFINITY;
          for (let n = 0; !drawn(); ) {
            if (performance.now() - t0 > timeout || n > 200) throw new Error("the tree did not show " + path);
            const box = scroller();
            if (!box) {
              // Not scrollable (yet): the vault may still be arriving.
              await frame();
              continue;
            }
            n++;
            hi = Math.min(hi, box.scrollHeight);
            const rows = [...document.querySelectorAll(".ft-row")].map((r) => [r.getAttribute("data-path") ?? "", r.classList.contains("ft-folder")] as const);
            const at = (r: readonly [string, boolean]) => before(path, r[0], r[1]);
            if (rows.length && at(rows[0]) < 0) hi = Math.min(hi, box.scrollTop);
            else if (rows.length && at(rows[rows.length - 1]) > 0) lo = Math.max(lo, box.scrollTop);
            box.scrollTop = Math.floor((lo + hi) / 2);
            await frame();
          }
          drawn()!.scrollIntoView({ block: "center" });
        })().then(resolve, reject);
      }),
    [path, timeout] as const,
  );
}

/**
 * Reloads; times (from navigation start) until the title bar shows, until the
 * tree shows, until the last open note (when `reopens`: the app opens it by
 * itself) is editable, and until a clicked note is open.
 */
async function load(page: Page, note: string, timeout: number, reopens = false): Promise<{ bar: number; tree: number; editable: number; open: number }> {
  await page.reload({ waitUntil: "commit" });
  // Each condition checked at every frame: the time is that of the first
  // frame that shows it.
  const shown = await page.evaluate(
    ([path, reopens, timeout]) =>
      new Promise<{ bar: number; tree: number; editable: number }>((resolve, reject) => {
        const t0 = performance.now();
        let bar = NaN;
        let tree = NaN;
        let editable = reopens ? NaN : 0;
        const check = () => {
          const t = performance.now();
          if (Number.isNaN(bar) && document.querySelector(".top-bar")) bar = t;
          if (Number.isNaN(tree) && document.querySelector(".ft-row")) tree = t;
          if (Number.isNaN(editable)) {
            const c = document.querySelector(".cm-content[contenteditable=true]");
            if (c && (c.textContent ?? "").length > 0 && document.querySelector(`.ft-row.active[data-path="${CSS.escape(path)}"]`)) editable = t;
          }
          if (!Number.isNaN(bar) && !Number.isNaN(tree) && !Number.isNaN(editable)) resolve({ bar, tree, editable: reopens ? editable : NaN });
          else if (t - t0 > timeout) reject(new Error(`the workspace did not show (title bar ${bar}, tree ${tree}, note ${editable})`));
          else requestAnimationFrame(check);
        };
        check();
      }),
    [note, reopens, timeout] as const,
  );
  // Take input: the note, scrolled to in the tree, opens in the editor on a click.
  await reveal(page, note, timeout);
  await row(page, note).click();
  const open = await page.evaluate(
    ([path, timeout]) =>
      new Promise<number>((resolve, reject) => {
        const t0 = performance.now();
        const check = () => {
          const c = document.querySelector(".cm-content");
          if (c && (c.textContent ?? "").length > 0 && document.querySelector(`.ft-row.active[data-path="${CSS.escape(path)}"]`)) resolve(performance.now());
          else if (performance.now() - t0 > timeout) reject(new Error("the note did not open"));
          else requestAnimationFrame(check);
        };
        check();
      }),
    [note, timeout] as const,
  );
  return { ...shown, open };
}

/** The keys of each burst after the first that count as typed right after a save. */
const KEYS_AFTER_SAVE = 3;

async function typeBursts(
  page: Page,
  bursts: number,
  keys: number,
): Promise<{ lat: number[]; long: { n: number; max: number; total: number }; afterSave: number[]; saveLong: { n: number; max: number } }> {
  await page.evaluate(() => {
    const w = window as unknown as { __lat: number[]; __keyHooked?: boolean };
    w.__lat = [];
    if (!w.__keyHooked) {
      w.__keyHooked = true;
      window.addEventListener(
        "keydown",
        (e) => {
          const t = e.timeStamp;
          requestAnimationFrame(() => setTimeout(() => w.__lat.push(performance.now() - t), 0));
        },
        true,
      );
    }
  });
  const t0 = await now(page);
  // Each pause holds a save: from its start until a few keys into the next burst.
  const pauses: [number, number][] = [];
  for (let b = 0; b < bursts; b++) {
    for (let i = 0; i < keys; i++) {
      await page.keyboard.press(i % 6 === 5 ? "Space" : "KeyA");
      if (b > 0 && i === KEYS_AFTER_SAVE - 1) pauses[pauses.length - 1][1] = await now(page);
      await page.waitForTimeout(100);
    }
    if (b < bursts - 1) pauses.push([await now(page), Infinity]);
    // Long enough for the save (800 ms after the last key) to land.
    await page.waitForTimeout(1500);
  }
  const lat = await page.evaluate(() => (window as unknown as { __lat: number[] }).__lat);
  // The first keys of every burst after the first: typed right after a save.
  const afterSave = lat.filter((_, i) => i >= keys && i % keys < KEYS_AFTER_SAVE);
  const all = await page.evaluate(() => (window as unknown as { __long: { start: number; dur: number }[] }).__long);
  const atSave = all.filter((x) => pauses.some(([a, b]) => x.start >= a && x.start <= b));
  return { lat, long: await longTasksSince(page, t0), afterSave, saveLong: { n: atSave.length, max: Math.max(0, ...atSave.map((x) => x.dur)) } };
}

function pct(xs: number[], q: number): number {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.ceil(q * s.length) - 1)] : NaN;
}

const median = (xs: number[]) => pct(xs, 0.5);

/**
 * The typing round profiled (PELNIK_SCALE_PROFILE_ROUND, the first by
 * default: right after the reload, where the start's own work still runs).
 */
const PROFILED_ROUND = Number(process.env.PELNIK_SCALE_PROFILE_ROUND ?? 0);

/** Rounds of typing per vault; the rounds of the two vaults alternate. */
const TYPING_ROUNDS = smoke ? 1 : 5;

/**
 * Who works when, between the two vaults measured side by side: each step
 * named in `order` runs alone, in that order, so both vaults' typing rounds
 * alternate and meet the same load of the machine (the browser whose turn
 * it is not waits, idle). A vault that failed gives up its remaining turns.
 */
class Turns {
  private at = 0;
  private readonly waiting = new Map<string, () => void>();
  private readonly gone = new Set<string>();
  constructor(private readonly order: [string, string][]) {}
  private key = (i: number) => this.order[i][0] + " " + this.order[i][1];
  private wake() {
    while (this.at < this.order.length && this.gone.has(this.order[this.at][0])) this.at++;
    if (this.at < this.order.length) this.waiting.get(this.key(this.at))?.();
  }
  /** Waits for the turn of `label`'s step. */
  take(label: string, step: string): Promise<void> {
    return new Promise((resolve) => {
      this.waiting.set(label + " " + step, () => {
        this.waiting.delete(label + " " + step);
        resolve();
      });
      this.wake();
    });
  }
  /** The current step is done: the next one runs. */
  give(): void {
    this.at++;
    this.wake();
  }
  /** `label` failed: its steps are skipped (the current one, if it is its, ends). */
  abandon(label: string): void {
    this.gone.add(label);
    this.wake();
  }
  static for(labels: string[]): Turns {
    // Each vault's first round right after its own reload, as a person
    // types after one; the later rounds alternate.
    const order: [string, string][] = labels.flatMap((l): [string, string][] => [
      [l, "start"],
      [l, "typing 0"],
    ]);
    for (let r = 1; r < TYPING_ROUNDS; r++) for (const l of labels) order.push([l, "typing " + r]);
    for (const l of labels) order.push([l, "rest"]);
    return new Turns(order);
  }
}

async function measure(server: RunningServer, dir: string, files: { url: string }, srcPaths: string[], notes: string[], label: string, turns: Turns): Promise<Figures> {
  const timeout = smoke ? 60_000 : 240_000;
  await turns.take(label, "start");
  const browser: RunningBrowser = await launchBrowser({ viewport: { width: 1280, height: 800 } });
  try {
    await browser.context.addInitScript(PAGE_PROBES);
    const page = await browser.context.newPage();
    const problems: string[] = [];
    page.on("pageerror", (e) => problems.push(e.message));
    // Seeded from a page of the same origin that does not run the app, so the
    // app cannot write its own state over the seeded one.
    await page.goto(`${server.url}/app/favicon.png`);
    const t0 = Date.now();
    await page.evaluate(() => {
      localStorage.setItem("pelnik.welcomed", "1");
      const vaults: Record<string, unknown> = {};
      for (const [id, name] of [
        [-1, "我的笔记"],
        [-2, "切换"],
        [-3, "导入"],
      ] as const)
        vaults[String(id)] = { id, name, cursor: 0, versions: {}, bases: {}, localPath: id === -1 ? "opfs://local" : "opfs://" + id };
      localStorage.setItem("pelnik.desktop.state.v1", JSON.stringify({ vaults }));
      localStorage.setItem("pelnik.activeVault", "-1");
    });
    await seedStorage(page, files.url, "vault--1", srcPaths);
    await seedStorage(page, files.url, "vault--2", [notes[notes.length - 1]]);
    // The import source, seeded by plain parallel writes: the storage's own
    // write rate, the baseline of the import's.
    const tSeed = Date.now();
    if (!skipImport && !loadOnly) await seedStorage(page, files.url, "import-src", notes);
    const seedRate = skipImport || loadOnly ? NaN : notes.length / ((Date.now() - tSeed) / 1000);
    say(`${label}: seeded in ${((Date.now() - t0) / 1000).toFixed(1)} s`);
    await page.goto(`${server.url}/app/`);
    const cdp = await browser.context.newCDPSession(page);
    await cdp.send("Performance.enable");
    const profiles: [string, () => Promise<void>][] = [];
    const profile = async (name: string) => {
      if (!profileDir || (profileSteps && !profileSteps.has(name))) return;
      await cdp.send("Profiler.enable");
      await cdp.send("Profiler.setSamplingInterval", { interval: 500 });
      // Each long task's inside beside the sums: what made it long.
      const onEvents = (events: unknown[]) => writeFileSync(join(profileDir, `${label}-${name}.long.json`), JSON.stringify(longTasks(events, 40), null, 1));
      const endTimeline = traceSteps ? await startTimeline(cdp, onEvents, { invalidations: traceInvalidations }) : null;
      if (allocSteps) await cdp.send("HeapProfiler.startSampling", { samplingInterval: 16384, includeObjectsCollectedByMajorGC: true, includeObjectsCollectedByMinorGC: true });
      await cdp.send("Profiler.start");
      profiles.push([name, async () => {
        const { profile } = (await cdp.send("Profiler.stop")) as { profile: unknown };
        writeFileSync(join(profileDir, `${label}-${name}.cpuprofile`), JSON.stringify(profile));
        if (allocSteps) {
          const { profile: heap } = (await cdp.send("HeapProfiler.stopSampling")) as { profile: unknown };
          writeFileSync(join(profileDir, `${label}-${name}.heapprofile`), JSON.stringify(heap));
        }
        if (endTimeline) writeFileSync(join(profileDir, `${label}-${name}.timeline.json`), JSON.stringify(Object.fromEntries(await endTimeline()), null, 1));
      }]);
    };
    const stopProfile = async () => {
      const p = profiles.pop();
      if (p) await p[1]();
    };

    // A mid-sized note in the middle of the vault.
    const note = notes[Math.floor(notes.length / 2)];
    await profile("cold-load");
    const cold = await load(page, note, timeout);
    say(`${label}: cold load, tree ${cold.tree.toFixed(0)} ms, note open ${cold.open.toFixed(0)} ms`);
    // The content cache is written after ten quiet seconds.
    await until(
      "the content cache",
      () =>
        page.evaluate(async () => {
          try {
            const root = await navigator.storage.getDirectory();
            const d = await (await (await root.getDirectoryHandle("vault--1")).getDirectoryHandle(".larko")).getDirectoryHandle("cache");
            return (await (await d.getFileHandle("content.json")).getFile()).size > 0;
          } catch {
            return false;
          }
        }),
      timeout,
      500,
    );
    // What the cold start did while its index was built and saved (from the
    // note open; opening the editor is a task of its own before it). The
    // save comes ten quiet seconds after the last note is in.
    const coldSaved = (await now(page)) - cold.open;
    await stopProfile();
    const coldLong = await longTasksSince(page, cold.open);
    say(`${label}: cold start, index saved ${coldSaved.toFixed(0)} ms after the note open; long tasks meanwhile ${coldLong.n} (max ${coldLong.max.toFixed(0)} ms)`);
    await page.waitForTimeout(500);
    await profile("warm-load");
    // The note opened in the cold load is the last open one: the app opens it again by itself.
    const warm = await load(page, note, timeout, true);
    await stopProfile();
    say(`${label}: warm load, title bar ${warm.bar.toFixed(0)} ms, tree ${warm.tree.toFixed(0)} ms, last note editable ${warm.editable.toFixed(0)} ms, clicked note open ${warm.open.toFixed(0)} ms`);
    if (loadOnly) {
      if (problems.length) throw new Error("page errors: " + problems.join("; "));
      const none = { keyP50: NaN, keyP95: NaN, keyAfterSaveP95: NaN, keyAfterSaveFirst: NaN, keyAfterSavePooled: NaN, saveLong: 0, saveLongMax: NaN, typingLong: 0, typingLongMax: NaN, searchBuildLongMax: NaN, search: NaN, switchMs: NaN, importRate: NaN, importMs: NaN };
      return { notes: notes.length, coldTree: cold.tree, coldOpen: cold.open, warmBar: warm.bar, warmTree: warm.tree, warmEditable: warm.editable, warmOpen: warm.open, coldLong: coldLong.n, coldLongMax: coldLong.max, coldSaved, seedRate, heap: await heapAfterGc(cdp), ...none };
    }

    // Typing at the end of the note's third line.
    await page.waitForTimeout(2000);
    await page.evaluate(() => {
      const lines = document.querySelectorAll(".cm-content .cm-line");
      const l = lines[Math.min(2, lines.length - 1)];
      const r = document.createRange();
      r.selectNodeContents(l);
      r.collapse(false);
      const s = getSelection()!;
      s.removeAllRanges();
      s.addRange(r);
      (document.querySelector(".cm-content") as HTMLElement).focus();
    });
    // Rounds of bursts, each round in the vault's turn: the other vault's
    // rounds run between them, so a change of the machine's load meets both.
    // The first round begins right after the reload (the start's own work
    // may still run); the after-save figure is the median of the rounds'.
    const rounds: Awaited<ReturnType<typeof typeBursts>>[] = [];
    turns.give();
    for (let r = 0; r < TYPING_ROUNDS; r++) {
      await turns.take(label, "typing " + r);
      if (r === PROFILED_ROUND) await profile("typing");
      rounds.push(await typeBursts(page, smoke ? 2 : 5, smoke ? 8 : 15));
      if (r === PROFILED_ROUND) await stopProfile();
      turns.give();
    }
    await turns.take(label, "rest");
    const typed = {
      lat: rounds.flatMap((r) => r.lat),
      long: { n: rounds.reduce((a, r) => a + r.long.n, 0), max: Math.max(...rounds.map((r) => r.long.max)) },
      afterSave: rounds.flatMap((r) => r.afterSave),
      saveLong: { n: rounds.reduce((a, r) => a + r.saveLong.n, 0), max: Math.max(...rounds.map((r) => r.saveLong.max)) },
    };
    const roundP95 = rounds.map((r) => pct(r.afterSave, 0.95));
    say(`${label}: typing p50 ${pct(typed.lat, 0.5).toFixed(1)} ms, p95 ${pct(typed.lat, 0.95).toFixed(1)} ms, long tasks ${typed.long.n} (max ${typed.long.max.toFixed(0)} ms)`);
    say(`${label}: right after a save p95 by round ${roundP95.map((x) => x.toFixed(1)).join(", ")} ms (pooled ${pct(typed.afterSave, 0.95).toFixed(1)} ms, ${typed.afterSave.length} keys); long tasks at the saves ${typed.saveLong.n} (max ${typed.saveLong.max.toFixed(0)} ms)`);

    // Search: the pane opens, the index builds, a word of the note's title is typed.
    // The note's heading (its title after the first save): its number.
    const word = /\d{3,}/.exec(readFileSync(join(dir, note), "utf8").split("\n")[0])?.[0] ?? "note";
    const tSearch = await now(page);
    await profile("search");
    await page.getByRole("button", { name: "搜索", exact: true }).click();
    const field = page.getByLabel("搜索全部笔记");
    await field.waitFor();
    // The index builds for a query that finds nothing; then the whole query
    // arrives as one input, and the clock runs until its list is drawn.
    await field.pressSequentially(word + "qqq", { delay: 60 });
    await until(
      "the index",
      async () => (await page.locator(".sp-body").innerText()).includes("没有匹配的笔记"),
      timeout,
    );
    const build = await longTasksSince(page, tSearch);
    const t1 = await now(page);
    await field.fill(word);
    const search = await page.evaluate(
      ([word, t1, timeout]) =>
        new Promise<number>((resolve, reject) => {
          const check = () => {
            const body = document.querySelector(".sp-body");
            if (body && !body.classList.contains("stale") && body.querySelector(".sp-title") && (document.querySelector(".sp-input") as HTMLInputElement).value === word)
              resolve(performance.now() - t1);
            else if (performance.now() - t1 > timeout) reject(new Error("no search result"));
            else requestAnimationFrame(check);
          };
          check();
        }),
      [word, t1, timeout] as const,
    );
    await stopProfile();
    say(`${label}: search ${search.toFixed(0)} ms after the last key; longest task while building ${build.max.toFixed(0)} ms`);
    await page.getByRole("button", { name: "文件", exact: true }).click();

    const heap = await heapAfterGc(cdp);
    if (heapSummary) await summarizeHeap(cdp, join(profileDir, `${label}-heap.json`));

    // Switch: away to the one-note vault and back.
    const openVaultMenu = async (item: string) => {
      const entry = page.getByRole("menuitem", { name: item }).first();
      await until(
        "the vault menu",
        async () => {
          if (await entry.isVisible()) return true;
          await page.locator(".vault-btn").click();
          return entry.waitFor({ timeout: 5000 }).then(
            () => true,
            () => false,
          );
        },
        timeout,
      );
    };
    const switchTo = async (name: string, path: string) => {
      await openVaultMenu(name);
      const t = await now(page);
      await page.getByRole("menuitem", { name }).first().click();
      await reveal(page, path, timeout);
      return (await now(page)) - t;
    };
    await switchTo("切换", notes[notes.length - 1]);
    await page.waitForTimeout(1000);
    await profile("switch");
    const switchMs = await switchTo("我的笔记", notes[0]);
    await stopProfile();
    say(`${label}: switch ${switchMs.toFixed(0)} ms`);

    if (skipImport) {
      if (problems.length) throw new Error("page errors: " + problems.join("; "));
      return { notes: notes.length, coldTree: cold.tree, coldOpen: cold.open, warmBar: warm.bar, warmTree: warm.tree, warmEditable: warm.editable, warmOpen: warm.open, keyP50: pct(typed.lat, 0.5), keyP95: pct(typed.lat, 0.95), keyAfterSaveP95: median(roundP95), keyAfterSaveFirst: roundP95[0], keyAfterSavePooled: pct(typed.afterSave, 0.95), saveLong: typed.saveLong.n, saveLongMax: typed.saveLong.max, coldLong: coldLong.n, coldLongMax: coldLong.max, coldSaved, typingLong: typed.long.n, typingLongMax: typed.long.max, searchBuildLongMax: build.max, search, switchMs, importRate: NaN, importMs: NaN, seedRate, heap };
    }
    // Import into the empty vault.
    // The import vault holds no note to reveal: its empty side panel says it
    // is open (waiting for a row of path "" only ran out the whole deadline).
    await openVaultMenu("导入")
      .then(() => page.getByRole("menuitem", { name: "导入" }).first().click())
      .catch(() => undefined);
    await page.locator(".side-empty").waitFor({ timeout });
    await openVaultMenu("从 Obsidian 导入…");
    const tImport = Date.now();
    await profile("import");
    await page.getByRole("menuitem", { name: "从 Obsidian 导入…" }).click();
    // An import that outlasts the deadline is reported as such; the table still prints.
    const importDone = await page
      .locator(".toast", { hasText: "已从 Obsidian 导入" })
      .waitFor({ timeout: smoke ? 120_000 : 900_000 })
      .then(
        () => true,
        () => false,
      );
    const importMs = importDone ? Date.now() - tImport : NaN;
    await stopProfile();
    if (importDone) await row(page, notes[0]).waitFor({ timeout });
    say(`${label}: import ${notes.length} notes in ${importDone ? (importMs / 1000).toFixed(1) + " s" : "more than 900 s"}`);
    if (problems.length) throw new Error("page errors: " + problems.join("; "));
    return {
      notes: notes.length,
      coldTree: cold.tree,
      coldOpen: cold.open,
      warmBar: warm.bar,
      warmTree: warm.tree,
      warmEditable: warm.editable,
      warmOpen: warm.open,
      keyP50: pct(typed.lat, 0.5),
      keyP95: pct(typed.lat, 0.95),
      keyAfterSaveP95: median(roundP95), keyAfterSaveFirst: roundP95[0], keyAfterSavePooled: pct(typed.afterSave, 0.95),
      saveLong: typed.saveLong.n,
      saveLongMax: typed.saveLong.max,
      coldLong: coldLong.n,
      coldSaved,
      coldLongMax: coldLong.max,
      typingLong: typed.long.n,
      typingLongMax: typed.long.max,
      searchBuildLongMax: build.max,
      search,
      switchMs,
      importRate: notes.length / (importMs / 1000),
      importMs,
      seedRate,
      heap,
    };
  } catch (e) {
    if (process.env.PELNIK_SCALE_SHOTS) {
      for (const [i, p] of browser.context.pages().entries()) await p.screenshot({ path: join(process.env.PELNIK_SCALE_SHOTS, `${label}-${i}.png`) }).catch(() => undefined);
    }
    throw e;
  } finally {
    await browser.close();
    // Done or failed: the other vault's turns go on.
    turns.abandon(label);
  }
}

async function main() {
  const dir = mkdtempSync(join(tmpdir(), "scale-bench-"));
  let server: RunningServer | null = null;
  let files: { url: string; close: () => void } | null = null;
  try {
    generateVault(dir, smoke ? 2 : undefined);
    let all = walk(dir);
    if (smoke) {
      // A vault of 100 notes stands in for the big one.
      const md = all.filter((p) => p.endsWith(".md")).slice(0, 100);
      all = [...md, ...all.filter((p) => !p.endsWith(".md")).slice(0, 3)];
    }
    const md = all.filter((p) => p.endsWith(".md"));
    const smallN = smoke ? 10 : 200;
    const small = md.slice(0, smallN);
    server = process.env.PELNIK_SCALE_DIST ? await distServer(process.env.PELNIK_SCALE_DIST) : await startServer();
    files = await fileServer(dir, all);
    const load0 = loadavg();
    // PELNIK_SCALE_ONLY=small or =big measures that vault alone (profiling).
    const only = process.env.PELNIK_SCALE_ONLY;
    const labels = only === "big" ? ["big"] : only === "small" ? ["small"] : ["small", "big"];
    const turns = Turns.for(labels);
    // Both run at once, each step in its turn.
    const [s0, b0] = await Promise.allSettled([
      labels.includes("small") ? measure(server, dir, files, small, small, "small", turns) : Promise.resolve(null),
      labels.includes("big") ? measure(server, dir, files, all, md, "big", turns) : Promise.resolve(null),
    ]);
    for (const r of [s0, b0]) if (r.status === "rejected") throw r.reason;
    const s = (s0 as PromiseFulfilledResult<Figures | null>).value;
    const b = only === "small" ? s! : (b0 as PromiseFulfilledResult<Figures | null>).value!;
    if (!s) {
      console.log(JSON.stringify(b));
      return;
    }
    const load1 = loadavg();
    const ms = (x: number) => (Number.isFinite(x) ? x.toFixed(0) + " ms" : "-");
    const ratio = (x: number, y: number) => (Number.isFinite(x) && Number.isFinite(y) && y > 0 ? (x / y).toFixed(2) + "×" : "-");
    type Row = [string, string, string, string, string, boolean | null];
    const rows: Row[] = [
      ["load: tree shown (cold)", ms(s.coldTree), ms(b.coldTree), ratio(b.coldTree, s.coldTree), "", null],
      ["load: note open (cold)", ms(s.coldOpen), ms(b.coldOpen), ratio(b.coldOpen, s.coldOpen), "", null],
      ["load: title bar shown (warm)", ms(s.warmBar), ms(b.warmBar), ratio(b.warmBar, s.warmBar), "≤ 1000 ms", b.warmBar <= 1000],
      ["load: tree shown (warm)", ms(s.warmTree), ms(b.warmTree), ratio(b.warmTree, s.warmTree), "≤ 1000 ms", b.warmTree <= 1000],
      ["load: last note editable (warm)", ms(s.warmEditable), ms(b.warmEditable), ratio(b.warmEditable, s.warmEditable), "≤ 1500 ms", b.warmEditable <= 1500],
      ["load: clicked note open (warm)", ms(s.warmOpen), ms(b.warmOpen), ratio(b.warmOpen, s.warmOpen), "", null],
      ["keystroke to frame p50", s.keyP50.toFixed(1) + " ms", b.keyP50.toFixed(1) + " ms", ratio(b.keyP50, s.keyP50), "", null],
      ["keystroke to frame p95", s.keyP95.toFixed(1) + " ms", b.keyP95.toFixed(1) + " ms", ratio(b.keyP95, s.keyP95), "≤ 1.2× small", b.keyP95 <= 1.2 * s.keyP95 || b.keyP95 <= 16.7 * 1.2],
      ["keystroke p95 after a save", s.keyAfterSaveP95.toFixed(1) + " ms", b.keyAfterSaveP95.toFixed(1) + " ms", ratio(b.keyAfterSaveP95, s.keyAfterSaveP95), "≤ 1.2× small", b.keyAfterSaveP95 <= 1.2 * s.keyAfterSaveP95 || b.keyAfterSaveP95 <= 16.7 * 1.2],
      ["  first round (after reload)", s.keyAfterSaveFirst.toFixed(1) + " ms", b.keyAfterSaveFirst.toFixed(1) + " ms", ratio(b.keyAfterSaveFirst, s.keyAfterSaveFirst), "", null],
      ["  all rounds' keys pooled", s.keyAfterSavePooled.toFixed(1) + " ms", b.keyAfterSavePooled.toFixed(1) + " ms", ratio(b.keyAfterSavePooled, s.keyAfterSavePooled), "", null],
      ["long tasks at the saves", `${s.saveLong} (max ${ms(s.saveLongMax)})`, `${b.saveLong} (max ${ms(b.saveLongMax)})`, "", "none over 50 ms", b.saveLongMax <= 50],
      ["cold start: index saved", ms(s.coldSaved), ms(b.coldSaved), ratio(b.coldSaved, s.coldSaved), "", null],
      ["cold start: long tasks, index", `${s.coldLong} (max ${ms(s.coldLongMax)})`, `${b.coldLong} (max ${ms(b.coldLongMax)})`, "", "none over 50 ms", b.coldLongMax <= 50],
      ["long tasks while typing", `${s.typingLong} (max ${ms(s.typingLongMax)})`, `${b.typingLong} (max ${ms(b.typingLongMax)})`, "", "none over 50 ms", b.typingLongMax <= 50],
      ["longest task, index build", ms(s.searchBuildLongMax), ms(b.searchBuildLongMax), "", "≤ 50 ms", b.searchBuildLongMax <= 50],
      ["search after the last key", ms(s.search), ms(b.search), ratio(b.search, s.search), "≤ 100 ms", b.search <= 100],
      ["vault switch", ms(s.switchMs), ms(b.switchMs), ratio(b.switchMs, s.switchMs), "< 1000 ms", b.switchMs < 1000],
      ["import rate", s.importRate.toFixed(0) + " notes/s", b.importRate.toFixed(0) + " notes/s", ratio(b.importRate, s.importRate), "10,000 < 30 s", Number.isFinite(b.importMs) && b.importMs < 30_000 * (b.notes / 10_000)],
      ["  raw parallel writes", s.seedRate.toFixed(0) + " notes/s", b.seedRate.toFixed(0) + " notes/s", ratio(b.importRate, b.seedRate) + " of it", "", null],
      ["JS heap, vault open", (s.heap / 1048576).toFixed(0) + " MiB", (b.heap / 1048576).toFixed(0) + " MiB", ratio(b.heap, s.heap), "", null],
    ];
    console.log(`\nscale: ${s.notes}-note vault against ${b.notes} notes (${all.length - md.length} binaries)${smoke ? " [smoke]" : ""}`);
    console.log(`load average ${load0.map((x) => x.toFixed(2)).join(" ")} → ${load1.map((x) => x.toFixed(2)).join(" ")}`);
    const w = [28, 22, 22, 8, 16];
    console.log(["", "small", "big", "ratio", "target"].map((c, i) => c.padEnd(w[i])).join(" ") + " met");
    let missed = 0;
    // Loads alone: the rows of the steps left out say nothing.
    const shown = loadOnly ? rows.filter((r) => /^(load|cold start|JS heap)/.test(r[0])) : rows;
    for (const r of shown) {
      const met = r[5] === null ? "" : r[5] ? "yes" : "NO";
      if (r[5] === false) missed++;
      console.log(r.slice(0, 5).map((c, i) => String(c).padEnd(w[i])).join(" ") + " " + met);
    }
    if (missed && !smoke && !skipImport && !loadOnly) process.exitCode = 1;
  } finally {
    files?.close();
    await server?.stop();
    rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
