// What writing a small new file of private storage costs in Debian's
// Chromium, by the way a worker writes it: the storage worker's way (a
// hidden temporary file written through a synchronous access handle,
// flushed, closed and moved over the name, then the written file's stamp
// taken: the baseline), and the same without the stamp, without the flush,
// the writable stream on the name, and a sync handle on the name itself. A
// first download writes thousands of such files. Counts the CPU seconds of
// each Chromium process per file, since most of the cost is in the browser
// process, which no page profile shows. Files of 1 to 16 KiB into a fresh
// folder each time, 32 writes in flight, the methods alternating in one
// browser; prints medians and ratios against the baseline. Asserts nothing.
//   node bench/opfs-write-bench.mjs [files=2000] [rounds=3]
import { createServer } from "node:http";
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { cpus, loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

const files = Number(process.argv[2] ?? 2000);
const rounds = Number(process.argv[3] ?? 3);
const WIDTH = 32;

const workerSrc = `
let top, dir, seq = 0;
const name = (i) => "f" + i + ".md";
const bytesOf = (i) => new Uint8Array(1024 + ((i * 7919) % 15360)).fill(97 + (i % 26));
const viaTemp = async (i, flush, stamp) => {
  const tmpName = ".larko-tmp-" + (seq++).toString(36);
  const tmp = await dir.getFileHandle(tmpName, { create: true });
  const h = await tmp.createSyncAccessHandle();
  try { h.write(bytesOf(i), { at: 0 }); if (flush) h.flush(); } finally { h.close(); }
  await tmp.move(dir, name(i));
  if (stamp) { const f = await tmp.getFile(); return f.lastModified + f.size; }
  return 0;
};
const methods = {
  "temp, flush, move, stamp": (i) => viaTemp(i, true, true),
  "temp, flush, move": (i) => viaTemp(i, true, false),
  "temp, move, stamp": (i) => viaTemp(i, false, true),
  "temp, move": (i) => viaTemp(i, false, false),
  "writable on the name": async (i) => {
    const w = await (await dir.getFileHandle(name(i), { create: true })).createWritable();
    await w.write(bytesOf(i)); await w.close(); return 0;
  },
  "sync handle on the name": async (i) => {
    const h = await (await dir.getFileHandle(name(i), { create: true })).createSyncAccessHandle();
    try { h.write(bytesOf(i), { at: 0 }); h.flush(); } finally { h.close(); }
    return 0;
  },
};
onmessage = async (ev) => {
  const { m, n } = ev.data;
  try {
    if (m === "setup") {
      top = await (await navigator.storage.getDirectory()).getDirectoryHandle("write-bench", { create: true });
      postMessage({ ok: Object.keys(methods) });
      return;
    }
    if (m === "fresh") {
      await top.removeEntry("d", { recursive: true }).catch(() => undefined);
      dir = await top.getDirectoryHandle("d", { create: true });
      postMessage({ ok: 0 });
      return;
    }
    let next = 0;
    const run = async () => { while (next < n) await methods[m](next++); };
    const t0 = performance.now();
    await Promise.all(Array.from({ length: ${WIDTH} }, run));
    postMessage({ ok: performance.now() - t0 });
  } catch (e) { postMessage({ err: String(e) }); }
};`;
const pageSrc = `const w = new Worker(URL.createObjectURL(new Blob([${JSON.stringify(workerSrc)}], { type: "text/javascript" })));
globalThis.call = (msg) => new Promise((res, rej) => { w.onmessage = (e) => (e.data.err ? rej(new Error(e.data.err)) : res(e.data.ok)); w.postMessage(msg); });`;

const http = createServer((req, res) => {
  const js = req.url === "/p.js";
  res.writeHead(200, { "Content-Type": js ? "text/javascript" : "text/html" });
  res.end(js ? pageSrc : '<script src="/p.js"></script>');
});
await new Promise((r) => http.listen(0, "127.0.0.1", r));
const profile = mkdtempSync(join(tmpdir(), "opfs-write-bench-"));

/** CPU seconds of this profile's Chromium processes, by kind. */
function cpuByKind() {
  const out = {};
  for (const d of readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const cmd = readFileSync(`/proc/${d}/cmdline`, "utf8");
      if (!cmd.includes(profile)) continue;
      const st = readFileSync(`/proc/${d}/stat`, "utf8");
      const f = st.slice(st.lastIndexOf(")") + 2).split(" ");
      const kind = cmd.match(/--type=([a-z-]+)/)?.[1] ?? "browser";
      out[kind] = (out[kind] ?? 0) + (Number(f[11]) + Number(f[12])) / 100;
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

const ctx = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.PELNIK_CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu"],
});
try {
  const page = ctx.pages()[0] ?? (await ctx.newPage());
  await page.goto(`http://127.0.0.1:${http.address().port}/`);
  await page.waitForFunction(() => "call" in globalThis);
  const methods = await page.evaluate((n) => globalThis.call({ m: "setup", n }), files);
  console.log(`private-storage writes of new files from a worker, ${files} files of 1-16 KiB, ${WIDTH} at once, ${rounds} rounds (load ${loadavg()[0].toFixed(1)} on ${cpus().length} cores)`);
  const got = Object.fromEntries(methods.map((m) => [m, []]));
  // Synchronous handles of this Chromium were seen to stop answering now and
  // then: a method that does not end within the deadline is reported, and
  // the rounds end there.
  const DEADLINE_MS = 180_000;
  let hung = null;
  rounds: for (let r = 0; r < rounds; r++)
    for (const m of methods) {
      await page.evaluate(() => globalThis.call({ m: "fresh" }));
      const c0 = cpuByKind();
      const ms = await Promise.race([
        page.evaluate(([m, n]) => globalThis.call({ m, n }), [m, files]),
        new Promise((resolve) => setTimeout(() => resolve(null), DEADLINE_MS)),
      ]);
      if (ms === null) {
        hung = `${m} (round ${r + 1}) had not ended after ${DEADLINE_MS / 1000} s`;
        break rounds;
      }
      const c1 = cpuByKind();
      const d = (k) => (c1[k] ?? 0) - (c0[k] ?? 0);
      got[m].push({ ms, browser: d("browser"), renderer: d("renderer") });
    }
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const per = (s) => ((s / files) * 1e6).toFixed(0).padStart(6) + " µs";
  const base = { browser: median(got[methods[0]].map((x) => x.browser)), renderer: median(got[methods[0]].map((x) => x.renderer)) };
  console.log("method".padEnd(28) + "wall".padStart(10) + "browser/file".padStart(14) + "renderer/file".padStart(15) + "  CPU vs the first");
  for (const m of methods) {
    if (got[m].length === 0) continue;
    const b = median(got[m].map((x) => x.browser));
    const rr = median(got[m].map((x) => x.renderer));
    const wall = median(got[m].map((x) => x.ms));
    console.log(m.padEnd(28) + `${wall.toFixed(0)} ms`.padStart(10) + per(b).padStart(14) + per(rr).padStart(15) + `  ${((b + rr) / (base.browser + base.renderer)).toFixed(2)}x`);
  }
  if (hung) console.log("stopped: " + hung);
  console.log(`(load after ${loadavg()[0].toFixed(1)})`);
} finally {
  await ctx.close();
  http.close();
  rmSync(profile, { recursive: true, force: true });
}
