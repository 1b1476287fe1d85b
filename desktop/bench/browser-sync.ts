// The first sync as a person makes it, in Debian's Chromium against the real
// server with its embedded web interface: device A's built-in vault (private
// storage) holds the benchmark vault, A signs in through the login form and
// its vault is linked and pushed; device B (another origin of the same
// server, so its own storage) signs in through the form and receives it. The
// clock runs from A's sign-in until B's run has finished; B's files are then
// checked against the manifest inside its page. Each device has a browser
// of its own, as two machines would: one browser process would serve both
// devices' private storage, and A's later runs would slow B's download. Also: the idle sync's
// requests, one saved edit until the server accepted it, and the browser's
// memory (JS heap of each page by CDP, RSS of the browser's processes).

import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium, type Browser, type CDPSession, type Page } from "playwright-core";
import { chromiumArgs, chromiumPath, launchBrowser, type RunningBrowser } from "../tests/support/browser";
import { startServer, type RunningServer } from "../tests/support/server";
import { until, fileServer, seedStorage } from "./support/files";
import { memoryDump, largestAllocators } from "./support/memory-dump";
import { workerHeaps } from "./support/worker-heaps";
import { chromiumChildren, kindsByPid, treeCpu, treeCpuByKind, treePssByKind, treeRss } from "./support/proc";
import { profileWorkers } from "./support/worker-profiles";
import { startTrace } from "./support/trace";

const EMAIL = "owner@example.com";
const PASSWORD = "first-sync-browser-pass";
/** The editor's save delay (the save pipeline's debounce). */
const SAVE_DELAY_MS = 800;

export interface BrowserResult {
  ms: number;
  aMs: number;
  bMs: number;
  seedMs: number;
  peakHeapA: number;
  peakHeapB: number;
  peakRss: number;
  /** Peak RSS of each device's browser (all its processes); A is the uploading one. */
  peakRssA: number;
  peakRssB: number;
  /** Peak PSS of the uploading browser (all its processes, shared pages counted once). */
  peakPssA: number;
  /** PSS of the uploading browser with the page open, before its sign-in. */
  startPssA: number;
  /** The same two by kind of process (browser, renderer, gpu, network, storage…). */
  peakPssKindsA: Record<string, number>;
  /** CPU seconds each device's browser used (all its processes) from A's sign-in until B's run ended. */
  cpuA: number;
  cpuB: number;
  startPssKindsA: Record<string, number>;
  /** Seconds after A's sign-in began at which its peak was sampled. */
  peakPssAtA: number;
  idleA: string;
  idleB: string;
  idleCount: number;
  savedMs: number;
  typedMs: number;
  /** From the sync status panel's palette entry until it has counted A's vault (NaN: it did not within a minute). */
  statusMs: number;
  statusText: string;
}

const say = (what: string) => console.error(`  [chromium] ${what}`);

/** The Chromium process a launch just started: the one not among `before`. */
function chromiumPid(before: number[]): number {
  const fresh = chromiumChildren().filter((p) => !before.includes(p));
  if (fresh.length !== 1) throw new Error(`expected one new Chromium process, found ${fresh.length}`);
  return fresh[0];
}

async function heapUsed(cdp: CDPSession): Promise<number> {
  const m = (await cdp.send("Performance.getMetrics")) as { metrics: { name: string; value: number }[] };
  return m.metrics.find((x) => x.name === "JSHeapUsedSize")?.value ?? 0;
}

async function signIn(p: Page, base: string) {
  await p.getByLabel("服务器地址").fill(base);
  await p.getByLabel("账号").fill(EMAIL);
  await p.getByLabel("密码").fill(PASSWORD);
  await p.locator("form.login-card button[type=submit]").click();
}

/** Writes the vault's files into the page's private storage, as its built-in vault. */
async function seedVault(page: Page, filesUrl: string): Promise<void> {
  await page.evaluate(() => localStorage.setItem("pelnik.welcomed", "1"));
  await seedStorage(page, filesUrl, "vault--1", null);
}

/** The status bar says the last run finished and none runs. */
async function synced(p: Page): Promise<boolean> {
  const el = p.locator(".st-sync");
  const cls = (await el.getAttribute("class")) ?? "";
  return !cls.includes("busy") && (await el.innerText()).includes("已同步");
}

