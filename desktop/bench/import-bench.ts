// The Obsidian import of the standard vault (10,000 notes) in Debian's
// Chromium, beside the storage's own speed measured in the same run: a plain
// copy of the same files between two folders of the page's private storage
// by a worker with synchronous handles (read, write to a temporary file,
// move in place: the app's own write rule), as fast as this storage goes.
// After the import, in the same page: the search pane (the index built from
// nothing, then a query once it is built) and the sync status panel's count.
//
//   import      from the menu click until the report toast; the first
//               imported note in the tree; long tasks meanwhile
//   search      first query: from the last key until results (index built
//               in the background meanwhile); then a second query once built
//   status      the sync status panel: from opening until the count shows
//   heap        the page's JS heap after a collection
//
// Run with desktop/bench/run-import.sh [--smoke] [--notes N].

import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { launchBrowser } from "../tests/support/browser";
import { startServer, type RunningServer } from "../tests/support/server";
import { walk, fileServer, distServer, generateVault } from "./support/files";

const smoke = process.argv.includes("--smoke");
const notesArg = process.argv.indexOf("--notes");
const limitNotes = notesArg >= 0 ? Number(process.argv[notesArg + 1]) : smoke ? 300 : Infinity;
const profileDir = process.env.PELNIK_IMPORT_PROFILE ?? "";
// PELNIK_IMPORT_TRACE=STEP[,STEP] (with a profile folder) also writes those
// steps' raw timeline traces (.trace.json, opened in the DevTools performance
// panel): layouts with their dirty object counts and what invalidated them.
const traceSteps = new Set(profileDir ? (process.env.PELNIK_IMPORT_TRACE ?? "").split(",").filter(Boolean) : []);
const say = (what: string) => console.error(`  [import] ${what}`);

// A worker of the page (from its own source text): fills a folder from the
// file server, or copies one folder into another, 32 files in flight.
const STORAGE_WORKER = `
const splitDir = async (top, path, create) => {
  const parts = path.split("/");
  let d = top;
  for (const p of parts.slice(0, -1)) d = await d.getDirectoryHandle(p, { create });
  return [d, parts[parts.length - 1]];
};
const put = async (dir, name, bytes, n, stage) => {
  const tmp = ".bench-tmp-" + n;
  stage("tmp handle");
  const th = await dir.getFileHandle(tmp, { create: true });
  stage("access handle");
  const h = await th.createSyncAccessHandle();
  stage("write");
  h.write(bytes, { at: 0 });
  h.flush();
  h.close();
  stage("move");
  await th.move(dir, name);
};
onmessage = async (ev) => {
  const { kind, src, from, to, list } = ev.data;
  const root = await navigator.storage.getDirectory();
  const out = await root.getDirectoryHandle(to, { create: true });
  const inp = from ? await root.getDirectoryHandle(from) : null;
  const reader = new FileReaderSync();
  let next = 0;
  let done = 0;
  // What each file in flight waits on, for a run that stops moving.
  const active = new Map();
  const report = setInterval(() => postMessage({ done, active: [...active.values()].slice(0, 8) }), 10000);
  const t0 = performance.now();
  const one = async () => {
    while (next < list.length) {
      const i = next++;
      const path = list[i];
      active.set(i, path + ": folder");
      const [d, name] = await splitDir(out, path, true);
      let bytes;
      active.set(i, path + ": source");
      if (kind === "seed") bytes = new Uint8Array(await (await fetch(src + encodeURIComponent(path))).arrayBuffer());
      else {
        const [sd, sn] = await splitDir(inp, path, false);
        bytes = new Uint8Array(reader.readAsArrayBuffer(await (await sd.getFileHandle(sn)).getFile()));
      }
      await put(d, name, bytes, i, (what) => active.set(i, path + ": " + what));
      active.delete(i);
      if (++done % 500 === 0) postMessage({ done });
    }
  };
  try {
    await Promise.all(Array.from({ length: 32 }, one));
    clearInterval(report);
    postMessage(performance.now() - t0);
  } catch (e) {
    postMessage({ error: String(e && e.message || e) });
  }
};`;

