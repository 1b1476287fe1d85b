// The desktop program's automatic sync run with nothing changed, in a folder
// vault its file watcher keeps a picture of: the standard vault beside a
// 200-note vault cut from it, each in a program of its own (GTK + WebKitGTK
// under Xvfb) against the real server, measured in the same invocation.
//
// Each program first records its folder vault, then starts again, signs in
// through the login form and pushes the folder. Once the page has settled,
// runs are started from the status bar (the same run the minute's timer
// starts) and measured from the click until the status bar reads synced:
//   page main thread   CPU time of the web process's main thread (from /proc)
//   program            CPU-seconds of the program and every process it started
//                      (web, network, the shell's own threads)
//   wall, requests     the run's time in the page and its API requests
// The page and this process agree on each measuring point through files in
// a folder of their own: the page writes a request, this process samples
// /proc and answers, and only then does the page go on (no sampling window
// decides a figure). A "settle" request is answered once the page's main
// thread spent under 30 ms in each of three 1.5 s spans.
// Prints the figures, big/small ratios, the load average and the target
// (big vault ≤ 300 ms of page main-thread CPU, one request); exits 1 when a
// full run misses it. Run with desktop/bench/run-desktop-idle.sh [--smoke].

import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { startServer } from "../tests/support/server";
import { desktopBinary, EMAIL, HELPERS, PASSWORD, runProgram, seedScript, signInScript } from "./desktop-sync";
import { generateVault, walk } from "./support/files";
import { descendants, processTable } from "./support/proc";

const smoke = process.argv.includes("--smoke");
const RUNS = smoke ? 2 : 5;
const say = (what: string) => console.error(`  [desktop idle] ${what}`);

const cmdline = (pid: number) => {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, "utf8");
  } catch {
    return "";
  }
};

interface Sample {
  /** CPU of the web process's main thread (its first thread), seconds. */
  page: number;
  /** CPU of the desktop program's own process (the shell, its bridge and watch threads), seconds. */
  shell: number;
  /** CPU of everything below xvfb-run but Xvfb, seconds. */
  program: number;
}

function sample(root: number): Sample {
  const table = processTable();
  let page = 0;
  let shell = 0;
  let program = 0;
  for (const pid of descendants(root, table)) {
    const f = table.get(pid)?.f;
    if (!f) continue;
    const p = { pid, cpu: (Number(f[11]) + Number(f[12])) / 100 };
    const cmd = cmdline(p.pid);
    if (cmd.startsWith("Xvfb") || cmd.includes("/Xvfb")) continue;
    if (/^[^\0]*(xvfb-run|\/sh\0|\bsh\0)/.test(cmd)) continue;
    program += p.cpu;
    if (cmd.includes("WebKitWebProcess")) {
      try {
        const st = readFileSync(`/proc/${p.pid}/task/${p.pid}/stat`, "utf8");
        const f = st.slice(st.lastIndexOf(")") + 2).split(" ");
        page += (Number(f[11]) + Number(f[12])) / 100;
      } catch {
        // gone meanwhile
      }
    } else if (cmd.includes("larko-note-desktop")) shell += p.cpu;
  }
  return { page, shell, program };
}

/**
 * Answers the page's requests in `dir` (req-N holding "settle" or a label)
 * until stopped; each labelled request's sample is kept under its label.
 */
function answerer(dir: string, samples: Map<string, Sample>) {
  return (root: number) => {
    let stopped = false;
    let next = 1;
    void (async () => {
      while (!stopped) {
        const req = join(dir, `req-${next}`);
        if (!existsSync(req)) {
          await new Promise((r) => setTimeout(r, 20));
          continue;
        }
        const what = readFileSync(req, "utf8");
        if (what === "settle") {
          const deadline = Date.now() + 120_000;
          let calm = 0;
          let last = sample(root).page;
          while (calm < 3 && Date.now() < deadline && !stopped) {
            await new Promise((r) => setTimeout(r, 1500));
            const now = sample(root).page;
            calm = now - last < 0.03 ? calm + 1 : 0;
            last = now;
          }
        } else samples.set(what, sample(root));
        writeFileSync(join(dir, `ack-${next}`), "");
        next++;
      }
    })();
    return () => {
      stopped = true;
    };
  };
}

