// What a batched upload's body costs in Debian's Chromium, by the way the
// page makes it: a Blob of the batch's parts (small files' bytes joined,
// larger files as Blobs made in a worker, the app's way until now, the
// baseline) against one buffer of bytes per batch (larger files crossing
// from the worker as bytes too). Counts the CPU seconds of each Chromium
// process and the page's own time making bodies and starting requests, and
// the PSS of the browser process and the renderer while the uploads run and
// once they ended, since a Blob's bytes stay in the browser process until
// the page collects the Blob. The methods alternate in one browser, each in
// a page of its own; a loopback server takes the bodies and drops them.
// Prints medians and ratios against the baseline. Asserts nothing.
//   node bench/upload-body-bench.mjs [megabytes=96] [rounds=3]
import { byKind as byKindOf, launchChromium, load, cores, median, servePage } from "./support-chromium.mjs";

const megabytes = Number(process.argv[2] ?? 96);
const rounds = Number(process.argv[3] ?? 3);
const BATCH = 4 << 20;
const WINDOW = 3;

// The worker makes the files as the storage worker hands them over: a note
// (1-16 KiB) as a transferred buffer, an attachment (a tenth of the bytes,
// 512 KiB-1 MiB) as a Blob or as a transferred buffer.
const workerSrc = `
onmessage = (ev) => {
  const { i, asBlob } = ev.data;
  const big = i % 40 === 39;
  const n = big ? (512 << 10) + ((i * 7919) % (512 << 10)) : 1024 + ((i * 7919) % 15360);
  const b = new Uint8Array(n).fill(97 + (i % 26));
  if (big && asBlob) postMessage({ i, blob: new Blob([b]) });
  else postMessage({ i, bytes: b.buffer }, [b.buffer]);
};`;
const pageSrc = `
const w = new Worker(URL.createObjectURL(new Blob([${JSON.stringify(workerSrc)}], { type: "text/javascript" })));
const waiting = new Map();
w.onmessage = (e) => { const r = waiting.get(e.data.i); waiting.delete(e.data.i); r(e.data); };
const file = (i, asBlob) => new Promise((r) => { waiting.set(i, r); w.postMessage({ i, asBlob }); });
const enc = new TextEncoder();
const head = (i, size) => enc.encode(JSON.stringify({ hash: "h" + i, size }) + "\\n");
const bodies = {
  // Byte runs joined, Blobs by reference, one Blob of the whole.
  blob: (items) => {
    const parts = []; let run = [];
    const end = () => { if (!run.length) return; let n = 0; for (const r of run) n += r.byteLength; const o = new Uint8Array(n); let at = 0; for (const r of run) { o.set(r, at); at += r.byteLength; } parts.push(o); run = []; };
    for (const it of items) { run.push(head(it.i, it.size)); if (it.blob) { end(); parts.push(it.blob); } else run.push(it.bytes); }
    end();
    return new Blob(parts);
  },
  // One buffer of the whole batch.
  bytes: (items) => {
    const heads = items.map((it) => head(it.i, it.size));
    let n = 0; items.forEach((it, k) => (n += heads[k].byteLength + it.size));
    const o = new Uint8Array(n); let at = 0;
    items.forEach((it, k) => { o.set(heads[k], at); at += heads[k].byteLength; o.set(it.bytes, at); at += it.size; });
    return o;
  },
};
globalThis.run = async (method, total, batch, windowSize) => {
  const asBlob = method === "blob";
  let busy = 0; // page time spent making bodies and starting requests
  let i = 0, sent = 0;
  const inFlight = new Set();
  let items = [], bytes = 0;
  const send = async () => {
    const mine = items; items = []; bytes = 0;
    while (inFlight.size >= windowSize) await Promise.race(inFlight);
    const t0 = performance.now();
    const body = bodies[method](mine);
    const p = fetch("/up", { method: "POST", body, headers: { "Content-Type": "application/octet-stream" } }).then((r) => r.arrayBuffer());
    busy += performance.now() - t0;
    const q = p.finally(() => inFlight.delete(q));
    inFlight.add(q);
  };
  const t0 = performance.now();
  while (sent < total) {
    const f = await file(i, asBlob);
    const size = f.blob ? f.blob.size : f.bytes.byteLength;
    const it = { i: i++, size, blob: f.blob, bytes: f.bytes ? new Uint8Array(f.bytes) : undefined };
    if (items.length && bytes + size > batch) await send();
    items.push(it); bytes += size; sent += size;
  }
  if (items.length) await send();
  await Promise.all(inFlight);
  return { ms: performance.now() - t0, busy };
};`;

