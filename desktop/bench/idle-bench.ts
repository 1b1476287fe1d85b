// The automatic sync run with nothing changed, as a signed-in page makes it
// every minute: the standard vault (10,000 notes and 100 binaries) in a
// page's private storage beside a 200-note vault cut from it, measured in the
// same run, each in a browser of its own against the real server.
//
// Each vault is seeded into the built-in vault's folder, the browser is
// restarted on that profile (the seeding's garbage is no part of a run), the
// page signs in through the login form and its first sync pushes the vault.
// Once the page has settled, runs are started from the status bar (the same
// run the minute's timer starts) and measured:
//   idle   a run with nothing changed: page main-thread CPU (its thread's
//          CPU time from /proc, and CDP TaskDuration, which also counts
//          waits for a busy core), CPU-seconds of the whole browser (every process, from /proc:
//          workers, storage and network included), wall time, API requests
//   walk   the same run after the tab's picture of the vault was dropped (a
//          message no tab can place), so the run walks every file's stamp:
//          what every idle run cost before the picture
//   rest   the same wall time with no run: what the page spends anyway
// Prints the figures, the big/small ratios, the load average and the target
// (big idle run ≤ 100 ms of page main-thread CPU, one request); exits 1 when a full run
// misses it. Run with desktop/bench/run-idle.sh [--smoke].
// PELNIK_IDLE_PROFILE=DIR writes a CPU profile of one idle and one walk run
// of each vault there (node bench/profile-top.mjs FILE).

import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import type { CDPSession, Page } from "playwright-core";
import { launchBrowser, type RunningBrowser } from "../tests/support/browser";
import { startServer, type RunningServer } from "../tests/support/server";
import { until, walk, fileServer, generateVault, seedStorage } from "./support/files";
import { chromiumChildren, descendants, processTable } from "./support/proc";

const smoke = process.argv.includes("--smoke");
const profileDir = process.env.PELNIK_IDLE_PROFILE ?? "";
const RUNS = smoke ? 2 : 5;
const EMAIL = "idle@example.com";
const PASSWORD = "idle-bench-pass-1";
const say = (what: string) => console.error(`  [idle] ${what}`);

/** CPU-seconds (user + system) of a process and all its descendants, the exited ones it waited for included. */
function treeCpu(rootPid: number): number {
  const table = processTable();
  let sum = 0;
  for (const pid of descendants(rootPid, table)) {
    const f = table.get(pid)?.f;
    // utime, stime, cutime, cstime (fields 14–17; f[0] is field 3)
    if (f) sum += (Number(f[11]) + Number(f[12]) + Number(f[13]) + Number(f[14])) / 100;
  }
  return sum;
}

/**
 * CPU-seconds (user + system) of the renderers' main threads below
 * `rootPid`, from /proc: the page's own thread, whatever the load. Task
 * durations (CDP) count the time a task took, waits for a busy core
 * included, so on a loaded machine they run several times its CPU.
 */
function mainThreadCpu(rootPid: number): number {
  let sum = 0;
  for (const p of descendants(rootPid)) {
    try {
      if (!readFileSync(`/proc/${p}/cmdline`, "utf8").includes("--type=renderer")) continue;
      // A renderer's main thread is its first one (Chromium leaves its name as the process's).
      const st = readFileSync(`/proc/${p}/task/${p}/stat`, "utf8");
      const f = st.slice(st.lastIndexOf(")") + 2).split(" ");
      sum += (Number(f[11]) + Number(f[12])) / 100;
    } catch {
      // gone meanwhile
    }
  }
  return sum;
}

const taskSeconds = async (cdp: CDPSession) =>
  ((await cdp.send("Performance.getMetrics")) as { metrics: { name: string; value: number }[] }).metrics.find((m) => m.name === "TaskDuration")?.value ?? 0;

const syncItem = (p: Page) => p.locator(".st-sync");
const busy = async (p: Page) => ((await syncItem(p).getAttribute("class")) ?? "").includes("busy");
const synced = async (p: Page) => !(await busy(p)) && (await syncItem(p).innerText()).includes("已同步");

