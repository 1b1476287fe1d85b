// The first sync in the desktop program (GTK + WebKitGTK under Xvfb), as a
// person makes it: device A's folder vault holds the benchmark vault, A signs
// in through the login form and the folder is linked and pushed; device B, a
// second program with its own data folder and an empty folder vault, signs
// in the same way and receives it. The programs are driven through their own
// test hook (LARKO_E2E_SCRIPT): a script run in the page that prints its
// result. Each program's first start only records its folder vault (the
// page keeps its website data), so the measured runs start from a program
// that shows the folder in local mode. The clock runs in the page, from the
// sign-in until the status bar says the run finished; B's folder is then
// checked against the manifest on disk.

import { spawn } from "node:child_process";
import { cpSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { startServer } from "../tests/support/server";
import { descendants, processTable, treeRss } from "./support/proc";

export const EMAIL = "owner@example.com";
export const PASSWORD = "first-sync-desktop-pass";

export interface DesktopResult {
  ms: number;
  aMs: number;
  bMs: number;
  /** Wall time of each measured program run, start to exit (program start and close included). */
  aWallMs: number;
  bWallMs: number;
  /** Peak resident memory of each program and its WebKit processes. */
  peakRssA: number;
  peakRssB: number;
  /** CPU-seconds of each program run and every process it started (start and close included). */
  cpuA: number;
  cpuB: number;
  /** The same CPU-seconds by process name (the shell, WebKit's web and network processes, ...). */
  cpuKindsA: Record<string, number>;
  cpuKindsB: Record<string, number>;
}

export function desktopBinary(): string {
  return process.env.LARKO_DESKTOP_BIN ?? resolve(process.cwd(), "..", "build", "desktop", "shell", "larko-note-desktop");
}

const say = (what: string) => console.error(`  [desktop] ${what}`);

/** The page-side helpers every script starts with. */
export const HELPERS = String.raw`
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const waitFor = async (what, fn, ms) => {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error("timed out waiting for " + what + "; status bar: " + (document.querySelector(".st-sync")?.textContent ?? "none"));
    await sleep(50);
  }
};
const setValue = (el, v) => {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(el, v);
  el.dispatchEvent(new Event("input", { bubbles: true }));
};
const field = (label) => document.querySelector('input[aria-label="' + label + '"]');
const synced = () => {
  const el = document.querySelector(".st-sync");
  return el && !el.className.includes("busy") && el.textContent.includes("已同步");
};
`;

export function seedScript(folder: string): string {
  return `
    localStorage.setItem("pelnik.desktop.state.v1", JSON.stringify({ vaults: { "-7": { id: -7, name: "bench", localPath: ${JSON.stringify(folder)} } } }));
    localStorage.setItem("pelnik.activeVault", "-7");
    localStorage.setItem("pelnik.welcomed", "1");
    return true;`;
}

/** Signs in from local mode through the login form and waits for the first sync; `t0` is when the status bar was clicked. */
export function signInScript(server: string, timeoutMs: number): string {
  return `
    const status = await waitFor("local mode", () => { const el = document.querySelector(".st-sync"); return el && el.textContent.includes("本地模式") ? el : null; }, 120000);
    const t0 = performance.now();
    status.click();
    await waitFor("the login form", () => field("账号"), 30000);
    if (!field("服务器地址")) {
      const more = Array.from(document.querySelectorAll("button")).find((b) => b.textContent.includes("用自己的服务器"));
      if (more) more.click();
    }
    setValue(await waitFor("the server field", () => field("服务器地址"), 30000), ${JSON.stringify(server)});
    setValue(field("账号"), ${JSON.stringify(EMAIL)});
    setValue(field("密码"), ${JSON.stringify(PASSWORD)});
    await sleep(50);
    document.querySelector("form.login-card button[type=submit]").click();
    await waitFor("the login to finish", () => !document.querySelector("form.login-card"), 120000);
    await waitFor("the first sync", synced, ${timeoutMs});`;
}

/**
 * PELNIK_DESKTOP_TRACE=1: what the page did with its time. The app adds up
 * its steps (bridge calls, pulls, applies, the run's phases) where
 * globalThis.__LARKO_SPANS__ is set; beside them a timer's lateness, per
 * second, shows how busy the page's thread was, and the status bar's text
 * each second says which phase it was in.
 */
const TRACE = process.env.PELNIK_DESKTOP_TRACE === "1";
const TRACE_START = String.raw`
globalThis.__LARKO_SPANS__ = {};
const traceT0 = performance.now();
const busy = [];
const phases = [];
let tick = performance.now();
const lagTimer = setInterval(() => {
  const now = performance.now();
  const sec = Math.floor((now - traceT0) / 1000);
  busy[sec] = (busy[sec] ?? 0) + Math.max(0, now - tick - 20);
  tick = now;
  if (phases[sec] === undefined) phases[sec] = (document.querySelector(".st-sync")?.textContent ?? "").slice(0, 40);
}, 20);
`;
const TRACE_END = String.raw`
clearInterval(lagTimer);
const spans = {};
for (const [k, v] of Object.entries(globalThis.__LARKO_SPANS__)) spans[k] = { n: v.n, items: v.items, bytes: v.bytes, ms: Math.round(v.ms), from: Math.round(v.first - traceT0), to: Math.round(v.last - traceT0) };
const trace = { spans, busy: Array.from(busy, (x) => Math.round(x ?? 0)), phases: Array.from(phases, (x) => x ?? "") };
`;

function syncScript(server: string, timeoutMs: number): string {
  return `${HELPERS}${TRACE ? TRACE_START : "const trace = undefined;"}${signInScript(server, timeoutMs)}
    const ms = performance.now() - t0;
    ${TRACE ? TRACE_END : ""}
    return { ms, status: document.querySelector(".st-sync").textContent, trace };`;
}

/** The page's trace (PELNIK_DESKTOP_TRACE=1) as lines to read. */
function printTrace(label: string, trace: unknown) {
  if (!trace) return;
  const t = trace as { spans: Record<string, { n: number; items: number; bytes: number; ms: number; from: number; to: number }>; busy: number[]; phases: string[] };
  say(`${label}: steps (count, items, MB, summed ms, first..last ms from the clock's start)`);
  for (const [k, v] of Object.entries(t.spans).sort((a, b) => a[1].from - b[1].from))
    say(`  ${k.padEnd(18)} n=${v.n} items=${v.items} ${(v.bytes / 1e6).toFixed(1)} MB ${v.ms} ms  ${v.from}..${v.to}`);
  say(`${label}: per second, the page thread's lateness (ms) and the status bar`);
  t.busy.forEach((b, i) => say(`  ${String(i).padStart(3)} s ${String(b).padStart(4)} ms  ${t.phases[i] ?? ""}`));
}

/**
 * One run of the program with `script`; its E2E-RESULT, its wall time and
 * peak memory. `during` runs beside the program (given the pid of the
 * process tree's root) until it exits.
 */
export async function runProgram(
  home: string,
  script: string,
  limitMs: number,
  during?: (pid: number) => () => void,
): Promise<{ result: unknown; wallMs: number; peakRss: number; cpuS: number; cpuKinds: Record<string, number> }> {
  const path = join(home, "script.js");
  writeFileSync(path, script);
  const t0 = performance.now();
  const child = spawn("xvfb-run", ["-a", "-n", String(300 + (process.pid % 500)), "-s", "-screen 0 1280x1024x24", desktopBinary()], {
    cwd: home,
    env: { ...process.env, ...(process.env.PELNIK_DESKTOP_PERF ? { JSC_logJITCodeForPerf: "1" } : {}), HOME: join(home, "home"), XDG_DATA_HOME: join(home, "xdg"), XDG_CACHE_HOME: join(home, "cache"), XDG_CONFIG_HOME: join(home, "config"), LARKO_E2E_SCRIPT: path },
    stdio: ["ignore", "pipe", "pipe"],
    detached: true,
  });
  let out = "";
  let err = "";
  child.stdout!.on("data", (b) => (out += b));
  child.stderr!.on("data", (b) => (err = (err + b).slice(-20000)));
  let peakRss = 0;
  // Each process's CPU as last seen: the ones that exit before the program keep their share.
  const cpuSeen = new Map<number, number>();
  const names = new Map<number, string>();
  const sampler = setInterval(() => {
    peakRss = Math.max(peakRss, treeRss(child.pid!));
    for (const [pid, cpu] of treeCpu(child.pid!, names)) cpuSeen.set(pid, cpu);
  }, 250);
  const stopDuring = during?.(child.pid!);
  const timer = setTimeout(() => {
    try {
      process.kill(-child.pid!, "SIGKILL");
    } catch {
      // already gone
    }
  }, limitMs);
  await new Promise<void>((r) => child.once("exit", () => r()));
  // The program's last moments, while its processes are still there to read.
  for (const [pid, cpu] of treeCpu(child.pid!, names)) cpuSeen.set(pid, cpu);
  // What the run left behind (WebKit's processes still writing their data
  // and caches) ends on its own; the next run and the folders' removal wait
  // for it, and only what outlives a generous deadline is killed (killed at
  // once, the website data the run recorded may never reach the disk).
  const deadline = Date.now() + 120_000;
  while (groupAlive(child.pid!) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
  try {
    process.kill(-child.pid!, "SIGKILL");
  } catch {
    // all gone
  }
  clearTimeout(timer);
  clearInterval(sampler);
  stopDuring?.();
  const wallMs = performance.now() - t0;
  const m = /^E2E-RESULT (.*)$/m.exec(out);
  if (!m) throw new Error(`the desktop program gave no result:\n${out.slice(-4000)}\n${err.slice(-4000)}`);
  const cpuKinds: Record<string, number> = {};
  for (const [pid, cpu] of cpuSeen) {
    const k = names.get(pid) ?? "?";
    cpuKinds[k] = (cpuKinds[k] ?? 0) + cpu;
  }
  return { result: JSON.parse(m[1]), wallMs, peakRss, cpuS: [...cpuSeen.values()].reduce((a, b) => a + b, 0), cpuKinds };
}

/**
 * PELNIK_DESKTOP_PERF=DIR: `perf record` of each measured program (its web
 * process and the shell) into DIR/{a,b}-{web,shell}.data, with the page's
 * JIT code named for perf (JSC_logJITCodeForPerf). Profiles, not figures:
 * perf costs the program too.
 */
function perfOf(label: string): ((pid: number) => () => void) | undefined {
  const dir = process.env.PELNIK_DESKTOP_PERF;
  if (!dir) return undefined;
  return (root) => {
    const started: ReturnType<typeof spawn>[] = [];
    let stopped = false;
    const seen = new Set<string>();
    const look = () => {
      if (stopped) return;
      for (const [kind, pid] of programPids(root)) {
        if (seen.has(kind)) continue;
        seen.add(kind);
        started.push(spawn("perf", ["record", "-F", "499", "-g", "-o", join(dir, `${label}-${kind}.data`), "-p", String(pid)], { stdio: "ignore" }));
      }
      if (seen.size < 2) setTimeout(look, 100);
    };
    look();
    return () => {
      stopped = true;
      for (const c of started) c.kill("SIGINT");
    };
  };
}

/** CPU-seconds (user + system) of `root` and each of its descendants, by pid; Xvfb left out (it draws for any client). */
function treeCpu(root: number, names?: Map<number, string>): Map<number, number> {
  const table = processTable();
  const out = new Map<number, number>();
  for (const pid of descendants(root, table)) {
    const s = table.get(pid);
    if (s && s.name !== "Xvfb") {
      out.set(pid, (Number(s.f[11]) + Number(s.f[12])) / 100);
      names?.set(pid, s.name);
    }
  }
  return out;
}

/** CPU-seconds by process name, largest first, as one short line. */
export function cpuKindsText(kinds: Record<string, number>): string {
  return Object.entries(kinds)
    .filter(([, s]) => s >= 0.05)
    .sort((a, b) => b[1] - a[1])
    .map(([k, s]) => `${k} ${s.toFixed(1)}`)
    .join(", ");
}

/** Whether a process of group `pgid` is still running. */
function groupAlive(pgid: number): boolean {
  for (const d of readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const st = readFileSync(`/proc/${d}/stat`, "utf8");
      const f = st.slice(st.lastIndexOf(")") + 2).split(" ");
      // state (field 3) and process group (field 5); a zombie is gone.
      if (Number(f[2]) === pgid && f[0] !== "Z") return true;
    } catch {
      // gone meanwhile
    }
  }
  return false;
}

/** The web process and the shell below `root`, by kind. */
function programPids(root: number): [string, number][] {
  const out: [string, number][] = [];
  for (const p of descendants(root)) {
    let cmd = "";
    try {
      cmd = readFileSync(`/proc/${p}/cmdline`, "utf8");
    } catch {
      continue;
    }
    if (cmd.includes("WebKitWebProcess")) out.push(["web", p]);
    else if (cmd.includes("larko-note-desktop")) out.push(["shell", p]);
  }
  return out;
}

export async function desktopFirstSync(src: string, folderManifest: (dir: string) => string, digest: string, timeoutMs: number): Promise<DesktopResult> {
  if (!existsSync(desktopBinary())) throw new Error(`the desktop program is not built (${desktopBinary()}; LARKO_DESKTOP_BIN to choose another)`);
  const server = await startServer({ env: { PELNIK_ADMIN_EMAIL: EMAIL, PELNIK_ADMIN_PASSWORD: PASSWORD } });
  const work = mkdtempSync(join(tmpdir(), "larko-desktop-sync-"));
  try {
    const homeA = join(work, "a");
    const homeB = join(work, "b");
    const folderA = join(work, "vault-a");
    const folderB = join(work, "vault-b");
    for (const h of [homeA, homeB]) mkdirSync(join(h, "home"), { recursive: true });
    cpSync(src, folderA, { recursive: true });
    mkdirSync(folderB);
    for (const [h, f] of [[homeA, folderA], [homeB, folderB]] as const) {
      const r = await runProgram(h, seedScript(f), 180_000);
      if (r.result !== true) throw new Error("recording the folder vault failed: " + JSON.stringify(r.result));
    }
    say("both programs know their folder vaults");
    const a = await runProgram(homeA, syncScript(server.url, timeoutMs), timeoutMs + 300_000, perfOf("a"));
    const ra = a.result as { ms?: number; status?: string; trace?: unknown };
    printTrace("A", ra?.trace);
    if (typeof ra?.ms !== "number") throw new Error("A's first sync: " + JSON.stringify(a.result));
    say(`A synced in ${(ra.ms / 1000).toFixed(1)} s (${ra.status})`);
    const b = await runProgram(homeB, syncScript(server.url, timeoutMs), timeoutMs + 300_000, perfOf("b"));
    const rb = b.result as { ms?: number; status?: string; trace?: unknown };
    printTrace("B", rb?.trace);
    if (typeof rb?.ms !== "number") throw new Error("B's first sync: " + JSON.stringify(b.result));
    say(`B synced in ${(rb.ms / 1000).toFixed(1)} s (${rb.status})`);
    const got = folderManifest(folderB);
    if (got !== digest) throw new Error(`B's folder does not hold the vault (manifest ${got}, expected ${digest})`);
    return {
      ms: ra.ms + rb.ms,
      aMs: ra.ms,
      bMs: rb.ms,
      aWallMs: a.wallMs,
      bWallMs: b.wallMs,
      peakRssA: a.peakRss,
      peakRssB: b.peakRss,
      cpuA: a.cpuS,
      cpuB: b.cpuS,
      cpuKindsA: a.cpuKinds,
      cpuKindsB: b.cpuKinds,
    };
  } finally {
    await server.stop();
    rmSync(work, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  }
}