let received = 0;
const server = await servePage(pageSrc, (n) => (received += n));
const browser = await launchChromium("upload-body-bench-");
const ctx = browser.ctx;
const byKind = () => byKindOf(browser.profile, { pss: true });
const methods = ["blob", "bytes"];
const got = Object.fromEntries(methods.map((m) => [m, []]));
try {
  const url = server.url;
  console.log(`batched upload bodies, ${megabytes} MB in ${BATCH >> 20} MiB batches, ${WINDOW} in flight, ${rounds} rounds (load ${load()} on ${cores()} cores)`);
  for (let r = 0; r < rounds; r++)
    for (const m of methods) {
      // A page of its own: what one method left held is not counted against the next.
      const page = await ctx.newPage();
      await page.goto(url);
      await page.waitForFunction(() => "run" in globalThis);
      const before = byKind();
      let peak = { browser: 0, renderer: 0 };
      const sampler = setInterval(() => {
        const p = byKind().pss;
        peak = { browser: Math.max(peak.browser, p.browser ?? 0), renderer: Math.max(peak.renderer, p.renderer ?? 0) };
      }, 100);
      const res = await page.evaluate(([m, t, b, w]) => globalThis.run(m, t, b, w), [m, megabytes * 1e6, BATCH, WINDOW]);
      clearInterval(sampler);
      // Held after the uploads, before anything makes the page collect.
      await new Promise((r) => setTimeout(r, 1000));
      const after = byKind();
      const d = (k) => (after.cpu[k] ?? 0) - (before.cpu[k] ?? 0);
      got[m].push({
        ms: res.ms,
        busy: res.busy,
        browser: d("browser"),
        renderer: d("renderer"),
        network: d("utility"),
        peakB: peak.browser - (before.pss.browser ?? 0),
        peakR: peak.renderer - (before.pss.renderer ?? 0),
        heldB: (after.pss.browser ?? 0) - (before.pss.browser ?? 0),
        heldR: (after.pss.renderer ?? 0) - (before.pss.renderer ?? 0),
      });
      await page.close();
    }
  const med = (m, k) => median(got[m].map((x) => x[k]));
  const cpuOf = (m) => med(m, "browser") + med(m, "renderer") + med(m, "network");
  console.log("method".padEnd(8) + "wall".padStart(9) + "page".padStart(9) + "CPU s: browser".padStart(16) + "renderer".padStart(10) + "network".padStart(9) + "  vs blob" + "  PSS MiB above start, peak (browser/renderer)" + "  held 1 s after (browser/renderer)");
  for (const m of methods)
    console.log(
      m.padEnd(8) +
        `${med(m, "ms").toFixed(0)} ms`.padStart(9) +
        `${med(m, "busy").toFixed(0)} ms`.padStart(9) +
        med(m, "browser").toFixed(2).padStart(16) +
        med(m, "renderer").toFixed(2).padStart(10) +
        med(m, "network").toFixed(2).padStart(9) +
        `  ${(cpuOf(m) / cpuOf("blob")).toFixed(2)}x`.padStart(9) +
        `  ${med(m, "peakB").toFixed(0)} / ${med(m, "peakR").toFixed(0)}`.padEnd(47) +
        `  ${med(m, "heldB").toFixed(0)} / ${med(m, "heldR").toFixed(0)}`,
    );
  console.log(`(${(received / 1e6).toFixed(0)} MB received; load after ${load()})`);
} finally {
  await browser.close();
  server.close();
}