/** Runs the storage worker on `msg`; says every 30 s how many files it has done. */
async function inWorker(page: Page, msg: Record<string, unknown>): Promise<number> {
  const total = (msg.list as unknown[]).length;
  const t0 = Date.now();
  const ticker = setInterval(() => {
    void page
      .evaluate(() => [(window as unknown as { __workerDone?: number }).__workerDone ?? 0, (window as unknown as { __workerActive?: string[] }).__workerActive ?? []] as const)
      .then(([n, active]) => say(`${msg.kind}: ${n} of ${total} files after ${((Date.now() - t0) / 1000).toFixed(0)} s; in flight: ${active.join(" | ")}`))
      .catch(() => undefined);
  }, 30_000);
  try {
    return await page.evaluate(
      ([code, msg]) =>
        new Promise<number>((resolve, reject) => {
          const w = new Worker(URL.createObjectURL(new Blob([code], { type: "text/javascript" })));
          (window as unknown as { __workerDone?: number }).__workerDone = 0;
          w.onmessage = (e) => {
            if (typeof e.data === "object" && "done" in e.data) {
              (window as unknown as { __workerDone?: number }).__workerDone = e.data.done;
              if (e.data.active) (window as unknown as { __workerActive?: string[] }).__workerActive = e.data.active;
              return;
            }
            w.terminate();
            if (typeof e.data === "number") resolve(e.data);
            else reject(new Error("storage worker: " + (e.data as { error: string }).error));
          };
          w.onerror = (e) => reject(new Error(e.message));
          w.postMessage(msg);
        }),
      [STORAGE_WORKER, msg] as const,
    );
  } finally {
    clearInterval(ticker);
  }
}

const PAGE_PROBES = () => {
  const w = window as unknown as { __long: { start: number; dur: number }[]; showDirectoryPicker: unknown };
  w.__long = [];
  try {
    new PerformanceObserver((l) => {
      for (const e of l.getEntries()) w.__long.push({ start: e.startTime, dur: e.duration });
    }).observe({ type: "longtask", buffered: true });
  } catch {
    // no long-task timing here
  }
  w.showDirectoryPicker = async () => (await navigator.storage.getDirectory()).getDirectoryHandle("import-src");
};

async function longTasksSince(page: Page, t: number, until = Infinity): Promise<{ n: number; max: number; total: number }> {
  return page.evaluate(
    ([t, until]) => {
      const l = (window as unknown as { __long: { start: number; dur: number }[] }).__long.filter((x) => x.start >= t && x.start < until);
      return { n: l.length, max: Math.max(0, ...l.map((x) => x.dur)), total: l.reduce((a, x) => a + x.dur, 0) };
    },
    [t, until] as const,
  );
}

const now = (page: Page) => page.evaluate(() => performance.now());

