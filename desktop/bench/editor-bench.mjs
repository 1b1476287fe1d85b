// Editor benchmarks in Debian's Chromium (run from desktop/: node bench/editor-bench.mjs).
// Builds the test-only editor page in production mode, then measures:
//   - opening a note: from handing the text to the editor to the first frame
//     painted with its lines (fresh mount, and a note switch in a mounted editor);
//   - keystroke to frame: from a key's keydown to the end of the next frame,
//     typing in the middle of the note (p50 / p95 / max);
//   - renderMarkdown of the whole note, and opening the reading view.
// Prints one table; asserts nothing. BENCH_ONLY=notes,table,hostile runs
// only the named parts (each part has its own same-run baselines);
// BENCH_ONLY=groups mounts bare CodeMirror + Markdown with one group of the
// editor's extensions at a time and prints each group's keystroke ratio.
// Keystroke comparisons take turns (BENCH_ROUNDS rounds of each editor, each
// round started by the next side, with a garbage collection before each
// side types), so that a busy machine and the garbage of the editors typed
// in before weigh on every side alike; BENCH_SETTLE=1 starts each
// side's typing only after its background parse has reached the screen.
// Every side first types BENCH_WARM_KEYS unmeasured keys (default 20): the
// first keys in a page compile the input path that all sides share. After
// the collection before each side's turn, BENCH_WARM_AFTER_GC unmeasured keys
// (default 6) let it compile again what the collection dropped.
import { createServer } from "node:net";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { build, preview } from "vite";
import { makeNote } from "./note.mjs";

const configFile = fileURLToPath(new URL("../e2e/harness/vite.config.ts", import.meta.url));
const KEYS = Number(process.env.BENCH_KEYS ?? 120);
const RUNS = Number(process.env.BENCH_RUNS ?? 5);
const ONLY = (process.env.BENCH_ONLY ?? "notes,table,hostile").split(",");
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 4);
/** Keys typed on every side before the measured rounds (see `byTurns`). */
const WARM_KEYS = Number(process.env.BENCH_WARM_KEYS ?? 20);
/** Unmeasured keys after each side's garbage collection (see `keystrokes`). */
const WARM_AFTER_GC = Number(process.env.BENCH_WARM_AFTER_GC ?? 6);
/** BENCH_SETTLE=1: each side types only once its parse has caught up with the screen. */
const SETTLE = process.env.BENCH_SETTLE === "1";
/** The editor's extension groups (`ExtensionGroup` in src/editor/extensions.ts). */
const GROUPS = ["layout", "livePreview", "lineChrome", "history", "language", "highlight", "selectionMatches", "search", "keys", "completion", "report"];

function freePort() {
  return new Promise((res, rej) => {
    const s = createServer();
    s.on("error", rej);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => res(port));
    });
  });
}

function stats(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.ceil(q * s.length) - 1)];
  return { p50: at(0.5), p95: at(0.95), max: s[s.length - 1] };
}
const median = (xs) => stats(xs).p50;
const ms = (x) => `${x.toFixed(1)} ms`;

async function openNote(page, id, doc, props = {}) {
  return page.evaluate(
    async ([id, doc, props]) => {
      const t0 = performance.now();
      window.__h.set(id, { doc, ...props });
      await new Promise((resolve) => {
        const check = () => {
          const line = document.querySelector(`[data-editor-id="${id}"] .cm-line`);
          const view = window.__h.view(id);
          if (line && view && view.state.doc.length === doc.length) {
            // Painted after this frame's callbacks.
            setTimeout(resolve, 0);
          } else requestAnimationFrame(check);
        };
        requestAnimationFrame(check);
      });
      return performance.now() - t0;
    },
    [id, doc, props],
  );
}