async function signIn(p: Page, base: string) {
  await p.getByLabel("服务器地址").fill(base);
  await p.getByLabel("账号").fill(EMAIL);
  await p.getByLabel("密码").fill(PASSWORD);
  await p.locator("form.login-card button[type=submit]").click();
  await p.locator("form.login-card").waitFor({ state: "detached", timeout: 120_000 });
}

/** Waits until the page's main thread spent under 30 ms in each of three 1.5 s spans (at most `ms`). */
async function settle(cdp: CDPSession, ms: number): Promise<void> {
  const deadline = Date.now() + ms;
  let calm = 0;
  let last = await taskSeconds(cdp);
  while (calm < 3 && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 1500));
    const now = await taskSeconds(cdp);
    calm = now - last < 0.03 ? calm + 1 : 0;
    last = now;
  }
}

interface Run {
  pageMs: number;
  /** CPU of the page's main thread (ms), from /proc. */
  mainMs: number;
  cpuS: number;
  wallMs: number;
  requests: string[];
}

const median = (xs: number[]) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length === 0 ? NaN : s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

/** One run from the status bar, measured from the click until the status bar reads synced again. */
async function measureRun(p: Page, cdp: CDPSession, pid: number, profileAs: string | null): Promise<Run> {
  await until("no run going", async () => synced(p), 600_000, 100);
  const requests: string[] = [];
  const on = (r: { url(): string; method(): string }) => {
    if (r.url().includes("/api/v1/")) requests.push(r.method() + " " + new URL(r.url()).pathname.replace(/^\/api\/v1/, ""));
  };
  if (profileAs) {
    await cdp.send("Profiler.enable");
    await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
    await cdp.send("Profiler.start");
  }
  p.on("request", on);
  const task0 = await taskSeconds(cdp);
  const cpu0 = treeCpu(pid);
  const main0 = mainThreadCpu(pid);
  // The run's end is heard inside the page by one observer: polling the
  // status bar from here would cost the page's main thread more than the run.
  const ended = p.evaluate(
    () =>
      new Promise<void>((resolve) => {
        const el = document.querySelector(".st-sync")!;
        let started = false;
        const check = () => {
          const text = el.textContent ?? "";
          if (el.className.includes("busy") || text.includes("同步中")) started = true;
          else if (started && text.includes("已同步")) {
            obs.disconnect();
            resolve();
          }
        };
        const obs = new MutationObserver(check);
        obs.observe(el, { attributes: true, childList: true, subtree: true, characterData: true });
      }),
  );
  const t0 = performance.now();
  await syncItem(p).click();
  await ended;
  const wallMs = performance.now() - t0;
  // What the run's end left queued (status, persisting the record) lands in its figure too.
  await new Promise((r) => setTimeout(r, 500));
  const pageMs = ((await taskSeconds(cdp)) - task0) * 1000;
  const cpuS = treeCpu(pid) - cpu0;
  const mainMs = (mainThreadCpu(pid) - main0) * 1000;
  p.off("request", on);
  if (profileAs) {
    const { profile } = (await cdp.send("Profiler.stop")) as { profile: unknown };
    writeFileSync(join(profileDir, `${profileAs}.cpuprofile`), JSON.stringify(profile));
  }
  return { pageMs, mainMs, cpuS, wallMs, requests };
}

/** The same span with no run: what the page and browser spend anyway. */
async function measureRest(cdp: CDPSession, pid: number, ms: number): Promise<Run> {
  const task0 = await taskSeconds(cdp);
  const cpu0 = treeCpu(pid);
  const main0 = mainThreadCpu(pid);
  await new Promise((r) => setTimeout(r, ms + 500));
  return { pageMs: ((await taskSeconds(cdp)) - task0) * 1000, mainMs: (mainThreadCpu(pid) - main0) * 1000, cpuS: treeCpu(pid) - cpu0, wallMs: ms, requests: [] };
}

/** Tells the page, as another tab would, of a change it cannot place: its pictures of every vault go. */
async function dropPictures(p: Page): Promise<void> {
  await p.evaluate(() => {
    const ch = new BroadcastChannel("pelnik.tabs");
    ch.postMessage({ type: "vault-files", root: "opfs://elsewhere", changes: [], sender: "idle-bench" });
    ch.close();
  });
}