async function main() {
  const dir = mkdtempSync(join(tmpdir(), "import-bench-"));
  let server: RunningServer | null = null;
  let files: { url: string; close: () => void } | null = null;
  const browser = await launchBrowser({ viewport: { width: 1280, height: 800 } });
  try {
    // A smoke run imports a few hundred notes: only that many are written.
    generateVault(dir, smoke && notesArg < 0 ? Math.ceil(limitNotes / 50) : undefined);
    const notes = walk(dir)
      .filter((p) => p.endsWith(".md"))
      .slice(0, limitNotes);
    server = process.env.PELNIK_BENCH_DIST ? await distServer(process.env.PELNIK_BENCH_DIST) : await startServer();
    files = await fileServer(dir, notes);
    const load0 = loadavg();
    await browser.context.addInitScript(PAGE_PROBES);
    const page = await browser.context.newPage();
    const problems: string[] = [];
    page.on("pageerror", (e) => problems.push(e.message));
    await page.goto(`${server.url}/app/favicon.png`);
    await page.evaluate(() => {
      localStorage.setItem("pelnik.welcomed", "1");
      const vaults = { "-3": { id: -3, name: "导入", cursor: 0, versions: {}, bases: {}, localPath: "opfs://-3" } };
      localStorage.setItem("pelnik.desktop.state.v1", JSON.stringify({ vaults }));
      localStorage.setItem("pelnik.activeVault", "-3");
    });
    await inWorker(page, { kind: "seed", src: files.url, to: "import-src", list: notes });
    // The storage's own speed: the same files copied by plain parallel work.
    const rawMs = await inWorker(page, { kind: "copy", from: "import-src", to: "raw-copy", list: notes });
    say(`raw copy of ${notes.length} notes: ${(rawMs / 1000).toFixed(1)} s`);
    await page.evaluate(async () => (await navigator.storage.getDirectory()).removeEntry("raw-copy", { recursive: true }));

    await page.goto(`${server.url}/app/`);
    await page.locator(".side-empty").waitFor({ timeout: 120_000 });
    const cdp = await browser.context.newCDPSession(page);
    await cdp.send("Performance.enable");
    const profile = async (name: string): Promise<() => Promise<void>> => {
      if (!profileDir) return async () => undefined;
      await cdp.send("Profiler.enable");
      await cdp.send("Profiler.setSamplingInterval", { interval: 500 });
      const events: unknown[] = [];
      const collect = (e: { value: unknown[] }) => events.push(...e.value);
      const trace = traceSteps.has(name);
      if (trace) {
        cdp.on("Tracing.dataCollected", collect);
        const categories = ["devtools.timeline", "v8", "blink", "disabled-by-default-devtools.timeline", "disabled-by-default-devtools.timeline.invalidationTracking", "disabled-by-default-devtools.timeline.stack"];
        await cdp.send("Tracing.start", { categories: categories.join(","), transferMode: "ReportEvents" });
      }
      await cdp.send("Profiler.start");
      return async () => {
        const { profile } = (await cdp.send("Profiler.stop")) as { profile: unknown };
        writeFileSync(join(profileDir, `import-${name}.cpuprofile`), JSON.stringify(profile));
        if (!trace) return;
        const done = new Promise((res) => cdp.once("Tracing.tracingComplete", res));
        await cdp.send("Tracing.end");
        await done;
        cdp.off("Tracing.dataCollected", collect);
        writeFileSync(join(profileDir, `import-${name}.trace.json`), JSON.stringify({ traceEvents: events }));
      };
    };

    // ---- import
    await page.locator(".vault-btn").click();
    const item = page.getByRole("menuitem", { name: "从 Obsidian 导入…" });
    await item.waitFor();
    const stopImport = await profile("import");
    const tImport = await now(page);
    const first = notes[0];
    const firstShown = page.evaluate(
      (first) =>
        new Promise<number>((resolve) => {
          const check = () => {
            if (document.querySelector(`.ft-row[data-path="${CSS.escape(first)}"]`)) resolve(performance.now());
            else requestAnimationFrame(check);
          };
          check();
        }),
      first,
    );
    await item.click();
    await page.locator(".toast", { hasText: "已从 Obsidian 导入" }).waitFor({ timeout: 1_800_000 });
    const importMs = (await now(page)) - tImport;
    await stopImport();
    const firstMs = (await firstShown) - tImport;
    const importLong = await longTasksSince(page, tImport);
    say(`import of ${notes.length} notes: ${(importMs / 1000).toFixed(1)} s; first note in the tree after ${firstMs.toFixed(0)} ms; long tasks ${importLong.n} (max ${importLong.max.toFixed(0)} ms)`);

    // ---- search: the index builds from nothing while the first query waits
    const word = /\d{3,}/.exec(readFileSync(join(dir, notes[Math.floor(notes.length / 2)]), "utf8").split("\n")[0])?.[0] ?? "note";
    const stopSearch = await profile("search");
    const tSearch = await now(page);
    await page.getByRole("button", { name: "搜索", exact: true }).click();
    const field = page.getByLabel("搜索全部笔记");
    await field.waitFor();
    const resultsFor = (q: string, t1: number) =>
      page.evaluate(
        ([q, t1]) =>
          new Promise<number>((resolve, reject) => {
            const check = () => {
              const body = document.querySelector(".sp-body");
              if (body && !body.classList.contains("stale") && body.querySelector(".sp-title") && (document.querySelector(".sp-input") as HTMLInputElement).value === q)
                resolve(performance.now() - t1);
              else if (performance.now() - t1 > 600_000) reject(new Error("no search result for " + q));
              else requestAnimationFrame(check);
            };
            check();
          }),
        [q, t1] as const,
      );
    await field.pressSequentially(word, { delay: 60 });
    const firstQuery = await resultsFor(word, await now(page));
    const buildLong = await longTasksSince(page, tSearch);
    const t2 = await now(page);
    const word2 = /\d{3,}/.exec(readFileSync(join(dir, notes[Math.floor(notes.length / 3)]), "utf8").split("\n")[0])?.[0] ?? "note";
    await field.fill(word2);
    const secondQuery = await resultsFor(word2, t2);
    await stopSearch();
    say(`search: first query ${firstQuery.toFixed(0)} ms after the last key (index built meanwhile; longest task ${buildLong.max.toFixed(0)} ms), then ${secondQuery.toFixed(0)} ms`);
    await page.getByRole("button", { name: "文件", exact: true }).click();

    // ---- the sync status panel counts the vault (offered to a signed-in user only)
    let statusMs = NaN;
    await page.keyboard.press("Control+P");
    await page.getByPlaceholder(/命令/).first().fill("同步状态");
    const entry = page.locator(".palette-item", { hasText: "同步状态" }).first();
    if (await entry.waitFor({ timeout: 10_000 }).then(() => true, () => false)) {
      const stopStatus = await profile("status");
      const t3 = await now(page);
      await entry.click();
      statusMs = await page.evaluate(
        ([t3, n]) =>
          new Promise<number>((resolve, reject) => {
            const check = () => {
              const s = document.querySelector(".ss-summary")?.textContent ?? "";
              if (s.includes(`待推送 ${n}`) && !s.includes("统计中")) resolve(performance.now() - t3);
              else if (performance.now() - t3 > 300_000) reject(new Error("the status panel did not count: " + s));
              else requestAnimationFrame(check);
            };
            check();
          }),
        [t3, notes.length] as const,
      );
      await stopStatus();
      say(`status panel counted ${notes.length} notes in ${statusMs.toFixed(0)} ms`);
    } else say("status panel: not offered signed out, not measured");
    await page.keyboard.press("Escape");

    await cdp.send("HeapProfiler.collectGarbage");
    const m = (await cdp.send("Performance.getMetrics")) as { metrics: { name: string; value: number }[] };
    const heap = m.metrics.find((x) => x.name === "JSHeapUsedSize")?.value ?? 0;
    if (problems.length) throw new Error("page errors: " + problems.join("; "));

    const load1 = loadavg();
    const n = notes.length;
    const target = 30_000 * (n / 10_000);
    console.log(`\nimport: ${n} notes of the standard vault${smoke ? " [smoke]" : ""}`);
    console.log(`load average ${load0.map((x) => x.toFixed(2)).join(" ")} → ${load1.map((x) => x.toFixed(2)).join(" ")}`);
    const rows: [string, string, string, boolean | null][] = [
      ["raw copy (baseline)", `${(rawMs / 1000).toFixed(1)} s (${(n / (rawMs / 1000)).toFixed(0)} notes/s)`, "", null],
      ["import", `${(importMs / 1000).toFixed(1)} s (${(n / (importMs / 1000)).toFixed(0)} notes/s, ${(importMs / rawMs).toFixed(2)}× baseline)`, `< ${(target / 1000).toFixed(0)} s`, importMs < target],
      ["first note in the tree", `${firstMs.toFixed(0)} ms`, "", null],
      ["long tasks during import", `${importLong.n} (max ${importLong.max.toFixed(0)} ms, total ${importLong.total.toFixed(0)} ms)`, "", null],
      ["search, first query (build)", `${firstQuery.toFixed(0)} ms`, "", null],
      ["longest task, index build", `${buildLong.max.toFixed(0)} ms`, "≤ 50 ms", buildLong.max <= 50],
      ["search once built", `${secondQuery.toFixed(0)} ms`, "≤ 100 ms", secondQuery <= 100],
      ["status panel count", Number.isFinite(statusMs) ? `${statusMs.toFixed(0)} ms` : "-", "≤ 1000 ms", Number.isFinite(statusMs) ? statusMs <= 1000 : null],
      ["JS heap, vault open", `${(heap / 1048576).toFixed(0)} MiB`, "", null],
    ];
    let missed = 0;
    for (const [k, v, t, ok] of rows) {
      if (ok === false) missed++;
      console.log(k.padEnd(30) + v.padEnd(52) + t.padEnd(12) + (ok === null ? "" : ok ? "yes" : "NO"));
    }
    if (missed && !smoke) process.exitCode = 1;
  } catch (e) {
    console.error(e);
    throw e;
  } finally {
    await browser.close().catch(() => undefined);
    files?.close();
    await server?.stop();
    rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