/** The newest change in the server's log is an upsert whose text holds `mark`. */
async function serverHolds(server: RunningServer, token: string, mark: string): Promise<boolean> {
  const auth = { Authorization: "Bearer " + token };
  const vaults = (await (await fetch(`${server.url}/api/v1/vaults`, { headers: auth })).json()) as { vaults: { id: number }[] };
  for (const v of vaults.vaults) {
    let cursor = 0;
    let last: { op: string; blob_hash: string } | undefined;
    for (;;) {
      const r = (await (await fetch(`${server.url}/api/v1/sync/changes?vault_id=${v.id}&cursor=${cursor}&limit=500`, { headers: auth })).json()) as {
        changes: { op: string; blob_hash: string }[];
        next_cursor: number;
      };
      const cs = r.changes ?? [];
      if (cs.length) last = cs[cs.length - 1];
      if (r.next_cursor === cursor || cs.length === 0) break;
      cursor = r.next_cursor;
    }
    if (!last || last.op !== "upsert") continue;
    const b = await fetch(`${server.url}/api/v1/blobs/${last.blob_hash}`, { headers: auth });
    if (b.ok && (await b.text()).includes(mark)) return true;
  }
  return false;
}

export async function browserFirstSync(dir: string, paths: string[], digest: string, timeoutMs: number): Promise<BrowserResult> {
  const server = await startServer({ env: { PELNIK_ADMIN_EMAIL: EMAIL, PELNIK_ADMIN_PASSWORD: PASSWORD } });
  let browser: RunningBrowser | null = null;
  let browserB: RunningBrowser | null = null;
  const files = await fileServer(dir, paths);
  try {
    let before = chromiumChildren();
    browser = await launchBrowser();
    let pid = chromiumPid(before);
    before = chromiumChildren();
    browserB = await launchBrowser();
    const pidB = chromiumPid(before);
    const baseA = server.url;
    const baseB = server.url.replace("127.0.0.1", "localhost");
    let a = await browser.context.newPage();
    const problems: string[] = [];
    a.on("pageerror", (e) => problems.push("A: " + e.message));
    await a.goto(`${baseA}/app/`);
    const t0seed = performance.now();
    await seedVault(a, files.url);
    const seedMs = performance.now() - t0seed;
    say(`seeded A's storage in ${(seedMs / 1000).toFixed(1)} s`);
    // The seeding's own garbage (10,100 fetches and writable streams, in
    // this renderer and the browser process) is no part of an upload: A
    // starts again as a user reopens the browser, the vault in its storage.
    await browser.restart!();
    pid = chromiumPid(chromiumChildren().filter((p) => p === pidB));
    a = await browser.context.newPage();
    a.on("pageerror", (e) => problems.push("A: " + e.message));
    await a.goto(`${baseA}/app/`);
    say("restarted A's browser with the vault");
    await a.locator(".st-sync", { hasText: "本地模式" }).waitFor({ timeout: 120_000 });

    const cdpA = await browser.context.newCDPSession(a);
    await cdpA.send("Performance.enable");
    // PELNIK_FIRST_SYNC_PROFILE=DIR writes CPU profiles of both pages' first syncs there, and of their workers.
    const profileDir = process.env.PELNIK_FIRST_SYNC_PROFILE;
    let stopWorkersA: (() => Promise<Map<string, unknown>>) | null = null;
    if (profileDir) {
      await cdpA.send("Profiler.enable");
      await cdpA.send("Profiler.setSamplingInterval", { interval: 1000 });
      await cdpA.send("Profiler.start");
      stopWorkersA = await profileWorkers(cdpA);
    }
    // PELNIK_FIRST_SYNC_TRACE=DIR writes a Chromium timeline trace of A's upload and of B's download there.
    const traceDir = process.env.PELNIK_FIRST_SYNC_TRACE;
    const stopTraceA = traceDir ? await startTrace(cdpA) : null;
    let peakHeapA = await heapUsed(cdpA);
    let peakHeapB = 0;
    let peakRssA = treeRss(pid);
    let peakRssB = treeRss(pidB);
    let peakRss = peakRssA + peakRssB;
    const startPssKindsA = treePssByKind(pid);
    let peakPssKindsA = startPssKindsA;
    let peakPssA = sumOf(startPssKindsA);
    let peakPssAtA = 0;
    // The browser with the page open and nothing synced yet: what Chromium itself holds.
    const startPssA = peakPssA;
    let cdpB: CDPSession | null = null;
    let sampling = true;
    const cpuA0 = treeCpu(pid);
    const cpuB0 = treeCpu(pidB);
    const t0 = performance.now();
    // PELNIK_BENCH_MEM_TRACE=1: A's memory by process at each sample, on stderr.
    const memTrace = process.env.PELNIK_BENCH_MEM_TRACE === "1";
    const sampler = (async () => {
      while (sampling) {
        try {
          peakHeapA = Math.max(peakHeapA, await heapUsed(cdpA));
          if (cdpB) peakHeapB = Math.max(peakHeapB, await heapUsed(cdpB));
        } catch {
          // a page between navigations
        }
        const ra = treeRss(pid);
        const rb = treeRss(pidB);
        peakRssA = Math.max(peakRssA, ra);
        peakRssB = Math.max(peakRssB, rb);
        const kinds = treePssByKind(pid);
        const pss = sumOf(kinds);
        if (memTrace) process.stderr.write(`A at ${((performance.now() - t0) / 1000).toFixed(1)} s: ${Object.entries(kinds).map(([k, v]) => `${k} ${Math.round(v / 1048576)}`).join(", ")} MiB\n`);
        if (pss > peakPssA) {
          peakPssA = pss;
          peakPssKindsA = kinds;
          peakPssAtA = (performance.now() - t0) / 1000;
        }
        peakRss = Math.max(peakRss, ra + rb);
        await new Promise((r) => setTimeout(r, 250));
      }
    })();

    // A signs in; its built-in vault is linked and pushed. When its requests of each kind ran, as B's below.
    const phasesA = new Map<string, { n: number; first: number; last: number }>();
    const countPhase = (phases: Map<string, { n: number; first: number; last: number }>, since: number) => (r: { url(): string; method(): string }) => {
      if (!r.url().includes("/api/v1/")) return;
      const kind = r.method() + " " + new URL(r.url()).pathname.replace(/^\/api\/v1/, "").replace(/\/[0-9a-f]{64}$/, "/…").replace(/\/[0-9]+(?=\/|$)/g, "/N");
      const at = performance.now() - since;
      const ph = phases.get(kind);
      if (ph) {
        ph.n++;
        ph.last = at;
      } else phases.set(kind, { n: 1, first: at, last: at });
    };
    const phaseText = (phases: Map<string, { n: number; first: number; last: number }>) => [...phases].map(([k, p]) => `${k} ${p.n} ${(p.first / 1000).toFixed(1)}–${(p.last / 1000).toFixed(1)}`).join(", ");
    const onA = countPhase(phasesA, t0);
    a.on("request", onA);
    await a.locator(".st-sync", { hasText: "本地模式" }).click();
    await signIn(a, baseA);
    await a.locator("form.login-card").waitFor({ state: "detached", timeout: 60_000 });
    await until("A's first sync", () => synced(a), timeoutMs, 250);
    const t1 = performance.now();
    a.off("request", onA);
    if (stopTraceA) await stopTraceA(join(traceDir!, "first-sync-a.trace.json"));
    say(`A synced in ${((t1 - t0) / 1000).toFixed(1)} s; its requests (count, first–last s after its sign-in began): ${phaseText(phasesA)}`);
    // PELNIK_BENCH_MEM_DUMP=1: where A's processes hold their memory as its upload ends, by allocator.
    if (process.env.PELNIK_BENCH_MEM_DUMP === "1") {
      const kinds = kindsByPid(pid);
      for (const afterGc of [false, true])
        for (const [p, sizes] of await memoryDump(cdpA, afterGc)) {
          const parts = largestAllocators(sizes);
          if (parts.length > 0) say(`A's ${kinds.get(p) ?? "process " + p} by allocator${afterGc ? " after a collection" : ""} (MiB): ${parts.join(", ")}`);
        }
    }
    if (profileDir) for (const [name, profile] of (await stopWorkersA?.()) ?? []) writeFileSync(join(profileDir, `first-sync-a-worker-${name}.cpuprofile`), JSON.stringify(profile));

    // B signs in and receives it.
    const b = await browserB.context.newPage();
    b.on("pageerror", (e) => problems.push("B: " + e.message));
    // When B's requests of each kind ran: where its time goes, by phase.
    const phases = new Map<string, { n: number; first: number; last: number }>();
    b.on("request", countPhase(phases, t1));
    await b.goto(`${baseB}/app/`);
    cdpB = await browserB.context.newCDPSession(b);
    await cdpB.send("Performance.enable");
    let stopWorkersB: (() => Promise<Map<string, unknown>>) | null = null;
    if (profileDir) {
      await cdpB.send("Profiler.enable");
      await cdpB.send("Profiler.setSamplingInterval", { interval: 1000 });
      await cdpB.send("Profiler.start");
      stopWorkersB = await profileWorkers(cdpB);
    }
    const stopTraceB = traceDir ? await startTrace(cdpB) : null;
    await b.getByRole("button", { name: "已有账号？登录同步" }).click();
    await signIn(b, baseB);
    await b.locator("form.login-card").waitFor({ state: "detached", timeout: 60_000 });
    await until("B's first sync", () => synced(b), timeoutMs, 250);
    const t2 = performance.now();
    const cpuA = treeCpu(pid) - cpuA0;
    const cpuB = treeCpu(pidB) - cpuB0;
    if (stopTraceB) await stopTraceB(join(traceDir!, "first-sync-b.trace.json"));
    say(`B synced in ${((t2 - t1) / 1000).toFixed(1)} s; its requests (count, first–last s after A synced): ${phaseText(phases)}`);
    sampling = false;
    await sampler;
    if (profileDir) {
      for (const [name, cdp] of [["a", cdpA], ["b", cdpB]] as const) {
        const { profile } = (await cdp.send("Profiler.stop")) as { profile: unknown };
        writeFileSync(join(profileDir, `first-sync-${name}.cpuprofile`), JSON.stringify(profile));
      }
      for (const [name, profile] of (await stopWorkersB?.()) ?? []) writeFileSync(join(profileDir, `first-sync-b-worker-${name}.cpuprofile`), JSON.stringify(profile));
    }

    const got = await b.evaluate(async () => {
      const root = await navigator.storage.getDirectory();
      const hex = (buf: ArrayBuffer) => [...new Uint8Array(buf)].map((x) => x.toString(16).padStart(2, "0")).join("");
      const perVault: string[] = [];
      for await (const [name, h] of (root as unknown as { entries(): AsyncIterable<[string, FileSystemHandle]> }).entries()) {
        if (h.kind !== "directory" || !name.startsWith("vault-")) continue;
        const lines: string[] = [];
        const walk = async (d: FileSystemDirectoryHandle, prefix: string) => {
          for await (const [n, e] of (d as unknown as { entries(): AsyncIterable<[string, FileSystemHandle]> }).entries()) {
            if (n.startsWith(".")) continue;
            if (e.kind === "directory") await walk(e as FileSystemDirectoryHandle, prefix + n + "/");
            else lines.push(`${prefix}${n} ${hex(await crypto.subtle.digest("SHA-256", await (await (e as FileSystemFileHandle).getFile()).arrayBuffer()))}\n`);
          }
        };
        await walk(h as FileSystemDirectoryHandle, "");
        lines.sort();
        perVault.push(hex(await crypto.subtle.digest("SHA-256", new TextEncoder().encode(lines.join("")))));
      }
      return perVault;
    });
    if (!got.includes(digest)) throw new Error(`B's private storage does not hold the vault (manifests ${got.join(", ")}, expected ${digest}); page problems: ${problems.join("; ")}`);

    // The idle sync: one run started from the status bar, requests to the API
    // counted, and the page's main-thread time over the run (its tasks, by CDP).
    const taskSeconds = async (cdp: CDPSession) => ((await cdp.send("Performance.getMetrics")) as { metrics: { name: string; value: number }[] }).metrics.find((m) => m.name === "TaskDuration")?.value ?? 0;
    const idle = async (p: Page, cdp: CDPSession) => {
      await until("quiet", () => synced(p), timeoutMs);
      const busy = await taskSeconds(cdp);
      const seen: string[] = [];
      const t = performance.now();
      const on = (r: { url(): string; method(): string }) => {
        if (r.url().includes("/api/v1/")) seen.push(r.method() + " " + new URL(r.url()).pathname.replace(/^\/api\/v1/, ""));
      };
      p.on("request", on);
      await p.locator(".st-sync").click();
      await until("the run to start", async () => ((await p.locator(".st-sync").getAttribute("class")) ?? "").includes("busy") || seen.length > 0, 10_000, 20).catch(() => true);
      await until("the idle run", () => synced(p), timeoutMs);
      // Within 50 ms of its end (the status bar is polled that often).
      const wall = ((performance.now() - t) / 1000).toFixed(1);
      await p.waitForTimeout(300);
      p.off("request", on);
      seen.push(`${wall} s, page main thread ${((await taskSeconds(cdp)) - busy) * 1000 | 0} ms`);
      return seen;
    };
    // A's record may still read its own echoes once; then it is idle.
    await idle(a, cdpA);
    const idleA = await idle(a, cdpA);
    const idleB = await idle(b, cdpB!);
    say(`idle runs done`);

    // The sync status panel on A, the vault synced: from the palette entry's
    // click until the panel has counted every file.
    await a.keyboard.press("Control+P");
    await a.getByPlaceholder(/命令/).first().fill("同步状态");
    const t3 = await a.evaluate(() => performance.now());
    await a.locator(".palette-item", { hasText: "同步状态" }).first().click();
    const status = await a.evaluate(
      ([t3, n]) =>
        new Promise<{ ms: number; text: string }>((resolve) => {
          const check = () => {
            const s = document.querySelector(".ss-summary")?.textContent ?? "";
            if (s.includes(`已同步 ${n}`) && !s.includes("统计中")) resolve({ ms: performance.now() - t3, text: s });
            else if (performance.now() - t3 > 60_000) resolve({ ms: NaN, text: s });
            else requestAnimationFrame(check);
          };
          check();
        }),
      [t3, paths.length] as const,
    );
    say(`status panel: ${Number.isFinite(status.ms) ? `counted in ${status.ms.toFixed(0)} ms` : "did not count within a minute"} (${status.text})`);
    await a.keyboard.press("Escape");
    await a.locator(".ss-card").waitFor({ state: "detached", timeout: 10_000 }).catch(() => undefined);

    // One saved edit on A: open a note, type, and wait for the server to hold it.
    const login = (await (await fetch(`${server.url}/api/v1/auth/login`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ email: EMAIL, password: PASSWORD }) })).json()) as { access_token: string };
    const note = paths.find((p) => p.endsWith(".md"))!;
    const trace: string[] = [];
    let typed = performance.now();
    a.on("request", (r) => {
      if (r.url().includes("/api/v1/")) trace.push(`${(performance.now() - typed).toFixed(0)} ${r.method()} ${new URL(r.url()).pathname}`);
    });
    a.on("response", (r) => {
      if (r.url().includes("/api/v1/")) trace.push(`${(performance.now() - typed).toFixed(0)} done ${new URL(r.url()).pathname}`);
    });
    const folderRow = a.locator(`.ft-row[data-path="${note.split("/")[0]}"]`);
    const noteRow = a.locator(`.ft-row[data-path="${note}"]`);
    if (!(await noteRow.isVisible())) await folderRow.click();
    await noteRow.click();
    await a.locator(".cm-content").waitFor();
    // The vault's notes are named otherwise than their headings: the first
    // save renames the note after its heading. That save settles first, so
    // the measured save is of a note that keeps its name.
    await a.locator(".cm-content .cm-line").last().click();
    await a.keyboard.press("End");
    await a.keyboard.insertText(" warm-up");
    await a.waitForTimeout(SAVE_DELAY_MS + 1500);
    await until("A quiet after the rename", () => synced(a), timeoutMs);
    await a.locator(".st-sync").click();
    await a.waitForTimeout(300);
    await until("A quiet after the rename", () => synced(a), timeoutMs);
    const mark = ` saved-edit-${Date.now()}`;
    let pushAt = 0;
    a.on("response", (r) => {
      if (r.url().includes("/api/v1/sync/push") && r.ok()) pushAt = performance.now();
    });
    await a.locator(".cm-content .cm-line").last().click();
    await a.keyboard.press("End");
    trace.length = 0;
    typed = performance.now();
    await a.keyboard.insertText(mark);
    await until("the edit on the server", async () => pushAt > 0 && (await serverHolds(server, login.access_token, mark)), timeoutMs, 50).catch(async (e) => {
      await a.screenshot({ path: "/tmp/sb-edit.png" });
      throw new Error(`${e.message}; status bar: ${await a.locator(".st-sync").innerText()}; requests: ${trace.join(" | ")}`);
    });
    const typedMs = pushAt - typed;
    // What ran between the keystroke and the push (a run already under way delays it).
    say(`A's requests after the keystroke (ms): ${trace.slice(0, 40).join(" | ")}`);

    return {
      ms: t2 - t0,
      aMs: t1 - t0,
      bMs: t2 - t1,
      seedMs,
      peakHeapA,
      peakHeapB,
      peakRss,
      peakRssA,
      peakRssB,
      peakPssA,
      startPssA,
      peakPssKindsA,
      startPssKindsA,
      peakPssAtA,
      cpuA,
      cpuB,
      idleA: `${idleA.length - 1} (${idleA.slice(0, -1).join(", ")}) in ${idleA.at(-1)}`,
      idleB: `${idleB.length - 1} (${idleB.slice(0, -1).join(", ")}) in ${idleB.at(-1)}`,
      idleCount: Math.max(idleA.length, idleB.length) - 1,
      savedMs: typedMs - SAVE_DELAY_MS,
      typedMs,
      statusMs: status.ms,
      statusText: status.text,
    };
  } finally {
    files.close();
    await browser?.close();
    await browserB?.close();
    await server.stop();
  }
}

