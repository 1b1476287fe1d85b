// Profiles one operation of the editor test page in Debian's Chromium and
// prints the functions with the most self time (run from desktop/):
//   node bench/profile.mjs render [sizeBytes]   renderMarkdown of a generated note
//   node bench/profile.mjs type [sizeBytes]     60 keystrokes in the mounted editor
//   node bench/profile.mjs cell [rows]          60 keystrokes in a cell of a long table
//   node bench/profile.mjs line [sizeBytes]     60 keystrokes in a note of one long line
//   node bench/profile.mjs bare [sizeBytes]     60 keystrokes in bare CodeMirror + Markdown, for comparison
//   node bench/profile.mjs full [sizeBytes]     the same with the editor's extension set, without React
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { build, preview } from "vite";
import { makeNote } from "./note.mjs";

const configFile = fileURLToPath(new URL("../e2e/harness/vite.config.ts", import.meta.url));
const what = process.argv[2] ?? "render";
const size = Number(process.argv[3] ?? 1_000_000);

await build({ configFile, mode: "production", logLevel: "warn", build: { minify: false } });
const server = await preview({ configFile, preview: { host: "127.0.0.1", port: 0 } });
const url = server.resolvedUrls.local[0];
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--headless", "--no-sandbox", "--disable-gpu"] });
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(`${url}editor.html`);
  await page.waitForSelector("body[data-ready]", { state: "attached" });
  const table = (n) => {
    const rows = ["| 名称 | 数量 | 备注 |", "| --- | ---: | :-: |"];
    for (let i = 0; i < n; i++) rows.push(`| item ${i} | ${i} | **note** ${i % 7} |`);
    return "Plain line before the table\n\n" + rows.join("\n") + "\n\nPlain line after\n";
  };
  const doc =
    what === "cell" ? table(Number(process.argv[3] ?? 5000)) : what === "line" ? "word **bold** [l](u) ".repeat(Math.round(size / 20)) : makeNote(size);
  if (what === "cell") {
    await page.evaluate((d) => window.__h.set("b", { doc: d, currentPath: "b.md" }), doc);
    await page.locator('[data-editor-id="b"] .cm-live-tbl [data-r="3"][data-c="2"]').click();
    await page.keyboard.press("End");
  } else if (what === "bare" || what === "full") {
    await page.evaluate(([d, full]) => window.__h.bare("b", d, full), [doc, what === "full"]);
    await page.waitForSelector('[data-editor-id="b"] .cm-line');
    await page.evaluate(() => {
      const v = window.__h.view("b");
      v.focus();
      v.dispatch({ selection: { anchor: v.state.doc.lineAt(v.state.doc.length >> 1).to }, scrollIntoView: true });
    });
  } else if (what === "type" || what === "line") {
    await page.evaluate((d) => window.__h.set("b", { doc: d, currentPath: "b.md" }), doc);
    await page.waitForSelector('[data-editor-id="b"] .cm-line');
    await page.evaluate(() => {
      const v = window.__h.view("b");
      v.focus();
      v.dispatch({ selection: { anchor: v.state.doc.lineAt(v.state.doc.length >> 1).to }, scrollIntoView: true });
    });
  }
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Profiler.enable");
  await cdp.send("Profiler.setSamplingInterval", { interval: 100 });
  await cdp.send("Profiler.start");
  const t0 = Date.now();
  if (what === "render") await page.evaluate((d) => window.__h.renderMarkdown(d, window.__h.readingWikiHref).length, doc);
  else for (let i = 0; i < 60; i++) await page.keyboard.press("KeyA");
  const wall = Date.now() - t0;
  const { profile } = await cdp.send("Profiler.stop");
  const self = new Map();
  const dt = profile.timeDeltas;
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const counts = new Map();
  for (const s of profile.samples) counts.set(s, (counts.get(s) ?? 0) + 1);
  let total = 0;
  for (const [id, c] of counts) {
    const n = byId.get(id);
    const f = n.callFrame;
    const key = `${f.functionName || "(anon)"} ${f.url.split("/").pop()}:${f.lineNumber + 1}`;
    self.set(key, (self.get(key) ?? 0) + c);
    total += c;
  }
  const avg = dt.reduce((a, b) => a + b, 0) / Math.max(1, dt.length) / 1000;
  console.log(`${what} ${size} bytes: ${wall} ms wall, ${total} samples of ~${avg.toFixed(2)} ms`);
  for (const [k, c] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 25)) console.log(`${(c * avg).toFixed(1).padStart(8)} ms  ${k}`);
  // With PROFILE_CALLERS=name: the commonest call chains above that function.
  const want = process.env.PROFILE_CALLERS;
  if (want) {
    const parent = new Map();
    for (const n of profile.nodes) for (const c of n.children ?? []) parent.set(c, n.id);
    const chains = new Map();
    for (const [id, c] of counts) {
      if (byId.get(id).callFrame.functionName !== want) continue;
      const names = [];
      for (let p = parent.get(id); p && names.length < 8; p = parent.get(p)) names.push(byId.get(p).callFrame.functionName || "(anon)");
      const key = names.join(" < ");
      chains.set(key, (chains.get(key) ?? 0) + c);
    }
    for (const [k, c] of [...chains].sort((a, b) => b[1] - a[1]).slice(0, 6)) console.log(`${(c * avg).toFixed(1).padStart(8)} ms  ${want} < ${k}`);
  }
} finally {
  await browser.close();
  await server.close();
}
