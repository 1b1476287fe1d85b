// The first sync of the standard benchmark vault, end to end, beside its two
// baselines measured in the same run; prints a table and exits 1 when a full
// run misses a target. Run with desktop/bench/run-first-sync.sh [--smoke].
//
//   ours      device A signs in (password login and device registration, as
//             the app does), links its vault and runs the app's sync engine;
//             device B signs in, finds the vault and runs the engine; the
//             clock stops when B's run ends, and B's files are checked
//             against the vault's manifest. Real pelnik-server on loopback
//             (temporary data folder, SQLite); the vaults are MemoryVaultIO
//             in this Node process.
//   loader    the same sign-ins, blob uploads and pushes (same batch size and
//             concurrency), then the same pull pages and blob downloads, with
//             no engine logic: the floor the protocol itself sets.
//   syncthing two Syncthing instances on loopback, from their start until B
//             reports the folder complete (content checked after).
// Then the idle sync (requests of a run with nothing to do), one saved edit
// through the save → sync trigger (until the server accepted it), and the
// peak heap of the engine's first sync.

import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { ApiClient, registerDeviceId, sha256Hex, type FetchLike } from "../src/sync/api";
import { BATCH_SIZE, PAGE_SIZE, TRANSFER_WINDOW } from "../src/sync/engine";
import { MemoryVaultIO } from "../src/sync/memory-io";
import { MemoryBaseStore, SplitStateStore } from "../src/sync/base-store";
import { AppStateStore, type VaultState } from "../src/sync/state";
import { SyncEngine } from "../src/sync/sync-engine";
import { SyncScheduler } from "../src/sync/sync-hook";
import { isTextNotePath } from "../src/sync/vault-io";
import { mapBounded } from "../src/sync/bounded";
import { BATCH_BLOB_BYTES, BATCH_BLOBS, BATCH_UPLOAD_BYTES, BATCH_WINDOW } from "../src/sync/blob-batch";
import { decodeFrames, encodeFrames } from "../src/sync/blob-frames";
import { MemoryStorage } from "../tests/sync/support";
import { startServer, type RunningServer } from "../tests/support/server";
import { SYNCTHING_BIN, syncthingFirstSync } from "./syncthing";
import { browserFirstSync, detachedFirstSync, type BrowserResult } from "./browser-sync";
import { chromiumPath } from "../tests/support/browser";
import { desktopBinary, desktopFirstSync, type DesktopResult } from "./desktop-sync";

const smoke = process.argv.includes("--smoke");
/** The browser path too (the full run's default; a smoke run only with --browser). */
const withBrowser = process.argv.includes("--browser") || (!smoke && !process.argv.includes("--no-browser"));
/** The desktop program too (the full run's default when it is built; a smoke run only with --desktop). */
const withDesktop = process.argv.includes("--desktop") || (!smoke && !process.argv.includes("--no-desktop") && existsSync(desktopBinary()));
const here = dirname(fileURLToPath(import.meta.url));
/** The digest the standard generator prints for the full vault (its default seed). */
const FULL_VAULT_DIGEST = "019914d598640462aed20b0fd8531ffa47b698aab1a39a2edd9775f88ca3b8a8";
const PASSWORD = "first-sync-bench-pass";
const SAVES = 5;

// ---------------------------------------------------------------------------
// Output

const rows: [string, string][] = [];
const row = (k: string, v: string) => {
  rows.push([k, v]);
  console.error(k + ": " + v);
};
const sec = (ms: number) => (ms / 1000).toFixed(2) + " s";
const mib = (b: number) => (b / 1048576).toFixed(0) + " MiB";
const load = () =>
  loadavg()
    .map((x) => x.toFixed(1))
    .join(" ");

// ---------------------------------------------------------------------------
// The vault

interface VaultFile {
  path: string;
  bytes: Uint8Array;
}

function findGenerator(): string {
  const candidates = [process.env.PELNIK_GEN_VAULT, resolve(here, "../../../shared/bench/gen_vault.py"), "/work/shared/bench/gen_vault.py"];
  for (const c of candidates) if (c && existsSync(c)) return c;
  throw new Error("gen_vault.py not found (set PELNIK_GEN_VAULT)");
}

/** Generates the vault into `dir`; gives the digest the generator printed. */
function generate(dir: string): string {
  const gen = findGenerator();
  // PELNIK_FIRST_SYNC_FOLDERS=N: N folders of 100 notes, for profiling at other sizes.
  const folders = process.env.PELNIK_FIRST_SYNC_FOLDERS;
  const out = smoke
    ? execFileSync("python3", [join(here, "gen-small-vault.py"), gen, dir, "4", "50"], { encoding: "utf8" })
    : folders
      ? execFileSync("python3", [join(here, "gen-small-vault.py"), gen, dir, folders, "100"], { encoding: "utf8" })
      : execFileSync("python3", [gen, dir], { encoding: "utf8" });
  const m = /manifest-sha256 ([0-9a-f]{64})/.exec(out);
  if (!m) throw new Error("the generator printed no manifest digest:\n" + out);
  if (!smoke && !folders && m[1] !== FULL_VAULT_DIGEST) throw new Error(`the generator made another vault (digest ${m[1]}, expected ${FULL_VAULT_DIGEST})`);
  return m[1];
}