interface Figures {
  files: number;
  firstSyncS: number;
  idle: Run[];
  walk: Run[];
  rest: Run;
}

async function measure(dir: string, paths: string[], label: string): Promise<Figures> {
  const server: RunningServer = await startServer({ env: { PELNIK_ADMIN_EMAIL: EMAIL, PELNIK_ADMIN_PASSWORD: PASSWORD } });
  const files = await fileServer(dir, paths);
  let browser: RunningBrowser | null = null;
  try {
    const before = chromiumChildren();
    browser = await launchBrowser();
    let page = await browser.context.newPage();
    await page.goto(`${server.url}/app/`);
    await page.evaluate(() => localStorage.setItem("pelnik.welcomed", "1"));
    await seedStorage(page, files.url, "vault--1", null);
    say(`${label}: seeded ${paths.length} files`);
    await browser.restart!();
    const pids = chromiumChildren().filter((p) => !before.includes(p));
    if (pids.length !== 1) throw new Error(`expected one Chromium process of this browser, found ${pids.length}`);
    const pid = pids[0];
    page = await browser.context.newPage();
    const problems: string[] = [];
    page.on("pageerror", (e) => problems.push(e.message));
    await page.goto(`${server.url}/app/`);
    await page.locator(".st-sync", { hasText: "本地模式" }).waitFor({ timeout: 300_000 });
    const cdp = await browser.context.newCDPSession(page);
    await cdp.send("Performance.enable");
    const t0 = performance.now();
    await syncItem(page).click();
    await signIn(page, server.url);
    await until(`${label}: the first sync`, () => synced(page), 1_800_000, 250);
    const firstSyncS = (performance.now() - t0) / 1000;
    say(`${label}: first sync in ${firstSyncS.toFixed(1)} s; settling`);
    await settle(cdp, 300_000);
    // The first run after the upload may still read its own echoes: not counted.
    await measureRun(page, cdp, pid, null);
    await settle(cdp, 120_000);
    const idle: Run[] = [];
    for (let i = 0; i < RUNS; i++) {
      idle.push(await measureRun(page, cdp, pid, profileDir && i === 0 ? `${label}-idle` : null));
      await settle(cdp, 60_000);
    }
    const rest = await measureRest(cdp, pid, median(idle.map((r) => r.wallMs)));
    const walks: Run[] = [];
    for (let i = 0; i < Math.max(1, Math.floor(RUNS / 2)); i++) {
      await dropPictures(page);
      walks.push(await measureRun(page, cdp, pid, profileDir && i === 0 ? `${label}-walk` : null));
      await settle(cdp, 60_000);
    }
    // The picture taken by that walk answers the next run again.
    idle.push(await measureRun(page, cdp, pid, null));
    if (problems.length > 0) throw new Error(`${label}: page errors: ${problems.join("; ")}`);
    return { files: paths.length, firstSyncS, idle, walk: walks, rest };
  } finally {
    await browser?.close();
    files.close();
    await server.stop();
  }
}