async function keystrokes(page, id, count, warm = WARM_AFTER_GC) {
  await page.evaluate((id) => {
    const view = window.__h.view(id);
    const mid = view.state.doc.lineAt(Math.floor(view.state.doc.length / 2)).to;
    view.dispatch({ selection: { anchor: mid }, scrollIntoView: true });
    view.focus();
    window.__lat = [];
    // Once per page (addEventListener returns nothing to remember it by).
    if (!window.__keyListener) {
      window.__keyListener = true;
      window.addEventListener(
        "keydown",
        (e) => {
          const t = e.timeStamp;
          requestAnimationFrame(() => setTimeout(() => window.__lat.push(performance.now() - t), 0));
        },
        true,
      );
    }
  }, id);
  // What other editors left behind (a destroyed view's megabyte of tree and
  // text) is collected now, not during this editor's keys.
  await page.evaluate(() => window.gc?.());
  await page.waitForTimeout(300);
  if (SETTLE) {
    // Typing starts once the syntax tree reaches past the screen on every
    // side alike: the keys then measure the steady cost of a keystroke, not
    // how far the background parse had got after the jump.
    await page.waitForFunction((id) => {
      const p = window.__h.parse(id);
      return !p.running && p.tree >= p.viewportTo;
    }, id, { timeout: 300_000, polling: 100 });
    await page.waitForTimeout(200);
  }
  // The collection above drops compiled code, and the next few keys of any
  // editor then take 2-4 times as long while it is compiled again: they are
  // typed unmeasured, so that each side is timed at its steady pace.
  await typeKeys(page, warm);
  await page.evaluate(() => (window.__lat = []));
  await typeKeys(page, count);
  return page.evaluate(() => window.__lat);
}

async function typeKeys(page, count) {
  for (let i = 0; i < count; i++) {
    await page.keyboard.press(i % 20 === 19 ? "Space" : "KeyA");
    await page.waitForTimeout(40);
  }
  await page.waitForTimeout(200);
}

/**
 * Keystroke latencies of several editors typed in by turns: ROUNDS rounds,
 * each typing `count / ROUNDS` keys into every editor. `sides` maps a name to
 * { mount(), id, unmount() }; a side without mount is already mounted.
 */
async function byTurns(page, sides, count) {
  const lat = Object.fromEntries(Object.keys(sides).map((k) => [k, []]));
  const per = Math.max(1, Math.round(count / ROUNDS));
  const order = Object.entries(sides);
  // Unmeasured keys on every side first: the first keys typed in a page pay
  // for compiling CodeMirror's input path (60-140 ms each), which all sides
  // share, so the side that happened to type first would carry it alone.
  for (const [, side] of order) {
    if (side.mount) {
      await side.mount();
      await page.waitForSelector(`[data-editor-id="${side.id}"] .cm-line`);
    }
    await keystrokes(page, side.id, WARM_KEYS, 0);
    if (side.unmount) await side.unmount();
  }
  for (let r = 0; r < ROUNDS; r++) {
    // Each round starts with another side, so that no side always follows the same one.
    for (const [name, side] of [...order.slice(r % order.length), ...order.slice(0, r % order.length)]) {
      if (side.mount) {
        await side.mount();
        await page.waitForSelector(`[data-editor-id="${side.id}"] .cm-line`);
        await page.waitForTimeout(300);
      }
      lat[name].push(...(await keystrokes(page, side.id, per)));
      if (side.unmount) await side.unmount();
    }
  }
  return Object.fromEntries(Object.entries(lat).map(([k, xs]) => [k, stats(xs)]));
}

/** A side of `byTurns`: a CodeMirror view outside React (see `__h.bare`). */
const bareSide = (page, doc, full, editorBox = false) => ({
  id: "bare",
  mount: () => page.evaluate(([d, f, e]) => window.__h.bare("bare", d, f, e), [doc, full, editorBox]),
  unmount: () => page.evaluate(() => window.__h.unbare("bare")),
});