/** A process's PSS by kind of page (MiB), from its smaps_rollup. */
function pssParts(pid: number): string {
  try {
    const t = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
    return ["Pss", "Pss_Anon", "Pss_File", "Pss_Shmem"].map((k) => `${k} ${Math.round(Number(new RegExp(`^${k}:\\s+(\\d+) kB`, "m").exec(t)?.[1] ?? 0) / 1024)}`).join(" ");
  } catch {
    return "gone";
  }
}

const sumOf = (kinds: Record<string, number>) => Object.values(kinds).reduce((a, b) => a + b, 0);

/**
 * The value of `expression` in the app's page, through a DevTools session of
 * that page alone. Playwright's connection attaches to every target, each
 * storage worker included, enables its domains there and holds workers that
 * start meanwhile until it has seen them: looked at once a second, a
 * download's workers paid for being watched. This session attaches to the
 * page only and ends with the answer.
 */
async function lookAtPage(browserWs: string, expression: string): Promise<unknown> {
  const Ws = (globalThis as { WebSocket?: typeof WebSocket }).WebSocket;
  if (!Ws) throw new Error("no WebSocket in this Node (run it with --experimental-websocket)");
  const sock = new Ws(browserWs);
  const waiting = new Map<number, { resolve: (v: Record<string, unknown>) => void; reject: (e: Error) => void }>();
  let nextId = 1;
  sock.onmessage = (ev: MessageEvent) => {
    const m = JSON.parse(String(ev.data)) as { id?: number; result?: Record<string, unknown>; error?: { message: string } };
    const w = m.id !== undefined ? waiting.get(m.id) : undefined;
    if (!w) return;
    waiting.delete(m.id!);
    if (m.error) w.reject(new Error(m.error.message));
    else w.resolve(m.result ?? {});
  };
  const send = (method: string, params: Record<string, unknown> = {}, sessionId?: string) =>
    new Promise<Record<string, unknown>>((resolve, reject) => {
      const id = nextId++;
      waiting.set(id, { resolve, reject });
      sock.send(JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) }));
    });
  try {
    await new Promise<void>((resolve, reject) => {
      sock.onopen = () => resolve();
      sock.onerror = () => reject(new Error("no DevTools connection to " + browserWs));
    });
    const { targetInfos } = (await send("Target.getTargets")) as { targetInfos: { targetId: string; type: string; url: string }[] };
    const page = targetInfos.find((t) => t.type === "page" && t.url.includes("/app/"));
    if (!page) return undefined;
    const { sessionId } = (await send("Target.attachToTarget", { targetId: page.targetId, flatten: true })) as { sessionId: string };
    const r = (await send("Runtime.evaluate", { expression, returnByValue: true }, sessionId)) as { result?: { value?: unknown } };
    return r.result?.value;
  } finally {
    sock.close();
  }
}

