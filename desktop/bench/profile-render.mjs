// CPU profiles of opening the reading view of a long note never rendered
// before and of a cold renderMarkdown of the same size (the page's build
// against the render alone, as a ratio), with the functions of most self and inclusive time (run from
// desktop/: node bench/profile-render.mjs [size]). Writes the profiles to
// /tmp/render-cold.cpuprofile and /tmp/render-read.cpuprofile.
import { writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { build, preview } from "vite";
import { makeNote } from "./note.mjs";

const configFile = fileURLToPath(new URL("../e2e/harness/vite.config.ts", import.meta.url));
const size = Number(process.argv[2] ?? 1_000_000);
// Its own output folder, so that it can run beside the editor benchmark.
const outDir = fileURLToPath(new URL("../e2e/harness/dist-profile", import.meta.url));
await build({ configFile, mode: "production", logLevel: "warn", build: { minify: false, outDir } });
const server = await preview({ configFile, build: { outDir }, preview: { host: "127.0.0.1", port: 0 } });
const url = server.resolvedUrls.local[0];
const browser = await chromium.launch({ executablePath: process.env.PELNIK_CHROMIUM ?? "/usr/bin/chromium", args: ["--headless", "--no-sandbox", "--disable-gpu"] });
const doc = makeNote(size);

function top(profile, label) {
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const parent = new Map();
  for (const n of profile.nodes) for (const c of n.children ?? []) parent.set(c, n.id);
  const self = new Map();
  const incl = new Map();
  let total = 0;
  const key = (f) => `${f.functionName || "(anon)"} ${f.url.split("/").pop()}:${f.lineNumber + 1}`;
  for (let i = 0; i < profile.samples.length; i++) {
    const dt = (profile.timeDeltas[i + 1] ?? 0) / 1000;
    total += dt;
    const k0 = key(byId.get(profile.samples[i]).callFrame);
    self.set(k0, (self.get(k0) ?? 0) + dt);
    const seen = new Set();
    for (let id = profile.samples[i]; id; id = parent.get(id)) {
      const k = key(byId.get(id).callFrame);
      if (seen.has(k)) continue;
      seen.add(k);
      incl.set(k, (incl.get(k) ?? 0) + dt);
    }
  }
  console.log(`\n${label}: ${total.toFixed(0)} ms sampled; self · inclusive`);
  const ks = [...new Set([...self.keys()])].sort((a, b) => self.get(b) - self.get(a)).slice(0, 15);
  for (const k of ks) console.log(`${self.get(k).toFixed(0).padStart(7)} ${incl.get(k).toFixed(0).padStart(7)}  ${k}`);
  console.log("  by inclusive:");
  for (const k of [...incl.keys()].sort((a, b) => incl.get(b) - incl.get(a)).slice(0, 25)) console.log(`${incl.get(k).toFixed(0).padStart(15)}  ${k}`);
}

try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(`${url}editor.html`);
  await page.waitForSelector("body[data-ready]", { state: "attached" });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Profiler.enable");
  await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
  // The reading view of a note never rendered before: every part is new.
  const d2 = doc.replace(/Section/g, "Part");
  await page.evaluate((d) => window.__h.set("b", { doc: d, currentPath: "r.md" }), d2);
  await page.waitForSelector('[data-editor-id="b"] .cm-line');
  await page.waitForTimeout(500);
  const heads = (d2.match(/^## /gm) ?? []).length;
  await cdp.send("Profiler.start");
  const read = await page.evaluate(async (heads) => {
    const t0 = performance.now();
    window.__h.set("b", { mode: "read", onModeChange: () => undefined });
    let first = 0;
    await new Promise((r) => {
      const check = () => {
        if (!first && document.querySelector('[data-editor-id="b"] .md-preview h2')) first = performance.now() - t0;
        if (document.querySelectorAll('[data-editor-id="b"] .md-preview h2').length >= heads) r();
        else setTimeout(check, 20);
      };
      check();
    });
    return { first, all: performance.now() - t0 };
  }, heads);
  let { profile } = await cdp.send("Profiler.stop");
  writeFileSync("/tmp/render-read.cpuprofile", JSON.stringify(profile));
  top(profile, "reading view, cold");
  // The same size through renderMarkdown alone, cold too: the baseline of the page's build.
  await cdp.send("Profiler.start");
  const cold = await page.evaluate((d) => {
    const t0 = performance.now();
    window.__h.renderMarkdown(d, window.__h.readingWikiHref);
    return performance.now() - t0;
  }, doc);
  ({ profile } = await cdp.send("Profiler.stop"));
  writeFileSync("/tmp/render-cold.cpuprofile", JSON.stringify(profile));
  top(profile, "cold renderMarkdown");
  const { loadavg } = await import("node:os");
  console.log(`\nload ${loadavg()[0].toFixed(1)}: cold renderMarkdown ${cold.toFixed(0)} ms; reading view first paint ${read.first.toFixed(0)} ms, whole page ${read.all.toFixed(0)} ms (${(read.all / cold).toFixed(2)}× the cold render)`);
} finally {
  await browser.close();
  await server.close();
}