function walk(dir: string, skip: (name: string) => boolean = (n) => n.startsWith(".")): string[] {
  const out: string[] = [];
  const go = (d: string) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      if (skip(e.name)) continue;
      const p = join(d, e.name);
      if (e.isDirectory()) go(p);
      else if (e.isFile()) out.push(relative(dir, p).split("\\").join("/"));
    }
  };
  go(dir);
  return out.sort();
}

/** sha256 over the sorted lines "path sha256\n", as the generator prints it. */
function manifest(files: Iterable<[string, Uint8Array]>): string {
  const lines: string[] = [];
  for (const [p, b] of files) lines.push(`${p} ${createHash("sha256").update(b).digest("hex")}\n`);
  lines.sort();
  return createHash("sha256").update(lines.join("")).digest("hex");
}

function dirManifest(dir: string): string {
  return manifest(walk(dir).map((p) => [p, readFileSync(join(dir, p))] as [string, Uint8Array]));
}

function ioManifest(io: MemoryVaultIO, root: string): string {
  const m = io.roots.get(root) ?? new Map();
  return manifest([...m.entries()].filter(([p]) => !p.startsWith(".")).map(([p, f]) => [p, f.bytes] as [string, Uint8Array]));
}

// ---------------------------------------------------------------------------
// Requests

function kindOf(method: string, url: string): string {
  if (url.endsWith("/blobs/fetch")) return "blob batch down";
  if (method === "POST" && url.endsWith("/blobs")) return "blob batch up";
  if (url.includes("/blobs/")) return method + " blob";
  if (url.includes("/sync/push")) return "push";
  if (url.includes("/sync/changes")) return "pull page";
  if (url.includes("/sync/history")) return "history";
  return method + " " + new URL(url).pathname.replace(/^\/api\/v1/, "");
}

class Counter {
  counts = new Map<string, number>();
  /** When the last accepted push answered (performance.now()). */
  lastPushAt = 0;
  readonly fetch: FetchLike = async (url, init) => {
    const k = kindOf((init?.method ?? "GET").toUpperCase(), url);
    this.counts.set(k, (this.counts.get(k) ?? 0) + 1);
    const res = await fetch(url, init);
    if (k === "push" && res.ok) this.lastPushAt = performance.now();
    return res;
  };
  total() {
    return [...this.counts.values()].reduce((a, b) => a + b, 0);
  }
  text() {
    return [...this.counts.entries()].map(([k, v]) => `${k} ${v}`).join(", ") + ` (total ${this.total()})`;
  }
}

/** CPU seconds (user + system) the server of `dataDir` used so far; 0 when not found. */
function serverCpu(dataDir: string): number {
  for (const d of readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      if (!readFileSync(`/proc/${d}/environ`, "utf8").split("\0").includes("PELNIK_DATA_DIR=" + dataDir)) continue;
      const st = readFileSync(`/proc/${d}/stat`, "utf8");
      const f = st.slice(st.lastIndexOf(")") + 2).split(" ");
      return (Number(f[11]) + Number(f[12])) / 100;
    } catch {
      // gone, or not ours to read
    }
  }
  return 0;
}

async function newServer(): Promise<RunningServer> {
  return startServer({ env: { PELNIK_OPEN_REGISTRATION: "true" } });
}

async function register(srv: RunningServer, email: string) {
  const r = await fetch(srv.url + "/api/v1/auth/register", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ email, password: PASSWORD }) });
  const body = await r.text();
  if (!r.ok) throw new Error(`register failed: HTTP ${r.status} ${body}`);
}

// ---------------------------------------------------------------------------
// Ours: the app's engine on two devices

interface Device {
  io: MemoryVaultIO;
  root: string;
  counter: Counter;
  client: ApiClient;
  vault: VaultState;
  engine: SyncEngine;
  scheduler: SyncScheduler;
  store: SplitStateStore;
}

/** Signs in as the app does: password login, then the device's id from the server. */
async function signIn(url: string, email: string, counter: Counter): Promise<ApiClient> {
  const s = await ApiClient.login(url, email, PASSWORD, { fetch: counter.fetch });
  const client = new ApiClient(url, { access: s.access_token, refresh: s.refresh_token }, () => undefined, "", { fetch: counter.fetch });
  client.deviceId = await registerDeviceId(client);
  return client;
}

function device(io: MemoryVaultIO, root: string, counter: Counter, client: ApiClient, vault: VaultState): Device {
  const engine = new SyncEngine();
  // The app keeps the record in local storage and the bases in IndexedDB; both in memory here.
  const store = new SplitStateStore(new AppStateStore(new MemoryStorage()), new MemoryBaseStore());
  const d = { io, root, counter, client, vault, engine, store } as Device;
  d.scheduler = new SyncScheduler({
    run: (req) => engine.runSync(req),
    client: () => d.client,
    vault: () => d.vault,
    io: () => d.io,
    deviceId: () => d.client.deviceId,
    refresh: () => undefined,
    persist: (v) => store.save({ vaults: { [String(v.id)]: v } }),
    afterPull: () => undefined,
    errText: (e) => (e instanceof Error ? e.message : String(e)),
    onUnlinked: async () => false,
    onAuthExpired: () => undefined,
    isOnline: () => true,
  });
  return d;
}

async function runOnce(d: Device): Promise<void> {
  await d.scheduler.sync();
  const r = d.scheduler.lastReport;
  if (!r || r.errors.length > 0) throw new Error("sync run failed: " + JSON.stringify(r?.errors.slice(0, 5)));
}

interface Ours {
  ms: number;
  aMs: number;
  bMs: number;
  cpu: string;
  peakHeap: number;
  baseHeap: number;
  peakRss: number;
  a: Device;
  b: Device;
  srv: RunningServer;
}