function idleScript(server: string, hs: string, runs: number): string {
  return `${HELPERS}
    const shell = window.__LARKO_SHELL__;
    const requests = [];
    const fetch0 = window.fetch.bind(window);
    window.fetch = (input, init) => {
      const url = typeof input === "string" ? input : input instanceof URL ? input.href : input.url;
      if (url.includes("/api/v1/")) requests.push(((init && init.method) || (input instanceof Request ? input.method : "GET")) + " " + new URL(url, location.href).pathname.replace(/^.*\\/api\\/v1/, ""));
      return fetch0(input, init);
    };
    ${signInScript(server, 1_800_000)}
    const firstMs = performance.now() - t0;
    await shell.invoke("allow_vault_path", { path: ${JSON.stringify(hs)} });
    let seq = 0;
    // Hands the bench a request and waits for its answer (polled slowly: the polls cost the page too).
    const ask = async (what) => {
      const n = ++seq;
      await shell.invoke("write_text_file", { path: ${JSON.stringify(hs)} + "/req-" + n, contents: what }, "fs");
      const end = Date.now() + 900000;
      while (!(await shell.invoke("exists", { path: ${JSON.stringify(hs)} + "/ack-" + n }, "fs"))) {
        if (Date.now() > end) throw new Error("the bench did not answer " + what);
        await sleep(what === "settle" ? 250 : 10);
      }
    };
    const el = document.querySelector(".st-sync");
    // The run's end is heard by one observer: polling the status bar would cost more than the run.
    const runEnds = () => new Promise((resolve) => {
      let started = false;
      const obs = new MutationObserver(() => {
        const text = el.textContent || "";
        if (el.className.includes("busy") || text.includes("同步中")) started = true;
        else if (started && text.includes("已同步")) { obs.disconnect(); resolve(); }
      });
      obs.observe(el, { attributes: true, childList: true, subtree: true, characterData: true });
    });
    const out = [];
    // The first run after the upload may still read its own echoes: not counted.
    for (let i = 0; i <= ${runs}; i++) {
      await waitFor("no run going", synced, 600000);
      await ask("settle");
      requests.length = 0;
      const ended = runEnds();
      await ask("start-" + i);
      const r0 = performance.now();
      el.click();
      await ended;
      const wallMs = performance.now() - r0;
      // What the run's end left queued (status, the saved record) counts too.
      await sleep(500);
      await ask("end-" + i);
      out.push({ wallMs, requests: requests.slice() });
    }
    return { firstMs, runs: out.slice(1) };`;
}

interface Run {
  pageMs: number;
  shellMs: number;
  programS: number;
  wallMs: number;
  requests: string[];
}

interface Figures {
  files: number;
  firstSyncS: number;
  runs: Run[];
}

async function measure(src: string, label: string): Promise<Figures> {
  if (!existsSync(desktopBinary())) throw new Error(`the desktop program is not built (${desktopBinary()}; LARKO_DESKTOP_BIN to choose another)`);
  const server = await startServer({ env: { PELNIK_ADMIN_EMAIL: EMAIL, PELNIK_ADMIN_PASSWORD: PASSWORD } });
  const work = mkdtempSync(join(tmpdir(), "larko-desktop-idle-"));
  try {
    const home = join(work, "a");
    const folder = join(work, "vault");
    const hs = join(work, "handshake");
    mkdirSync(join(home, "home"), { recursive: true });
    mkdirSync(hs);
    cpSync(src, folder, { recursive: true });
    const seeded = await runProgram(home, seedScript(folder), 180_000);
    if (seeded.result !== true) throw new Error("recording the folder vault failed: " + JSON.stringify(seeded.result));
    const samples = new Map<string, Sample>();
    const r = await runProgram(home, idleScript(server.url, hs, RUNS), 3_000_000, answerer(hs, samples));
    const res = r.result as { firstMs?: number; runs?: { wallMs: number; requests: string[] }[] };
    if (typeof res?.firstMs !== "number" || !Array.isArray(res.runs)) throw new Error(`${label}: ` + JSON.stringify(r.result));
    const runs = res.runs.map((x, k) => {
      const a = samples.get(`start-${k + 1}`);
      const b = samples.get(`end-${k + 1}`);
      if (!a || !b) throw new Error(`${label}: run ${k + 1} was not sampled`);
      return { pageMs: (b.page - a.page) * 1000, shellMs: (b.shell - a.shell) * 1000, programS: b.program - a.program, wallMs: x.wallMs, requests: x.requests };
    });
    say(`${label}: first sync ${(res.firstMs / 1000).toFixed(1)} s; runs' page CPU ${runs.map((x) => x.pageMs.toFixed(0)).join(", ")} ms`);
    return { files: walk(src).length, firstSyncS: res.firstMs / 1000, runs };
  } finally {
    await server.stop();
    rmSync(work, { recursive: true, force: true });
  }
}