async function main() {
  const dir = mkdtempSync(join(tmpdir(), "idle-bench-"));
  try {
    generateVault(dir, smoke ? 2 : undefined);
    const all = walk(dir);
    const md = all.filter((p) => p.endsWith(".md"));
    const bin = all.filter((p) => !p.endsWith(".md"));
    const big = smoke ? [...md.slice(0, 100), ...bin.slice(0, 2)] : all;
    const small = smoke ? md.slice(0, 10) : [...md.slice(0, 200), ...bin.slice(0, 2)];
    const load0 = loadavg();
    const s = await measure(dir, small, "small");
    const b = await measure(dir, big, "big");
    const load1 = loadavg();

    const ms = (x: number) => x.toFixed(0) + " ms";
    const pageOf = (rs: Run[]) => median(rs.map((r) => r.pageMs));
    const mainOf = (rs: Run[]) => median(rs.map((r) => r.mainMs));
    const cpuOf = (rs: Run[]) => median(rs.map((r) => r.cpuS));
    const wallOf = (rs: Run[]) => median(rs.map((r) => r.wallMs));
    const ratio = (x: number, y: number) => (y > 0 ? (x / y).toFixed(2) + "×" : "-");
    const reqs = (rs: Run[]) => [...new Set(rs.map((r) => r.requests.join(", ")))].join(" | ");
    console.log(`\nidle: the automatic run with nothing changed, ${s.files} files against ${b.files}${smoke ? " [smoke]" : ""} (medians of ${b.idle.length} idle runs, ${b.walk.length} walks)`);
    console.log(`load average ${load0.map((x) => x.toFixed(2)).join(" ")} → ${load1.map((x) => x.toFixed(2)).join(" ")}`);
    const w = [34, 16, 16, 10];
    console.log(["", "small", "big", "ratio"].map((c, i) => c.padEnd(w[i])).join(" "));
    const rows: [string, string, string, string][] = [
      ["first sync (wall)", s.firstSyncS.toFixed(1) + " s", b.firstSyncS.toFixed(1) + " s", ratio(b.firstSyncS, s.firstSyncS)],
      ["idle run: page CPU (task time)", ms(pageOf(s.idle)), ms(pageOf(b.idle)), ratio(pageOf(b.idle), pageOf(s.idle))],
      ["idle run: page main thread CPU", ms(mainOf(s.idle)), ms(mainOf(b.idle)), ratio(mainOf(b.idle), mainOf(s.idle))],
      ["idle run: browser CPU-seconds", cpuOf(s.idle).toFixed(2) + " s", cpuOf(b.idle).toFixed(2) + " s", ratio(cpuOf(b.idle), cpuOf(s.idle))],
      ["idle run: wall", ms(wallOf(s.idle)), ms(wallOf(b.idle)), ratio(wallOf(b.idle), wallOf(s.idle))],
      ["no run, same span: page CPU", ms(s.rest.pageMs), ms(b.rest.pageMs), ""],
      ["no run, same span: main thread CPU", ms(s.rest.mainMs), ms(b.rest.mainMs), ""],
      ["no run, same span: browser CPU", s.rest.cpuS.toFixed(2) + " s", b.rest.cpuS.toFixed(2) + " s", ""],
      ["walking run: page CPU", ms(pageOf(s.walk)), ms(pageOf(b.walk)), ratio(pageOf(b.walk), pageOf(s.walk))],
      ["walking run: main thread CPU", ms(mainOf(s.walk)), ms(mainOf(b.walk)), ratio(mainOf(b.walk), mainOf(s.walk))],
      ["walking run: browser CPU-seconds", cpuOf(s.walk).toFixed(2) + " s", cpuOf(b.walk).toFixed(2) + " s", ratio(cpuOf(b.walk), cpuOf(s.walk))],
      ["walking run: wall", ms(wallOf(s.walk)), ms(wallOf(b.walk)), ratio(wallOf(b.walk), wallOf(s.walk))],
      ["idle / walking run, page CPU", ratio(pageOf(s.idle), pageOf(s.walk)), ratio(pageOf(b.idle), pageOf(b.walk)), ""],
    ];
    for (const r of rows) console.log(r.map((c, i) => c.padEnd(w[i])).join(" "));
    console.log(`idle runs' page CPU (task time / main thread), big: ${b.idle.map((r) => `${r.pageMs.toFixed(0)}/${r.mainMs.toFixed(0)}`).join(", ")} ms; small: ${s.idle.map((r) => `${r.pageMs.toFixed(0)}/${r.mainMs.toFixed(0)}`).join(", ")} ms`);
    console.log(`idle runs' requests, big: ${reqs(b.idle)}; small: ${reqs(s.idle)}`);
    const oneRequest = b.idle.every((r) => r.requests.length === 1);
    // The main thread's own CPU decides: task time also counts waits for a core on a loaded machine.
    const met = mainOf(b.idle) <= 100 && oneRequest;
    console.log(`target: idle run of the big vault ≤ 100 ms of page main-thread CPU with one request: ${met ? "met" : "NOT met"} (task time ${ms(pageOf(b.idle))})`);
    if (!met && !smoke) process.exitCode = 1;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