async function ours(files: VaultFile[], digest: string): Promise<Ours> {
  const srv = await newServer();
  const email = "ours@example.test";
  await register(srv, email);
  const ioA = new MemoryVaultIO();
  const rootA = "mem://device-a";
  for (const f of files) ioA.seed(rootA, f.path, f.bytes);
  const ioB = new MemoryVaultIO();
  const rootB = "mem://device-b";

  (globalThis as { gc?: () => void }).gc?.();
  const baseHeap = process.memoryUsage().heapUsed;
  let peakHeap = baseHeap;
  let peakRss = process.memoryUsage().rss;
  const sampler = setInterval(() => {
    const m = process.memoryUsage();
    peakHeap = Math.max(peakHeap, m.heapUsed);
    peakRss = Math.max(peakRss, m.rss);
  }, 20);

  const s0 = serverCpu(srv.dataDir);
  const c0 = process.cpuUsage();
  const t0 = performance.now();
  const ca = new Counter();
  const clientA = await signIn(srv.url, email, ca);
  const created = await clientA.createVault("bench");
  const a = device(ioA, rootA, ca, clientA, { id: created.id, name: "bench", cursor: 0, versions: {}, bases: {}, localPath: rootA });
  await runOnce(a);
  const t1 = performance.now();
  const cb = new Counter();
  const clientB = await signIn(srv.url, email, cb);
  const listed = (await clientB.listVaults()).vaults.find((v) => v.name === "bench");
  if (!listed) throw new Error("device B does not see the vault");
  const b = device(ioB, rootB, cb, clientB, { id: listed.id, name: "bench", cursor: 0, versions: {}, bases: {}, localPath: rootB });
  await runOnce(b);
  const t2 = performance.now();
  const cu = process.cpuUsage(c0);
  const cpu = `server CPU ${(serverCpu(srv.dataDir) - s0).toFixed(1)} s, client (Node) CPU ${((cu.user + cu.system) / 1e6).toFixed(1)} s`;
  clearInterval(sampler);
  const got = ioManifest(ioB, rootB);
  if (got !== digest) throw new Error(`device B's files do not match the vault (manifest ${got}, expected ${digest})`);
  return { ms: t2 - t0, aMs: t1 - t0, bMs: t2 - t1, cpu, peakHeap, baseHeap, peakRss, a, b, srv };
}

// ---------------------------------------------------------------------------
// The bare loader

async function loader(files: VaultFile[], digest: string): Promise<{ ms: number; counts: string; cpu: string }> {
  const srv = await newServer();
  try {
    const email = "loader@example.test";
    await register(srv, email);
    const api = srv.url + "/api/v1";
    const c = new Counter();
    const login = async () => {
      const r = await c.fetch(api + "/auth/login", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ email, password: PASSWORD }) });
      const s = (await r.json()) as { access_token: string };
      const dev = await c.fetch(api + "/devices", { method: "POST", headers: { Authorization: "Bearer " + s.access_token } });
      const d = (await dev.json()) as { device_id: string };
      return { Authorization: "Bearer " + s.access_token, "X-Device-Id": d.device_id };
    };
    const ok = async (r: Response) => {
      if (!r.ok) throw new Error(`loader: HTTP ${r.status} ${await r.text()}`);
      return r;
    };
    const s0 = serverCpu(srv.dataDir);
    const c0 = process.cpuUsage();
    const t0 = performance.now();
    // Device A: blobs, then the changes.
    const ha = await login();
    const vault = (await (await ok(await c.fetch(api + "/vaults", { method: "POST", headers: { ...ha, "Content-Type": "application/json" }, body: JSON.stringify({ name: "bench" }) }))).json()) as { id: number };
    // Batches as the engine makes them at most: up to 256 blobs and 4 MiB a
    // request, a bigger blob alone.
    const hashed = await mapBounded(files, TRANSFER_WINDOW, async (f) => ({ f, hash: await sha256Hex(f.bytes) }));
    const groups: (typeof hashed)[] = [];
    let group: typeof hashed = [];
    let bytes = 0;
    for (const h of hashed) {
      if (h.f.bytes.length > BATCH_BLOB_BYTES) {
        groups.push([h]);
        continue;
      }
      if (group.length === BATCH_BLOBS || (group.length > 0 && bytes + h.f.bytes.length > BATCH_UPLOAD_BYTES)) {
        groups.push(group);
        group = [];
        bytes = 0;
      }
      group.push(h);
      bytes += h.f.bytes.length;
    }
    if (group.length > 0) groups.push(group);
    await mapBounded(groups, BATCH_WINDOW, async (g) => {
      const one = g.length === 1 && g[0].f.bytes.length > BATCH_BLOB_BYTES;
      const r = one
        ? await ok(await c.fetch(`${api}/blobs/${g[0].hash}`, { method: "PUT", headers: ha, body: g[0].f.bytes as Uint8Array<ArrayBuffer> }))
        : await ok(await c.fetch(`${api}/blobs`, { method: "POST", headers: ha, body: encodeFrames(g.map((h) => ({ hash: h.hash, bytes: h.f.bytes }))) as Uint8Array<ArrayBuffer> }));
      await r.arrayBuffer();
    });
    const changes = hashed.map(({ f, hash }) => ({ client_change_id: crypto.randomUUID(), path: f.path, op: "upsert", blob_hash: hash, base_version: 0 }));
    for (let i = 0; i < changes.length; i += BATCH_SIZE) {
      const r = await ok(await c.fetch(api + "/sync/push", { method: "POST", headers: { ...ha, "Content-Type": "application/json" }, body: JSON.stringify({ vault_id: vault.id, changes: changes.slice(i, i + BATCH_SIZE) }) }));
      await r.arrayBuffer();
    }
    // Device B: the log, then the blobs.
    const hb = await login();
    await (await ok(await c.fetch(api + "/vaults", { headers: hb }))).arrayBuffer();
    const log: { path: string; blob_hash: string }[] = [];
    for (let cursor = 0; ; ) {
      const page = (await (await ok(await c.fetch(`${api}/sync/changes?vault_id=${vault.id}&cursor=${cursor}&limit=${PAGE_SIZE}`, { headers: hb }))).json()) as {
        changes: { path: string; blob_hash: string }[];
        next_cursor: number;
      };
      log.push(...(page.changes ?? []));
      if (page.next_cursor === cursor || (page.changes ?? []).length === 0) break;
      cursor = page.next_cursor;
    }
    const got = new Map<string, Uint8Array>();
    const alone = async (ch: { path: string; blob_hash: string }) => {
      const r = await ok(await c.fetch(`${api}/blobs/${ch.blob_hash}`, { headers: hb }));
      got.set(ch.path, new Uint8Array(await r.arrayBuffer()));
    };
    const slices: (typeof log)[] = [];
    for (let i = 0; i < log.length; i += BATCH_BLOBS) slices.push(log.slice(i, i + BATCH_BLOBS));
    await mapBounded(slices, BATCH_WINDOW, async (slice) => {
      for (let ask = slice; ask.length > 0; ) {
        const r = await ok(await c.fetch(`${api}/blobs/fetch`, { method: "POST", headers: { ...hb, "Content-Type": "application/json" }, body: JSON.stringify({ hashes: ask.map((ch) => ch.blob_hash) }) }));
        const frames = decodeFrames(new Uint8Array(await r.arrayBuffer()));
        const again: typeof log = [];
        for (const [k, fr] of frames.entries()) {
          if ("bytes" in fr) got.set(ask[k].path, fr.bytes);
          else if ("large" in fr) await alone(ask[k]);
          else if ("later" in fr) again.push(ask[k]);
          else throw new Error("loader: the server lost " + ask[k].path);
        }
        ask = again;
      }
    });
    const ms = performance.now() - t0;
    const cu = process.cpuUsage(c0);
    const cpu = `server CPU ${(serverCpu(srv.dataDir) - s0).toFixed(1)} s, client (Node) CPU ${((cu.user + cu.system) / 1e6).toFixed(1)} s`;
    const m = manifest(got.entries());
    if (m !== digest) throw new Error(`loader: B's files do not match the vault (manifest ${m})`);
    return { ms, counts: c.text(), cpu };
  } finally {
    await srv.stop();
  }
}