const median = (xs: number[]) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length === 0 ? NaN : s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

/** Copies the first `notes` notes and `bins` binaries of `from` (sorted paths) to `to`. */
function cut(from: string, to: string, notes: number, bins: number) {
  const all = walk(from);
  const pick = [...all.filter((p) => p.endsWith(".md")).slice(0, notes), ...all.filter((p) => !p.endsWith(".md")).slice(0, bins)];
  for (const p of pick) {
    mkdirSync(dirname(join(to, p)), { recursive: true });
    cpSync(join(from, p), join(to, p));
  }
}

async function main() {
  const dir = mkdtempSync(join(tmpdir(), "desktop-idle-bench-"));
  try {
    const big = join(dir, "big");
    const small = join(dir, "small");
    generateVault(big, smoke ? 2 : undefined);
    cut(big, small, smoke ? 10 : 200, 2);
    const load0 = loadavg();
    const s = await measure(small, "small");
    const b = await measure(big, "big");
    const load1 = loadavg();
    const ms = (x: number) => x.toFixed(0) + " ms";
    const ratio = (x: number, y: number) => (y > 0 ? (x / y).toFixed(2) + "×" : "-");
    const of = (f: Figures, k: keyof Omit<Run, "requests">) => median(f.runs.map((r) => r[k]));
    console.log(`\ndesktop idle: the automatic run with nothing changed in a watched folder vault, ${s.files} files against ${b.files}${smoke ? " [smoke]" : ""} (medians of ${b.runs.length} runs)`);
    console.log(`load average ${load0.map((x) => x.toFixed(2)).join(" ")} → ${load1.map((x) => x.toFixed(2)).join(" ")}`);
    const w = [40, 14, 14, 10];
    console.log(["", "small", "big", "ratio"].map((c, i) => c.padEnd(w[i])).join(" "));
    const rows: string[][] = [
      ["first sync (wall)", s.firstSyncS.toFixed(1) + " s", b.firstSyncS.toFixed(1) + " s", ratio(b.firstSyncS, s.firstSyncS)],
      ["idle run: page main thread CPU", ms(of(s, "pageMs")), ms(of(b, "pageMs")), ratio(of(b, "pageMs"), of(s, "pageMs"))],
      ["idle run: shell process CPU", ms(of(s, "shellMs")), ms(of(b, "shellMs")), ratio(of(b, "shellMs"), of(s, "shellMs"))],
      ["idle run: program CPU-seconds", of(s, "programS").toFixed(2) + " s", of(b, "programS").toFixed(2) + " s", ratio(of(b, "programS"), of(s, "programS"))],
      ["idle run: wall", ms(of(s, "wallMs")), ms(of(b, "wallMs")), ratio(of(b, "wallMs"), of(s, "wallMs"))],
    ];
    for (const r of rows) console.log(r.map((c, i) => c.padEnd(w[i])).join(" "));
    console.log(`runs' page main thread CPU, big: ${b.runs.map((r) => r.pageMs.toFixed(0)).join(", ")} ms; small: ${s.runs.map((r) => r.pageMs.toFixed(0)).join(", ")} ms`);
    const reqs = (f: Figures) => [...new Set(f.runs.map((r) => r.requests.join(", ")))].join(" | ");
    console.log(`runs' requests, big: ${reqs(b)}; small: ${reqs(s)}`);
    const oneRequest = b.runs.every((r) => r.requests.length === 1);
    const met = of(b, "pageMs") <= 300 && oneRequest;
    console.log(`target: idle run of the big folder vault ≤ 300 ms of page main-thread CPU with one request: ${met ? "met" : "NOT met"}`);
    if (!met && !smoke) process.exitCode = 1;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