async function main() {
  await build({ configFile, mode: "production", logLevel: "warn" });
  const port = await freePort();
  const server = await preview({ configFile, preview: { host: "127.0.0.1", port, strictPort: true } });
  const browser = await chromium.launch({
    executablePath: process.env.PELNIK_CHROMIUM ?? "/usr/bin/chromium",
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--js-flags=--expose-gc"],
  });
  const rows = [];
  /** The ordinary notes' figures (open, keystroke p95), the baselines of the table and hostile notes. */
  const base = {};
  const baseline = async (label, size) => {
    if (base[label]) return base[label];
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await page.goto(`http://127.0.0.1:${port}/editor.html`);
    await page.waitForSelector("body[data-ready]", { state: "attached" });
    await page.evaluate(() => (window.__h.maxEdits = 1));
    const doc = makeNote(size);
    const opens = [];
    for (let r = 0; r < 3; r++) {
      await page.evaluate(() => window.__h.remove("b"));
      await page.waitForTimeout(50);
      opens.push(await openNote(page, "b", doc, { currentPath: `base${r}.md`, noteKey: `base${r}` }));
    }
    await keystrokes(page, "b", WARM_KEYS, 0);
    const lat = stats(await keystrokes(page, "b", Math.min(KEYS, 60)));
    await page.close();
    base[label] = { open: median(opens), p95: lat.p95 };
    rows.push([`  baseline: ${label} note, open · keystroke p95`, `${ms(base[label].open)} · ${ms(lat.p95)}`, ""]);
    return base[label];
  };
  const ratio = (a, b) => `${(a / b).toFixed(2)}×`;
  // Each figure also goes to stderr as soon as it is known.
  const push = rows.push.bind(rows);
  rows.push = (...rs) => {
    for (const r of rs) console.error(`  ${r[0]}: ${r[1]}`);
    return push(...rs);
  };
  try {
    for (const [label, size, target] of ONLY.includes("notes") ? [
      ["100 KB", 100_000, 16],
      ["1 MB", 1_000_000, 50],
    ] : []) {
      const doc = makeNote(size);
      const small = "# small note\n";
      const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
      await page.goto(`http://127.0.0.1:${port}/editor.html`);
      await page.waitForSelector("body[data-ready]", { state: "attached" });
      await page.evaluate(() => (window.__h.maxEdits = 1));

      const mounts = [];
      const switches = [];
      for (let r = 0; r < RUNS; r++) {
        await page.evaluate(() => window.__h.remove("b"));
        await page.waitForTimeout(50);
        mounts.push(await openNote(page, "b", doc, { currentPath: `big${r}.md`, noteKey: `m${r}` }));
        await openNote(page, "b", small, { currentPath: "small.md", noteKey: `s${r}` });
        switches.push(await openNote(page, "b", doc, { currentPath: `big${r}.md`, noteKey: `k${r}` }));
      }
      rows.push([`open ${label} note, fresh editor (first paint)`, ms(median(mounts)), size === 1e6 ? "≤ 300 ms" : ""]);
      rows.push([`open ${label} note, note switch (first paint)`, ms(median(switches)), size === 1e6 ? "≤ 300 ms" : ""]);

      const rebuild = await page.evaluate(() => window.__h.measureRebuild("b", 30));
      rows.push([`live-preview rebuild, ${label} (visible lines)`, ms(rebuild.build), size === 1e6 ? "≤ 15 ms" : "≤ 4 ms"]);
      rows.push([`  fence map update for one edit, ${label}`, ms(rebuild.edit), ""]);
      const enter = await page.evaluate(() => window.__h.enterLines("b"));
      rows.push([`  lines decorated again for an Enter, ${label}`, `${enter.redecorated} of ${enter.visible} on screen`, ""]);
      const turns = await byTurns(
        page,
        {
          ours: { id: "b" },
          full: bareSide(page, doc, true),
          bare: bareSide(page, doc, false),
        },
        KEYS,
      );
      const lat = turns.ours;
      base[label] = { open: median(mounts), p95: lat.p95 };
      rows.push([
        `keystroke to frame, ${label} (${KEYS} keys)`,
        `p50 ${ms(lat.p50)} · p95 ${ms(lat.p95)} · max ${ms(lat.max)}`,
        `p95 ≤ ${target} ms`,
      ]);

      const renders = await page.evaluate(
        ([doc, runs]) => {
          const out = [];
          for (let i = 0; i < runs; i++) {
            // Every run after the first changes one line in the middle, as typing does.
            const text = i === 0 ? doc : doc.slice(0, doc.length >> 1) + "edit " + i + doc.slice(doc.length >> 1);
            const t0 = performance.now();
            window.__h.renderMarkdown(text, window.__h.readingWikiHref);
            out.push(performance.now() - t0);
          }
          return out;
        },
        [doc, RUNS],
      );
      for (const [full, what] of [
        [true, "extension set without React"],
        [false, "bare CodeMirror + Markdown"],
      ]) {
        const cmp = turns[full ? "full" : "bare"];
        rows.push([`  same, ${what}`, `p50 ${ms(cmp.p50)} · p95 ${ms(cmp.p95)} · max ${ms(cmp.max)}`, full ? "" : `ours ≤ 1.3× (${ratio(lat.p95, cmp.p95)})`]);
      }

      rows.push([`renderMarkdown ${label}, first (cold)`, ms(renders[0]), size === 1e6 ? "≤ 400 ms" : ""]);
      // The reading page built cold, by turns with texts never rendered: the
      // sanitiser's nodes put on the page, against their HTML parsed again.
      const builds = await page.evaluate(([doc, runs]) => {
        const out = { direct: [], again: [] };
        for (let i = 0; i < Math.max(4, runs); i++) {
          const text = doc.replace(/Section/g, `S${i}x`);
          // ABBA order, so that neither side always goes first.
          const direct = i % 4 === 0 || i % 4 === 3;
          out[direct ? "direct" : "again"].push(window.__h.buildPage(text, direct));
        }
        return out;
      }, [doc, RUNS]);
      rows.push([
        `  reading page of ${label}, cold build: nodes put on the page · HTML parsed again`,
        `${ms(median(builds.direct))} · ${ms(median(builds.again))}`,
        ratio(median(builds.direct), median(builds.again)),
      ]);
      rows.push([`renderMarkdown ${label}, again after an edit (parts cached)`, ms(median(renders.slice(1))), ""]);

      const read = await page.evaluate(async () => {
        const t0 = performance.now();
        window.__h.set("b", { mode: "read", onModeChange: () => undefined });
        await new Promise((r) => {
          const check = () =>
            document.querySelector('[data-editor-id="b"] .md-preview h2') ? setTimeout(r, 0) : requestAnimationFrame(check);
          requestAnimationFrame(check);
        });
        return performance.now() - t0;
      });
      rows.push([`reading view of ${label} (first paint)`, ms(read), ""]);
      await page.close();
    }
    // What each group of the extension set adds to a keystroke over bare
    // CodeMirror + Markdown; then the whole set in the editor component's
    // boxes, and the component itself (React and the owner's echo).
    for (const [label, size] of ONLY.includes("groups") ? [
      ["100 KB", 100_000],
      ["1 MB", 1_000_000],
    ] : []) {
      const doc = makeNote(size);
      const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
      await page.goto(`http://127.0.0.1:${port}/editor.html`);
      await page.waitForSelector("body[data-ready]", { state: "attached" });
      await page.evaluate(() => (window.__h.maxEdits = 1));
      const sides = { bare: bareSide(page, doc, false) };
      for (const g of GROUPS) sides[g] = bareSide(page, doc, [g]);
      sides["whole set"] = bareSide(page, doc, true);
      sides["whole set, editor boxes"] = bareSide(page, doc, true, true);
      let k = 0;
      sides["editor component"] = {
        id: "r",
        mount: () => page.evaluate(([d, n]) => window.__h.set("r", { doc: d, currentPath: `r${n}.md`, noteKey: `r${n}` }), [doc, k++]),
        unmount: () => page.evaluate(() => window.__h.remove("r")),
      };
      const got = await byTurns(page, sides, KEYS);
      await page.close();
      for (const [name, st] of Object.entries(got)) {
        rows.push([
          `${label}: ${name === "bare" ? "bare CodeMirror + Markdown" : name === "whole set" || name.startsWith("whole") || name.startsWith("editor") ? name : `bare + ${name}`}`,
          `p50 ${ms(st.p50)} · p95 ${ms(st.p95)}`,
          name === "bare" ? "" : `${ratio(st.p95, got.bare.p95)} p95 · ${ratio(st.p50, got.bare.p50)} p50`,
        ]);
      }
    }
    // A 5,000-row table: opening, and typing in a cell against typing in a plain line of the same note.
    if (ONLY.includes("table")) {
      const rowsMd = ["| 名称 | 数量 | 备注 |", "| --- | ---: | :-: |"];
      for (let i = 0; i < 5000; i++) rowsMd.push(`| item ${i} | ${i} | **note** ${i % 7} |`);
      const doc = "Plain line before the table\n\n" + rowsMd.join("\n") + "\n\nPlain line after\n";
      const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
      await page.goto(`http://127.0.0.1:${port}/editor.html`);
      await page.waitForSelector("body[data-ready]", { state: "attached" });
      await page.evaluate(() => (window.__h.maxEdits = 1));
      const open = await openNote(page, "b", doc, { currentPath: "table.md" });
      await page.waitForSelector('[data-editor-id="b"] .cm-live-tbl td');
      // Plain line: the cursor at the end of the first line.
      await page.evaluate(() => {
        const v = window.__h.view("b");
        v.focus();
        v.dispatch({ selection: { anchor: v.state.doc.line(1).to } });
        window.__lat = [];
        if (!window.__keyListener) {
          window.__keyListener = true;
          window.addEventListener(
            "keydown",
            (e) => {
              const t = e.timeStamp;
              requestAnimationFrame(() => setTimeout(() => window.__lat.push(performance.now() - t), 0));
            },
            true,
          );
        }
      });
      const typeKeys = async (n) => {
        await page.evaluate(() => (window.__lat = []));
        for (let i = 0; i < n; i++) {
          await page.keyboard.press(i % 20 === 19 ? "Space" : "KeyA");
          await page.waitForTimeout(40);
        }
        await page.waitForTimeout(200);
        return stats(await page.evaluate(() => window.__lat));
      };
      const plain = await typeKeys(Math.min(KEYS, 60));
      await page.locator('[data-editor-id="b"] .cm-live-tbl [data-r="3"][data-c="2"]').click();
      await page.keyboard.press("End");
      const inCell = await typeKeys(Math.min(KEYS, 60));
      const ok = await page.evaluate(() => window.__h.view("b").state.doc.line(7).text);
      await page.close();
      const big = await baseline("1 MB", 1_000_000);
      const small = await baseline("100 KB", 100_000);
      rows.push(["5,000-row table: open (first paint)", ms(open), `≤ 3× 1 MB open (${ratio(open, big.open)})`]);
      rows.push(["5,000-row table: keystroke in a plain line", `p50 ${ms(plain.p50)} · p95 ${ms(plain.p95)} · max ${ms(plain.max)}`, `≤ 1.5× 100 KB (${ratio(plain.p95, small.p95)})`]);
      rows.push(["5,000-row table: keystroke in a cell", `p50 ${ms(inCell.p50)} · p95 ${ms(inCell.p95)} · max ${ms(inCell.max)}`, `≤ 1.5× plain (${ratio(inCell.p95, plain.p95)})`]);
      if (!ok.includes("2aaaa")) rows.push(["  (cell typing did not reach the text!)", ok.slice(0, 40), ""]);
    }

    // Hostile notes: one 1 MB line, and 100,000 "==" markers.
    for (const [label, doc] of ONLY.includes("hostile") ? [
      ["one 1 MB line", "word **bold** [l](u) ".repeat(50_000)],
      ['100,000 "=="', "==a ".repeat(50_000) + "\n" + "x==y ".repeat(50_000)],
    ] : []) {
      const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
      await page.goto(`http://127.0.0.1:${port}/editor.html`);
      await page.waitForSelector("body[data-ready]", { state: "attached" });
      await page.evaluate(() => (window.__h.maxEdits = 1));
      const open = await openNote(page, "b", doc, { currentPath: "hostile.md" });
      const lat = stats(await keystrokes(page, "b", Math.min(KEYS, 15)));
      await page.evaluate(([d]) => window.__h.bare("bare", d, false), [doc]);
      await page.waitForTimeout(300);
      // Bare CodeMirror freezes on these for many seconds a key: a few keys show it.
      const bare = stats(await keystrokes(page, "bare", Math.min(KEYS, 3), 0));
      const render = await page.evaluate(([d]) => {
        const t0 = performance.now();
        window.__h.renderMarkdown(d, window.__h.readingWikiHref);
        return performance.now() - t0;
      }, [doc]);
      await page.close();
      const big = await baseline("1 MB", 1_000_000);
      rows.push([`${label}: open (first paint)`, ms(open), `≤ 3× 1 MB open (${ratio(open, big.open)})`]);
      rows.push([`${label}: keystroke to frame`, `p50 ${ms(lat.p50)} · p95 ${ms(lat.p95)} · max ${ms(lat.max)}`, `≤ 3× 1 MB (${ratio(lat.p95, big.p95)})`]);
      rows.push([`  same, bare CodeMirror + Markdown`, `p50 ${ms(bare.p50)} · p95 ${ms(bare.p95)} · max ${ms(bare.max)}`, ""]);
      rows.push([`${label}: renderMarkdown`, ms(render), ""]);
    }
  } finally {
    await browser.close();
    await server.close();
  }
  const version = browser.version?.() ?? "";
  const w = [Math.max(...rows.map((r) => r[0].length), 6), Math.max(...rows.map((r) => r[1].length), 6), 10];
  const line = (c) => `| ${c[0].padEnd(w[0])} | ${c[1].padEnd(w[1])} | ${c[2].padEnd(w[2])} |`;
  const { loadavg, cpus } = await import("node:os");
  console.log(`Editor benchmark, Chromium ${version}, ${cpus().length} cores, load average ${loadavg()[0].toFixed(1)}`);
  console.log(line(["measure", "result", "target"]));
  console.log(`|${"-".repeat(w[0] + 2)}|${"-".repeat(w[1] + 2)}|${"-".repeat(w[2] + 2)}|`);
  for (const r of rows) console.log(line(r));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