// ---------------------------------------------------------------------------
// Idle sync and a saved edit

async function idleRequests(d: Device): Promise<{ count: number; text: string; ms: number }> {
  d.counter.counts.clear();
  const t = performance.now();
  await runOnce(d);
  return { count: d.counter.total(), text: d.counter.text(), ms: performance.now() - t };
}

/** A save as the editor's save pipeline makes it (write under the lock, then a sync); ms until the server accepted it. */
async function savedEdit(d: Device, path: string, k: number): Promise<number> {
  const before = await d.io.read(d.root, path);
  const text = before + `\nedit ${k} saved on device A\n`;
  const t = performance.now();
  d.counter.lastPushAt = 0;
  await d.engine.writeNote(d.io, d.root, path, text, { base: before });
  await d.scheduler.sync();
  if (d.counter.lastPushAt === 0) throw new Error("the saved edit was not pushed: " + JSON.stringify(d.scheduler.lastReport));
  const ms = d.counter.lastPushAt - t;
  // The server's log holds the change with the saved text.
  const page = await d.client.pullPage(d.vault.id, d.vault.cursor - 1, 10);
  const last = (page.changes ?? []).filter((c) => c.path === path).pop();
  if (!last || new TextDecoder().decode(await d.client.getBlob(last.blob_hash)) !== text) throw new Error("the server does not hold the saved edit of " + path);
  return ms;
}

// ---------------------------------------------------------------------------

/**
 * --upload-pair: device A's upload alone, in fresh Chromiums with no DevTools
 * attached, against a baseline server build (PELNIK_BASE_SERVER_BIN, its
 * embedded page included) and this one, in ABBA order over
 * PELNIK_UPLOAD_ROUNDS rounds (2 unless set): the memory and CPU of the
 * upload path, each as a ratio against the baseline of the same run.
 */
const uploadPair = process.argv.includes("--upload-pair");