/**
 * A Chromium started here, driven through DevTools connections it outlives.
 * A fresh profile unless `reuse` names one; `stop(true)` keeps the profile
 * for the next start.
 */
async function bareChromium(
  reuse?: string,
  extraArgs: string[] = [],
): Promise<{
  pid: number;
  profile: string;
  connect: () => Promise<{ browser: Browser; page: Page }>;
  look: (expression: string) => Promise<unknown>;
  exited: () => Promise<void>;
  stop: (keepProfile?: boolean) => Promise<void>;
}> {
  const profile = reuse ?? mkdtempSync(join(tmpdir(), "pelnik-detached-"));
  // A process group of its own: the stop ends its helper processes with it.
  const child = spawn(chromiumPath, [...chromiumArgs, ...extraArgs, `--user-data-dir=${profile}`, "--remote-debugging-port=0", "about:blank"], { stdio: ["ignore", "ignore", "pipe"], detached: true });
  const stop = async (keepProfile = false) => {
    if (child.exitCode === null && child.signalCode === null) {
      const exited = new Promise((r) => child.once("exit", r));
      try {
        process.kill(-child.pid!, "SIGKILL");
      } catch {
        child.kill("SIGKILL");
      }
      await exited;
    }
    if (keepProfile) return;
    try {
      rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    } catch (e) {
      say(`could not remove ${profile}: ${e instanceof Error ? e.message : String(e)}`);
    }
  };
  try {
    let err = "";
    const ws = await new Promise<string>((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("Chromium gave no DevTools address:\n" + err.slice(-2000))), 60_000);
      child.stderr!.on("data", (b) => {
        err += b;
        const m = /DevTools listening on (ws:\S+)/.exec(err);
        if (m) {
          clearTimeout(timer);
          resolve(m[1]);
        }
      });
      child.once("exit", (code) => reject(new Error(`Chromium exited (${code}):\n${err.slice(-2000)}`)));
    });
    const connect = async () => {
      const browser = await chromium.connectOverCDP(ws);
      const context = browser.contexts()[0];
      const page = context.pages()[0] ?? (await context.newPage());
      page.setDefaultTimeout(90_000);
      return { browser, page };
    };
    const exited = () =>
      child.exitCode !== null || child.signalCode !== null ? Promise.resolve() : new Promise<void>((r) => child.once("exit", () => r()));
    return { pid: child.pid!, profile, connect, look: (expression: string) => lookAtPage(ws, expression), exited, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

/**
 * The first sync again, timed with no DevTools session attached while it
 * runs. Playwright's session slows what it watches: Chromium copies every
 * request body for DevTools, and a body of bytes then travels at 25 to 40
 * MB/s against several hundred without it (measured on loopback, 700 KB
 * bodies). Two fresh Chromiums, started here, are driven through DevTools
 * connections that close the moment a sign-in is sent. A's upload is done
 * when the server's log holds every file; B's download when its status bar
 * says so, looked at once a second through a short session of the page alone. Its own
 * server, so nothing of the first run is there.
 */
export async function detachedFirstSync(
  dir: string,
  paths: string[],
  timeoutMs: number,
  /** A's upload alone: B is left out (bMs and cpuB are 0). */
  aOnly = false,
): Promise<{
  aMs: number;
  bMs: number;
  startPssA: number;
  startPssKindsA: Record<string, number>;
  peakPssA: number;
  peakPssKindsA: Record<string, number>;
  cpuA: number;
  cpuB: number;
  cpuKindsA: Record<string, number>;
  cpuKindsB: Record<string, number>;
}> {
  const server = await startServer({ env: { PELNIK_ADMIN_EMAIL: EMAIL, PELNIK_ADMIN_PASSWORD: PASSWORD } });
  const files = await fileServer(dir, paths);
  const stops: (() => Promise<void>)[] = [];
  try {
    const seeding = await bareChromium();
    stops.push(() => seeding.stop());
    let { browser, page } = await seeding.connect();
    await page.goto(`${server.url}/app/`);
    await seedVault(page, files.url);
    say(`detached run: seeded a fresh Chromium's storage`);
    // Chromium started again on that profile, as a user opens the app: the
    // seeding page's memory (kept for the back button, were it the same
    // tab) is no part of A's. Closed as a user closes it, so what the page
    // stored is on disk.
    const exited = seeding.exited();
    await (await browser.newBrowserCDPSession()).send("Browser.close").catch(() => undefined);
    await Promise.race([exited, new Promise((r) => setTimeout(r, 60_000))]);
    await seeding.stop(true);
    const A = await bareChromium(seeding.profile);
    // PELNIK_BENCH_MEM_PROBE=1: at the dump and as the upload ends, where A
    // holds its memory after each process collected its garbage (by
    // allocator, with what each allocator's live objects take of it) and
    // each storage worker's own heap, which a collection of the page does
    // not reach.
    const memProbe = process.env.PELNIK_BENCH_MEM_PROBE === "1";
    const probe = async (when: string) => {
      const c = await A.connect();
      try {
        const cdp = await c.browser.contexts()[0].newCDPSession(c.page);
        const kinds = kindsByPid(A.pid);
        for (const [p, sizes] of await memoryDump(cdp, true)) {
          const parts = largestAllocators(sizes);
          if (parts.length > 0) say(`detached A ${when}, collected: ${kinds.get(p) ?? "process " + p} ${p} (${pssParts(p)}) by allocator (MiB): ${parts.join(", ")}`);
        }
        for (const l of await workerHeaps(cdp)) say(`detached A ${when}: ${l}`);
      } finally {
        await c.browser.close();
      }
    };
    stops.push(A.stop);
    ({ browser, page } = await A.connect());
    await page.goto(`${server.url}/app/`);
    await page.locator(".st-sync", { hasText: "本地模式" }).waitFor({ timeout: 120_000 });
    // Chromium's own share: the page open, nothing synced yet.
    const startPssKindsA = treePssByKind(A.pid);
    const startPssA = sumOf(startPssKindsA);
    const login = (await (await fetch(`${server.url}/api/v1/auth/login`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ email: EMAIL, password: PASSWORD }) })).json()) as { access_token: string };
    const auth = { Authorization: "Bearer " + login.access_token };
    const cpuA0 = treeCpu(A.pid);
    const kindsA0 = treeCpuByKind(A.pid);
    const t0 = performance.now();
    await page.locator(".st-sync", { hasText: "本地模式" }).click();
    await signIn(page, server.url);
    // Only the connection ends: the page goes on without DevTools watching it.
    await browser.close();
    // A's memory while it uploads, with nothing attached to it.
    let peakPssA = 0;
    let peakPssKindsA: Record<string, number> = {};
    // PELNIK_BENCH_MEM_TRACE=1: A's PSS by process once a second, on stderr.
    const trace = process.env.PELNIK_BENCH_MEM_TRACE === "1";
    let traced = 0;
    const sample = () => {
      const kinds = treePssByKind(A.pid);
      const pss = sumOf(kinds);
      if (trace && performance.now() - traced >= 1000) {
        traced = performance.now();
        say(`detached A at ${((traced - t0) / 1000).toFixed(1)} s: ${Math.round((pss - startPssA) / 1048576)} MiB above the start (${Object.entries(kinds).filter(([, v]) => v >= 8 << 20).map(([k, v]) => `${k} ${Math.round(v / 1048576)}`).join(", ")})`);
      }
      if (pss > peakPssA) {
        peakPssA = pss;
        peakPssKindsA = kinds;
      }
    };
    const sampler = setInterval(sample, 250);
    // PELNIK_BENCH_MEM_DUMP=1: once A holds PELNIK_BENCH_MEM_DUMP_AT MiB
    // (500 unless set), a short DevTools connection asks Chromium where, by
    // allocator. It slows A while it lasts: time such a run apart.
    let dumped: Promise<void> | null = null;
    const dumpOnce = () => {
      if (process.env.PELNIK_BENCH_MEM_DUMP !== "1" || dumped || peakPssA < Number(process.env.PELNIK_BENCH_MEM_DUMP_AT ?? 500) * 1048576) return;
      dumped = (async () => {
        const c = await A.connect();
        try {
          const cdp = await c.browser.contexts()[0].newCDPSession(c.page);
          const kinds = kindsByPid(A.pid);
          for (const [p, sizes] of await memoryDump(cdp, false)) {
            const parts = largestAllocators(sizes);
            if (parts.length > 0) say(`detached A at ${Math.round(peakPssA / 1048576)} MiB: ${kinds.get(p) ?? "process " + p} ${p} (${pssParts(p)}) by allocator (MiB): ${parts.join(", ")}`);
          }
        } finally {
          await c.browser.close();
        }
        if (memProbe) await probe(`at ${Math.round(peakPssA / 1048576)} MiB`);
      })().catch((e) => say(`detached A's memory dump failed: ${e instanceof Error ? e.message : String(e)}`));
    };
    const dumper = setInterval(dumpOnce, 250);
    let vault = 0;
    let cursor = 0;
    let held = 0;
    await until(
      "the server to hold every file of the detached upload",
      async () => {
        if (!vault) vault = ((await (await fetch(`${server.url}/api/v1/vaults`, { headers: auth })).json()) as { vaults: { id: number }[] }).vaults[0]?.id ?? 0;
        if (!vault) return false;
        for (;;) {
          const r = (await (await fetch(`${server.url}/api/v1/sync/changes?vault_id=${vault}&cursor=${cursor}&limit=500`, { headers: auth })).json()) as { changes: unknown[]; next_cursor: number };
          held += r.changes?.length ?? 0;
          if (!r.changes?.length || r.next_cursor === cursor) break;
          cursor = r.next_cursor;
        }
        return held >= paths.length;
      },
      timeoutMs,
      100,
    );
    const aMs = performance.now() - t0;
    clearInterval(sampler);
    clearInterval(dumper);
    sample();
    await dumped;
    if (memProbe) await probe("as its upload ends").catch((e) => say(`detached A's memory probe failed: ${e instanceof Error ? e.message : String(e)}`));
    ({ browser, page } = await A.connect());
    await until("the detached page A to say it is synced", () => synced(page), timeoutMs, 250);
    await browser.close();
    const cpuA = treeCpu(A.pid) - cpuA0;
    // Where A's CPU went, by process: the page's thread is one part of the renderer's.
    const cpuKindsA: Record<string, number> = {};
    for (const [k, v] of Object.entries(treeCpuByKind(A.pid))) cpuKindsA[k] = v - (kindsA0[k] ?? 0);
    await A.stop();
    say(`detached run: A's upload ${(aMs / 1000).toFixed(1)} s (the server held all ${held} changes)`);
    if (aOnly) return { aMs, bMs: 0, startPssA, startPssKindsA, peakPssA, peakPssKindsA, cpuA, cpuB: 0, cpuKindsA, cpuKindsB: {} };

    const B = await bareChromium();
    stops.push(B.stop);
    ({ browser, page } = await B.connect());
    await page.goto(`${server.url.replace("127.0.0.1", "localhost")}/app/`);
    const cpuB0 = treeCpu(B.pid);
    const kindsB0 = treeCpuByKind(B.pid);
    const t1 = performance.now();
    await page.getByRole("button", { name: "已有账号？登录同步" }).click();
    await signIn(page, server.url.replace("127.0.0.1", "localhost"));
    await browser.close();
    await until(
      "the detached page B to say it is synced",
      async () => {
        await new Promise((r) => setTimeout(r, 1000));
        // As `synced` reads it, through a session of the page alone.
        return (
          (await B.look(`(() => {
            if (document.querySelector("form.login-card")) return false;
            const el = document.querySelector(".st-sync");
            return !!el && !el.className.includes("busy") && el.innerText.includes("已同步");
          })()`)) === true
        );
      },
      timeoutMs,
      0,
    );
    const bMs = performance.now() - t1;
    const cpuB = treeCpu(B.pid) - cpuB0;
    const cpuKindsB: Record<string, number> = {};
    for (const [k, v] of Object.entries(treeCpuByKind(B.pid))) cpuKindsB[k] = v - (kindsB0[k] ?? 0);
    say(`detached run: B's download ${(bMs / 1000).toFixed(1)} s`);
    return { aMs, bMs, startPssA, startPssKindsA, peakPssA, peakPssKindsA, cpuA, cpuB, cpuKindsA, cpuKindsB };
  } finally {
    for (const stop of stops.reverse()) await stop();
    files.close();
    await server.stop();
  }
}
