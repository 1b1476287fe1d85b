// What the private-storage and upload benches share: a loopback page server,
// a Chromium of its own profile, and the CPU seconds and PSS of that
// profile's processes by kind, read from /proc (most of the cost of storage
// and uploads is in the browser process, which no page profile shows).
import { createServer } from "node:http";
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { cpus, loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

/** Serves `pageSrc` as the page's one script; POST bodies go to `onPost(bytes)` and are dropped. */
export async function servePage(pageSrc, onPost = () => undefined) {
  const http = createServer((req, res) => {
    if (req.method === "POST") {
      req.on("data", (c) => onPost(c.length));
      req.on("end", () => res.end("ok"));
      return;
    }
    const js = req.url === "/p.js";
    res.writeHead(200, { "Content-Type": js ? "text/javascript" : "text/html" });
    res.end(js ? pageSrc : '<script src="/p.js"></script>');
  });
  await new Promise((r) => http.listen(0, "127.0.0.1", r));
  return { url: `http://127.0.0.1:${http.address().port}/`, close: () => http.close() };
}

/** A headless Debian Chromium on a fresh profile; `close()` ends it and removes the profile. */
export async function launchChromium(prefix) {
  const profile = mkdtempSync(join(tmpdir(), prefix));
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.PELNIK_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu"],
  });
  return {
    ctx,
    profile,
    close: async () => {
      await ctx.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** CPU seconds and (with `pss`) PSS in MiB of the profile's Chromium processes, by kind. */
export function byKind(profile, { pss: withPss = false } = {}) {
  const cpu = {};
  const pss = {};
  for (const d of readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const cmd = readFileSync(`/proc/${d}/cmdline`, "utf8");
      if (!cmd.includes(profile)) continue;
      const st = readFileSync(`/proc/${d}/stat`, "utf8");
      const f = st.slice(st.lastIndexOf(")") + 2).split(" ");
      const kind = cmd.match(/--type=([a-z-]+)/)?.[1] ?? "browser";
      cpu[kind] = (cpu[kind] ?? 0) + (Number(f[11]) + Number(f[12])) / 100;
      if (withPss) {
        const kb = Number(readFileSync(`/proc/${d}/smaps_rollup`, "utf8").match(/^Pss:\s+(\d+)/m)?.[1] ?? 0);
        pss[kind] = (pss[kind] ?? 0) + kb / 1024;
      }
    } catch {
      // gone meanwhile
    }
  }
  return { cpu, pss };
}

export const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
export const load = () => loadavg().map((x) => x.toFixed(1)).join(" ");
export const cores = () => cpus().length;

/**
 * Per-file CPU of ways a worker does one thing to private storage. The
 * worker's source (`methodsSrc`) defines `methods` (name → async (i) for
 * file i), `setup(n)` run once, and may define `prepare()`, run ahead of
 * each method's run. Each run goes over files 0..n-1, `width` at once. The
 * methods alternate in one browser; prints medians and ratios against the
 * first method. Synchronous handles of this Chromium were seen to stop
 * answering now and then: a method that does not end within the deadline
 * is reported, and the rounds end there.
 */
export async function workerMethodsBench({ title, prefix, methodsSrc, files, rounds, width }) {
  const workerSrc = `${methodsSrc}
onmessage = async (ev) => {
  const { m, n } = ev.data;
  try {
    if (m === "setup") {
      await setup(n);
      postMessage({ ok: Object.keys(methods) });
      return;
    }
    if (typeof prepare === "function") await prepare();
    let next = 0;
    const run = async () => { while (next < n) await methods[m](next++); };
    const t0 = performance.now();
    await Promise.all(Array.from({ length: ${width} }, run));
    postMessage({ ok: performance.now() - t0 });
  } catch (e) { postMessage({ err: String(e) }); }
};`;
  const pageSrc = `const w = new Worker(URL.createObjectURL(new Blob([${JSON.stringify(workerSrc)}], { type: "text/javascript" })));
globalThis.call = (msg) => new Promise((res, rej) => { w.onmessage = (e) => (e.data.err ? rej(new Error(e.data.err)) : res(e.data.ok)); w.postMessage(msg); });`;
  const server = await servePage(pageSrc);
  const browser = await launchChromium(prefix);
  try {
    const page = browser.ctx.pages()[0] ?? (await browser.ctx.newPage());
    await page.goto(server.url);
    await page.waitForFunction(() => "call" in globalThis);
    // PELNIK_BENCH_METHODS="a|b": only the methods whose names hold one of these (the first always runs: the baseline).
    const only = (process.env.PELNIK_BENCH_METHODS ?? "").split("|").filter(Boolean);
    const methods = (await page.evaluate((n) => globalThis.call({ m: "setup", n }), files)).filter((m, i) => i === 0 || only.length === 0 || only.some((o) => m.includes(o)));
    console.log(`${title}, ${files} files of 1-16 KiB, ${width} at once, ${rounds} rounds (load ${load()} on ${cores()} cores)`);
    const got = Object.fromEntries(methods.map((m) => [m, []]));
    const DEADLINE_MS = 180_000;
    let hung = null;
    rounds: for (let r = 0; r < rounds; r++)
      for (const m of methods) {
        const c0 = byKind(browser.profile).cpu;
        const ms = await Promise.race([
          page.evaluate(([m, n]) => globalThis.call({ m, n }), [m, files]),
          new Promise((resolve) => setTimeout(() => resolve(null), DEADLINE_MS)),
        ]);
        if (ms === null) {
          hung = `${m} (round ${r + 1}) had not ended after ${DEADLINE_MS / 1000} s`;
          break rounds;
        }
        const c1 = byKind(browser.profile).cpu;
        const d = (k) => (c1[k] ?? 0) - (c0[k] ?? 0);
        got[m].push({ ms, browser: d("browser"), renderer: d("renderer") });
      }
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
    console.log(`(load after ${load()})`);
  } finally {
    await browser.close();
    server.close();
  }
}