async function uploadPairs(src: string, paths: string[]): Promise<boolean> {
  const base = process.env.PELNIK_BASE_SERVER_BIN;
  const ours = process.env.PELNIK_SERVER_BIN;
  if (!base || !ours) throw new Error("--upload-pair needs PELNIK_BASE_SERVER_BIN (and PELNIK_SERVER_BIN)");
  const rounds = Math.max(1, Number(process.env.PELNIK_UPLOAD_ROUNDS ?? 2));
  type Run = { above: number; aMs: number; cpuA: number; line: string };
  const runs: Record<"base" | "new", Run[]> = { base: [], new: [] };
  for (let r = 0; r < rounds; r++)
    for (const which of (r % 2 === 0 ? ["base", "new"] : ["new", "base"]) as ("base" | "new")[]) {
      process.env.PELNIK_SERVER_BIN = which === "base" ? base : ours;
      const l0 = load();
      const d = await detachedFirstSync(src, paths, smoke ? 120_000 : 1_200_000, true);
      const kinds = Object.keys(d.peakPssKindsA).sort((a, b) => d.peakPssKindsA[b] - d.peakPssKindsA[a]);
      const line = `${which}: upload ${sec(d.aMs)}, CPU ${d.cpuA.toFixed(1)} s (${Object.entries(d.cpuKindsA).sort((x, y) => y[1] - x[1]).map(([k, v]) => `${k} ${v.toFixed(1)}`).join(", ")}), PSS above start ${mib(d.peakPssA - d.startPssA)} (peak ${kinds.map((k) => `${k} ${mib(d.startPssKindsA[k] ?? 0)} → ${mib(d.peakPssKindsA[k])}`).join(", ")}); load ${l0} → ${load()}`;
      row(`upload pair, round ${r + 1}`, line);
      runs[which].push({ above: d.peakPssA - d.startPssA, aMs: d.aMs, cpuA: d.cpuA, line });
    }
  process.env.PELNIK_SERVER_BIN = ours;
  const median = (xs: number[]) => {
    const s = [...xs].sort((a, b) => a - b);
    return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
  };
  const m = (w: "base" | "new", k: "above" | "aMs" | "cpuA") => median(runs[w].map((x) => x[k]));
  console.log(`\nA's first upload, this build against the baseline (medians of ${rounds}), load average ${load()}:\n| figure | baseline | this build | ratio |\n|---|---|---|---|`);
  console.log(`| PSS above the start | ${mib(m("base", "above"))} | ${mib(m("new", "above"))} | ${(m("new", "above") / m("base", "above")).toFixed(2)} |`);
  console.log(`| CPU-seconds | ${m("base", "cpuA").toFixed(1)} | ${m("new", "cpuA").toFixed(1)} | ${(m("new", "cpuA") / m("base", "cpuA")).toFixed(2)} |`);
  console.log(`| upload wall time | ${sec(m("base", "aMs"))} | ${sec(m("new", "aMs"))} | ${(m("new", "aMs") / m("base", "aMs")).toFixed(2)} |`);
  return m("new", "above") > 150 * 1048576;
}

/**
 * --sync-pair: the whole first sync in the browser (A's upload, then B's
 * download), in fresh Chromiums with no DevTools attached, against a
 * baseline server build (PELNIK_BASE_SERVER_BIN, its embedded page included)
 * and this one, in ABBA order over PELNIK_UPLOAD_ROUNDS rounds (2 unless
 * set): each device's CPU-seconds by process, and wall time, as ratios.
 */
const syncPair = process.argv.includes("--sync-pair");

async function syncPairs(src: string, paths: string[]): Promise<void> {
  const base = process.env.PELNIK_BASE_SERVER_BIN;
  const ours = process.env.PELNIK_SERVER_BIN;
  if (!base || !ours) throw new Error("--sync-pair needs PELNIK_BASE_SERVER_BIN (and PELNIK_SERVER_BIN)");
  const rounds = Math.max(1, Number(process.env.PELNIK_UPLOAD_ROUNDS ?? 2));
  type Run = { aMs: number; bMs: number; cpuA: number; cpuB: number };
  const runs: Record<"base" | "new", Run[]> = { base: [], new: [] };
  const kinds = (k: Record<string, number>) => Object.entries(k).sort((x, y) => y[1] - x[1]).map(([n, v]) => `${n} ${v.toFixed(1)}`).join(", ");
  for (let r = 0; r < rounds; r++)
    for (const which of (r % 2 === 0 ? ["base", "new"] : ["new", "base"]) as ("base" | "new")[]) {
      process.env.PELNIK_SERVER_BIN = which === "base" ? base : ours;
      const l0 = load();
      const d = await detachedFirstSync(src, paths, smoke ? 120_000 : 1_200_000);
      row(
        `sync pair, round ${r + 1}`,
        `${which}: A ${sec(d.aMs)} CPU ${d.cpuA.toFixed(1)} s (${kinds(d.cpuKindsA)}); B ${sec(d.bMs)} CPU ${d.cpuB.toFixed(1)} s (${kinds(d.cpuKindsB)}); load ${l0} → ${load()}`,
      );
      runs[which].push({ aMs: d.aMs, bMs: d.bMs, cpuA: d.cpuA, cpuB: d.cpuB });
    }
  process.env.PELNIK_SERVER_BIN = ours;
  const median = (xs: number[]) => {
    const s = [...xs].sort((a, b) => a - b);
    return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
  };
  const m = (w: "base" | "new", k: keyof Run) => median(runs[w].map((x) => x[k]));
  console.log(`\nThe browser first sync, this build against the baseline (medians of ${rounds}), load average ${load()}:\n| figure | baseline | this build | ratio |\n|---|---|---|---|`);
  for (const [k, what] of [["cpuA", "A's CPU-seconds"], ["cpuB", "B's CPU-seconds"]] as const) console.log(`| ${what} | ${m("base", k).toFixed(1)} | ${m("new", k).toFixed(1)} | ${(m("new", k) / m("base", k)).toFixed(2)} |`);
  for (const [k, what] of [["aMs", "A's upload"], ["bMs", "B's download"]] as const) console.log(`| ${what} | ${sec(m("base", k))} | ${sec(m("new", k))} | ${(m("new", k) / m("base", k)).toFixed(2)} |`);
}

