// What reading a small file of private storage costs in Debian's Chromium,
// by the way it is read from a worker: a snapshot's arrayBuffer() (the
// storage worker's way, the baseline), a synchronous access handle (shared
// read-only, or exclusive), and the snapshot alone. Counts the CPU seconds of
// each Chromium process per file, since most of the cost is in the browser
// process, which no page profile shows. Files of 1 to 16 KiB, 32 reads in
// flight, the methods alternating in one browser; prints medians and ratios
// against the baseline. Asserts nothing.
//   node bench/opfs-read-bench.mjs [files=2000] [rounds=3]
import { createServer } from "node:http";
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { cpus, loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

const files = Number(process.argv[2] ?? 2000);
const rounds = Number(process.argv[3] ?? 3);
const WIDTH = 32;

const workerSrc = `
let dir;
const name = (i) => "f" + i + ".md";
const methods = {
  snapshot: async (i) => { const f = await (await dir.getFileHandle(name(i))).getFile(); return (await f.arrayBuffer()).byteLength; },
  "sync handle, read-only": async (i) => {
    const h = await (await dir.getFileHandle(name(i))).createSyncAccessHandle({ mode: "read-only" });
    try { const b = new Uint8Array(h.getSize()); return h.read(b, { at: 0 }); } finally { h.close(); }
  },
  "sync handle, exclusive": async (i) => {
    const h = await (await dir.getFileHandle(name(i))).createSyncAccessHandle();
    try { const b = new Uint8Array(h.getSize()); return h.read(b, { at: 0 }); } finally { h.close(); }
  },
  "snapshot, no read": async (i) => (await (await dir.getFileHandle(name(i))).getFile()).size,
  "handle only": async (i) => ((await dir.getFileHandle(name(i))), 0),
};
onmessage = async (ev) => {
  const { m, n } = ev.data;
  try {
    if (m === "setup") {
      dir = await (await navigator.storage.getDirectory()).getDirectoryHandle("read-bench", { create: true });
      for (let i = 0; i < n; i++) {
        const h = await (await dir.getFileHandle(name(i), { create: true })).createSyncAccessHandle();
        const b = new Uint8Array(1024 + ((i * 7919) % 15360)).fill(97 + (i % 26));
        h.truncate(0); h.write(b, { at: 0 }); h.close();
      }
      postMessage({ ok: Object.keys(methods) });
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
const profile = mkdtempSync(join(tmpdir(), "opfs-read-bench-"));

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
  console.log(`private-storage reads from a worker, ${files} files of 1-16 KiB, ${WIDTH} at once, ${rounds} rounds (load ${loadavg()[0].toFixed(1)} on ${cpus().length} cores)`);
  const got = Object.fromEntries(methods.map((m) => [m, []]));
  // Synchronous handles of this Chromium were seen to stop answering now and
  // then under load: a method that does not end within the deadline is
  // reported, and the rounds end there.
  const DEADLINE_MS = 180_000;
  let hung = null;
  rounds: for (let r = 0; r < rounds; r++)
    for (const m of methods) {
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
  const base = { browser: median(got.snapshot.map((x) => x.browser)), renderer: median(got.snapshot.map((x) => x.renderer)) };
  console.log("method".padEnd(24) + "wall".padStart(10) + "browser/file".padStart(14) + "renderer/file".padStart(15) + "  CPU vs snapshot");
  for (const m of methods) {
    if (got[m].length === 0) continue;
    const b = median(got[m].map((x) => x.browser));
    const rr = median(got[m].map((x) => x.renderer));
    const wall = median(got[m].map((x) => x.ms));
    console.log(m.padEnd(24) + `${wall.toFixed(0)} ms`.padStart(10) + per(b).padStart(14) + per(rr).padStart(15) + `  ${((b + rr) / (base.browser + base.renderer)).toFixed(2)}x`);
  }
  if (hung) console.log("stopped: " + hung);
  console.log(`(load after ${loadavg()[0].toFixed(1)})`);
} finally {
  await ctx.close();
  http.close();
  rmSync(profile, { recursive: true, force: true });
}
