// CPU profiles of keystrokes in the editor component and in the same
// extension set outside React (editor boxes), by turns in one page, and the
// functions whose inclusive time per key differs most (run from desktop/:
// node bench/profile-diff.mjs [size] [keys] [rounds]). Before each side types,
// it prints how far the syntax tree reaches against the screen and the median
// cost of one keystroke's state update there; with SETTLE=1 typing waits until
// the background parse has reached the screen (a jump to the middle of a long
// note otherwise leaves the parse catching up during the first keys).
// TRACE=1 also records a timeline trace while typing and prints the
// renderer's style, layout and paint time per key on each side (what the
// CPU profile lumps together as "(program)"). PROFILE_DIR=dir keeps each
// side's profiles there (SIDE-ROUND.cpuprofile, for profile-top.mjs).
import { writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { build, preview } from "vite";
import { makeNote } from "./note.mjs";
import { RENDER_EVENTS, startTimeline } from "./timeline.mjs";

const configFile = fileURLToPath(new URL("../e2e/harness/vite.config.ts", import.meta.url));
const size = Number(process.argv[2] ?? 1_000_000);
const KEYS = Number(process.argv[3] ?? 40);
const ROUNDS = Number(process.argv[4] ?? 3);
await build({ configFile, mode: "production", logLevel: "warn", build: { minify: false } });
const server = await preview({ configFile, preview: { host: "127.0.0.1", port: 0 } });
const url = server.resolvedUrls.local[0];
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--headless", "--no-sandbox", "--disable-gpu"] });
const doc = makeNote(size);
const incl = { ours: new Map(), full: new Map() };
const TRACE = process.env.TRACE === "1";
/** Renderer main-thread timeline events, summed per side (ms per key). */
const timeline = { ours: new Map(), full: new Map() };
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(`${url}editor.html`);
  await page.waitForSelector("body[data-ready]", { state: "attached" });
  await page.evaluate(() => (window.__h.maxEdits = 1));
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Profiler.enable");
  await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
  const sides = {
    ours: { id: "r", mount: () => page.evaluate((d) => window.__h.set("r", { doc: d, currentPath: "r.md", noteKey: `r${Math.random()}` }), doc), unmount: () => page.evaluate(() => window.__h.remove("r")) },
    full: { id: "f", mount: () => page.evaluate((d) => window.__h.bare("f", d, true, true), doc), unmount: () => page.evaluate(() => window.__h.unbare("f")) },
  };
  // BARE=1: the extension set against bare CodeMirror + Markdown instead.
  if (process.env.BARE) {
    sides.ours = sides.full;
    sides.full = { id: "n", mount: () => page.evaluate((d) => window.__h.bare("n", d, false), doc), unmount: () => page.evaluate(() => window.__h.unbare("n")) };
  }
  for (let r = 0; r < ROUNDS; r++) {
    // Each round starts with the other side: the page's first editor pays for
    // warming up the compiler, which would otherwise count against one side.
    const order = Object.entries(sides);
    for (const [name, s] of r % 2 ? order.reverse() : order) {
      await s.mount();
      await page.waitForSelector(`[data-editor-id="${s.id}"] .cm-line`);
      await page.evaluate((id) => {
        const v = window.__h.view(id);
        v.dispatch({ selection: { anchor: v.state.doc.lineAt(v.state.doc.length >> 1).to }, scrollIntoView: true });
        v.focus();
      }, s.id);
      await page.waitForTimeout(500);
      if (process.env.SETTLE) {
        await page.waitForFunction((id) => {
          const p = window.__h.parse(id);
          return !p.running && p.tree >= p.viewportTo;
        }, s.id, { timeout: 120_000, polling: 100 });
        await page.waitForTimeout(300);
      }
      const parsed = await page.evaluate((id) => {
        const v = window.__h.view(id);
        const mid = v.state.selection.main.head;
        const xs = [];
        for (let i = 0; i < 15; i++) {
          const t0 = performance.now();
          void v.state.update({ changes: { from: mid, insert: "a" } }).state;
          xs.push(performance.now() - t0);
        }
        xs.sort((a, b) => a - b);
        return { ...window.__h.parse(id), updateMs: +xs[7].toFixed(2) };
      }, s.id);
      console.error(name, JSON.stringify(parsed));
      const endTimeline = TRACE ? await startTimeline(cdp) : null;
      await cdp.send("Profiler.start");
      for (let i = 0; i < KEYS; i++) {
        await page.keyboard.press(i % 20 === 19 ? "Space" : "KeyA");
        await page.waitForTimeout(40);
      }
      await page.waitForTimeout(300);
      const { profile } = await cdp.send("Profiler.stop");
      if (process.env.PROFILE_DIR) writeFileSync(`${process.env.PROFILE_DIR}/${name}-${r}.cpuprofile`, JSON.stringify(profile));
      if (endTimeline) {
        const t = timeline[name];
        for (const [ev, ms] of await endTimeline()) t.set(ev, (t.get(ev) ?? 0) + ms / KEYS / ROUNDS);
      }
      const byId = new Map(profile.nodes.map((n) => [n.id, n]));
      const parent = new Map();
      for (const n of profile.nodes) for (const c of n.children ?? []) parent.set(c, n.id);
      const m = incl[name];
      for (let i = 0; i < profile.samples.length; i++) {
        const dt = (profile.timeDeltas[i + 1] ?? 0) / 1000 / KEYS / ROUNDS;
        const seen = new Set();
        for (let id = profile.samples[i]; id; id = parent.get(id)) {
          const f = byId.get(id).callFrame;
          const key = `${f.functionName || "(anon)"} ${f.url.split("/").pop()}:${f.lineNumber + 1}`;
          if (seen.has(key)) continue;
          seen.add(key);
          m.set(key, (m.get(key) ?? 0) + dt);
        }
      }
      await s.unmount();
      await page.waitForTimeout(200);
    }
  }
} finally {
  await browser.close();
  await server.close();
}
if (TRACE) {
  console.log(`renderer main thread, ms per key: ${process.env.BARE ? "extension set · bare" : "ours · full"} · difference`);
  for (const ev of RENDER_EVENTS) {
    const a = timeline.ours.get(ev) ?? 0, b = timeline.full.get(ev) ?? 0;
    if (a || b) console.log(`${a.toFixed(2).padStart(7)} ${b.toFixed(2).padStart(7)} ${(a - b).toFixed(2).padStart(7)}  ${ev}`);
  }
}
const keys = new Set([...incl.ours.keys(), ...incl.full.keys()]);
const rows = [...keys].map((k) => [k, incl.ours.get(k) ?? 0, incl.full.get(k) ?? 0]);
console.log(`ms per key, inclusive, ${size} bytes: ${process.env.BARE ? "extension set · bare" : "ours · full"} · difference`);
for (const r of rows.sort((a, b) => Math.abs(b[1] - b[2]) - Math.abs(a[1] - a[2])).slice(0, 40)) {
  console.log(`${r[1].toFixed(2).padStart(7)} ${r[2].toFixed(2).padStart(7)} ${(r[1] - r[2]).toFixed(2).padStart(7)}  ${r[0]}`);
}