/** --traced: the watched browser first sync alone (for PELNIK_FIRST_SYNC_TRACE / _PROFILE), nothing else. */
const tracedOnly = process.argv.includes("--traced");

async function main() {
  const work = mkdtempSync(join(tmpdir(), "pelnik-first-sync-"));
  let failed = false;
  try {
    const src = join(work, "vault");
    const digest = generate(src);
    const paths = walk(src);
    const files: VaultFile[] = paths.map((p) => ({ path: p, bytes: new Uint8Array(readFileSync(join(src, p))) as Uint8Array<ArrayBuffer> }));
    const total = files.reduce((s, f) => s + f.bytes.length, 0);
    const notes = files.filter((f) => isTextNotePath(f.path)).length;
    if (dirManifest(src) !== digest) throw new Error("the generated folder does not match the digest the generator printed");
    row("vault", `${notes} notes, ${files.length - notes} binaries, ${(total / 1e6).toFixed(0)} MB; manifest ${digest.slice(0, 16)}…${smoke ? " (smoke: small vault)" : process.env.PELNIK_FIRST_SYNC_FOLDERS ? " (a part of the standard vault)" : " (the standard vault)"}`);
    if (uploadPair) {
      pairFailed = await uploadPairs(src, paths);
      return;
    }
    if (syncPair) {
      await syncPairs(src, paths);
      pairFailed = false;
      return;
    }
    if (tracedOnly) {
      const l0 = load();
      const br = await browserFirstSync(src, paths, digest, smoke ? 120_000 : 1_200_000);
      row("traced browser first sync", `A ${sec(br.aMs)}, B ${sec(br.bMs)}; CPU A ${br.cpuA.toFixed(1)} s, B ${br.cpuB.toFixed(1)} s; load ${l0} → ${load()}`);
      pairFailed = false;
      return;
    }
    row("ours: path", "Node engine (MemoryVaultIO, the app's SyncEngine and scheduler), real pelnik-server on loopback, SQLite");
    row("load average at start", load());

    const lr = await loader(files, digest);
    row("loader: first sync A → server → B", `${sec(lr.ms)}; ${lr.counts}; ${lr.cpu}`);

    const o = await ours(files, digest);
    try {
      row("ours: first sync A → server → B (both sign-ins)", `${sec(o.ms)} (A signs in and uploads ${sec(o.aMs)}, B signs in and downloads ${sec(o.bMs)}); ${o.cpu}`);
      row("ours: requests of A / B", `${o.a.counter.text()} / ${o.b.counter.text()}`);
      row("ours: peak heap", `${mib(o.peakHeap)} (${mib(o.peakHeap - o.baseHeap)} above the start, which holds the vault's ${mib(total)} twice); peak RSS ${mib(o.peakRss)}`);

      // A's record has its cursor at 0 after the first sync: its next run reads the echoes once.
      const a2 = await idleRequests(o.a);
      const a3 = await idleRequests(o.a);
      const b2 = await idleRequests(o.b);
      row("ours: A's second run (after its first sync)", `${a2.text}, ${a2.ms.toFixed(0)} ms`);
      const idle = Math.max(a3.count, b2.count);
      row("ours: idle sync (A / B)", `${a3.text}, ${a3.ms.toFixed(0)} ms / ${b2.text}, ${b2.ms.toFixed(0)} ms`);

      const target = files.find((f) => isTextNotePath(f.path))!.path;
      const saves: number[] = [];
      for (let k = 0; k < SAVES; k++) saves.push(await savedEdit(o.a, target, k));
      const sorted = [...saves].sort((x, y) => x - y);
      const worstSave = sorted[sorted.length - 1];
      row("ours: saved edit accepted by the server", `median ${sorted[Math.floor(SAVES / 2)].toFixed(0)} ms, worst ${worstSave.toFixed(0)} ms of ${SAVES} saves`);

      let br: BrowserResult | null = null;
      let detached: Awaited<ReturnType<typeof detachedFirstSync>> | null = null;
      let browserFailed = false;
      if (withBrowser) {
        if (!existsSync(chromiumPath)) {
          row("ours in Chromium", `skipped: ${chromiumPath} is not installed`);
        } else {
          try {
            br = await browserFirstSync(src, paths, digest, smoke ? 120_000 : 1_200_000);
          } catch (e) {
            // The other figures still count; the table says the browser's are missing.
            row("ours in Chromium", "FAILED: " + (e instanceof Error ? e.message : String(e)).slice(0, 2000));
            browserFailed = true;
          }
          if (br) {
            try {
              detached = await detachedFirstSync(src, paths, smoke ? 120_000 : 1_200_000);
            } catch (e) {
              row("ours in Chromium with no DevTools attached", "FAILED: " + (e instanceof Error ? e.message : String(e)).slice(0, 2000));
            }
          }
        }
      }
      if (br) {
        row("ours in Chromium: path", "Debian's Chromium (headless) on the server's embedded web interface; built-in vault in private storage (OPFS), sign-ins through the login form");
        row("ours in Chromium: first sync A → server → B (both sign-ins)", `${sec(br.ms)} (A signs in, links and uploads ${sec(br.aMs)}, B opens the page, signs in and downloads ${sec(br.bMs)}); seeding A's storage took ${sec(br.seedMs)}, not counted`);
        row("ours in Chromium: peak JS heap A / B, browser RSS", `${mib(br.peakHeapA)} / ${mib(br.peakHeapB)}, ${mib(br.peakRss)} (both devices' browsers, all processes)`);
        row("ours in Chromium: the uploading browser A's peak PSS / RSS sum; B's RSS sum (all processes of each)", `${mib(br.peakPssA)} / ${mib(br.peakRssA)}; ${mib(br.peakRssB)} (a sum of RSS counts shared pages once per process)`);
        row("ours in Chromium: A's PSS with the page open before its sign-in (Chromium's own share); its peak above that", `${mib(br.startPssA)}; ${mib(br.peakPssA - br.startPssA)}`);
        const kinds = Object.keys({ ...br.startPssKindsA, ...br.peakPssKindsA }).sort((a, b) => (br.peakPssKindsA[b] ?? 0) - (br.peakPssKindsA[a] ?? 0));
        row(
          `ours in Chromium: A's PSS by process, before sign-in → at the peak (${br.peakPssAtA.toFixed(1)} s after A's sign-in began)`,
          kinds.map((k) => `${k} ${mib(br.startPssKindsA[k] ?? 0)} → ${mib(br.peakPssKindsA[k] ?? 0)}`).join(", "),
        );
        row("ours in Chromium: CPU seconds of each browser (all its processes) from A's sign-in until B's run ended, A / B", `${br.cpuA.toFixed(1)} / ${br.cpuB.toFixed(1)} s`);
        row("ours in Chromium: idle sync requests A / B", `${br.idleA} / ${br.idleB}`);
        row("ours in Chromium: the sync status panel counted A's vault", Number.isFinite(br.statusMs) ? `${br.statusMs.toFixed(0)} ms (${br.statusText})` : `not within a minute (${br.statusText})`);
        row("ours in Chromium: saved edit accepted by the server", `${br.savedMs.toFixed(0)} ms after the save (${br.typedMs.toFixed(0)} ms after the keystroke, of which 800 ms is the editor's save delay)`);
        if (detached)
          row(
            "ours in Chromium with no DevTools attached (fresh Chromiums, each left alone once its sign-in is sent; B looked at once a second)",
            `${sec(detached.aMs + detached.bMs)} (A's upload until the server held every file ${sec(detached.aMs)}, B's download ${sec(detached.bMs)}), against ${sec(br.aMs)} and ${sec(br.bMs)} watched by Playwright above`,
          );
        if (detached) {
          const d = detached;
          const kinds = Object.keys(d.peakPssKindsA).sort((a, b) => d.peakPssKindsA[b] - d.peakPssKindsA[a]);
          row(
            "ours in Chromium with no DevTools attached: the uploading browser A's peak PSS (all processes), by process; before its sign-in",
            `${mib(d.peakPssA)}: ${kinds.map((k) => `${k} ${mib(d.peakPssKindsA[k])}`).join(", ")}; ${mib(d.startPssA)} with the page open before the sign-in, ${mib(d.peakPssA - d.startPssA)} above that`,
          );
          row("ours in Chromium with no DevTools attached: CPU seconds of each browser (all its processes), A's upload / B's download", `${d.cpuA.toFixed(1)} / ${d.cpuB.toFixed(1)} s; A's by process: ${Object.entries(d.cpuKindsA).sort((x, y) => y[1] - x[1]).map(([k, v]) => `${k} ${v.toFixed(1)} s`).join(", ")}`);
        }
      }

      let dr: DesktopResult | null = null;
      let desktopFailed = false;
      if (withDesktop) {
        try {
          dr = await desktopFirstSync(src, dirManifest, digest, smoke ? 180_000 : 1_200_000);
        } catch (e) {
          row("ours in the desktop program", "FAILED: " + (e instanceof Error ? e.message : String(e)).slice(0, 3000));
          desktopFailed = true;
        }
      }
      if (dr) {
        row("ours in the desktop program: path", "the GTK/WebKitGTK program under Xvfb, folder vault → server → empty folder vault, sign-ins through the login form (driven by the program's test hook)");
        row("ours in the desktop program: first sync A → server → B (both sign-ins)", `${sec(dr.ms)} (A signs in, links and uploads ${sec(dr.aMs)}, B signs in and downloads ${sec(dr.bMs)}); program runs start to exit ${sec(dr.aWallMs)} / ${sec(dr.bWallMs)}`);
        row("ours in the desktop program: peak RSS A / B (with WebKit's processes)", `${mib(dr.peakRssA)} / ${mib(dr.peakRssB)}`);
        row("ours in the desktop program: CPU-seconds of each program run (all its processes, start to exit), A / B", `${dr.cpuA.toFixed(1)} / ${dr.cpuB.toFixed(1)} s`);
      }

      let st: number | null = null;
      let stCpu: number | null = null;
      if (!existsSync(SYNCTHING_BIN)) {
        row("syncthing", `skipped: ${SYNCTHING_BIN} is not installed (PELNIK_WITH_BENCH=1 scripts/install-deps.sh)`);
      } else {
        const dst = join(work, "syncthing-b");
        const r = await syncthingFirstSync(join(work, "syncthing"), src, dst, files.length, (d) => dirManifest(d) === digest, smoke ? 60_000 : 300_000);
        st = r.ms;
        stCpu = r.cpu;
        row(`syncthing: first sync A → B (${r.version})`, `${sec(r.ms)}; CPU of both instances ${r.cpu.toFixed(1)} s`);
      }
      row("load average at end", load());

      // The summary: each figure with its baseline and target.
      const summary: [string, string, string, boolean | null][] = [];
      // The browser's figures are the ones judged when it ran.
      const oursMs = br ? br.ms : o.ms;
      const ratioSt = st === null ? null : oursMs / st;
      const ratioLoader = oursMs / lr.ms;
      if (br) summary.push(["first sync, ours in Chromium", sec(br.ms), "", null]);
      summary.push([br ? "first sync, ours in Node (engine alone)" : "first sync, ours (Node engine)", sec(o.ms), "", null]);
      summary.push(["first sync, Syncthing", st === null ? "skipped" : sec(st), "", null]);
      summary.push(["first sync, bare loader", sec(lr.ms), "", null]);
      summary.push(["ours / Syncthing", ratioSt === null ? "-" : ratioSt.toFixed(2), "≤ 1.0", ratioSt === null ? null : ratioSt <= 1.0]);
      summary.push(["ours / loader", ratioLoader.toFixed(2), "≤ 2.0", ratioLoader <= 2.0]);
      if (dr) {
        const ratioDesktop = st === null ? null : dr.ms / st;
        summary.push(["first sync, ours in the desktop program", sec(dr.ms), "", null]);
        summary.push(["desktop program / Syncthing", ratioDesktop === null ? "-" : ratioDesktop.toFixed(2), "≤ 1.0", ratioDesktop === null ? null : ratioDesktop <= 1.0]);
      }
      summary.push(["peak heap, Node engine's first sync", mib(o.peakHeap), "bounded", null]);
      if (br) summary.push(["sync status panel count, Chromium A", Number.isFinite(br.statusMs) ? `${br.statusMs.toFixed(0)} ms` : "-", "≤ 1000 ms", Number.isFinite(br.statusMs) ? br.statusMs <= 1000 : false]);
      if (br) summary.push(["peak JS heap A / B, browser RSS", `${mib(br.peakHeapA)} / ${mib(br.peakHeapB)}, ${mib(br.peakRss)}`, "bounded", null]);
      if (br) {
        // Judged as a user runs it, with no DevTools attached when that run
        // was made: DevTools copies every request body and costs CPU of its own.
        const cpu = detached ? detached.cpuA + detached.cpuB : br.cpuA + br.cpuB;
        const cpuRatio = stCpu === null || stCpu <= 0 ? null : cpu / stCpu;
        summary.push([
          "both browsers' CPU seconds / Syncthing's two instances",
          `${cpu.toFixed(1)} s / ${stCpu === null ? "-" : stCpu.toFixed(1) + " s"} = ${cpuRatio === null ? "-" : cpuRatio.toFixed(2)}${detached ? `, no DevTools attached (watched by Playwright: ${(br.cpuA + br.cpuB).toFixed(1)} s)` : ""}`,
          "≤ 2.5",
          cpuRatio === null ? null : cpuRatio <= 2.5,
        ]);
        const above = detached ? detached.peakPssA - detached.startPssA : br.peakPssA - br.startPssA;
        summary.push([
          "uploading browser A's peak PSS above its share before the sign-in",
          `${mib(above)}${detached ? `, no DevTools attached (watched by Playwright: ${mib(br.peakPssA - br.startPssA)})` : ""}`,
          "≤ 150 MiB",
          above <= 150 * 1048576,
        ]);
        const pss = detached ? detached.peakPssA : br.peakPssA;
        summary.push([
          "uploading browser's peak resident memory (A, all processes, PSS)",
          `${mib(pss)}${detached ? `, no DevTools attached (watched by Playwright: ${mib(br.peakPssA)}, RSS sum ${mib(br.peakRssA)})` : ` (RSS sum ${mib(br.peakRssA)})`}`,
          "< 400 MiB",
          pss < 400 * 1048576,
        ]);
      }
      const idleAll = br ? Math.max(idle, br.idleCount) : idle;
      summary.push(["idle sync requests", br ? `${idle} (Node), ${br.idleCount} (Chromium)` : String(idle), "1", idleAll === 1]);
      const savedAll = br ? Math.max(worstSave, br.savedMs) : worstSave;
      summary.push(["saved edit accepted within", br ? `${worstSave.toFixed(0)} ms (Node, worst of ${SAVES}), ${br.savedMs.toFixed(0)} ms (Chromium)` : `${worstSave.toFixed(0)} ms`, "≤ 1000 ms", savedAll <= 1000]);
      console.log("\n| measure | value |\n|---|---|");
      const w = Math.max(...rows.map(([k]) => k.length));
      for (const [k, v] of rows) console.log(`| ${k.padEnd(w)} | ${v} |`);
      console.log(`\nfirst sync${smoke ? " (smoke: figures say little)" : ""}, load average ${load()}:\n| figure | value | target | met |\n|---|---|---|---|`);
      for (const [k, v, t, met] of summary) console.log(`| ${k} | ${v} | ${t} | ${met === null ? "" : met ? "yes" : "NO"} |`);
      failed = browserFailed || desktopFailed || summary.some(([, , , met]) => met === false);
    } finally {
      await o.srv.stop();
    }
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
  // A smoke run only proves the benchmark runs.
  process.exit(failed && !smoke ? 1 : 0);
}

let pairFailed: boolean | null = null;

main().then(
  () => {
    if (pairFailed !== null) process.exit(pairFailed && !smoke ? 1 : 0);
  },
  (e) => {
    console.error(e);
    process.exit(2);
  },
);
