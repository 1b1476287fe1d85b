// Sync engine benchmarks; prints a table. Run with desktop/bench/run-web-sync.sh.
//   - first sync of 10,000 notes (~2 KiB) and 100 binaries through the server:
//     requests by kind, wall time, peak heap
//   - an idle run on that vault: its requests and wall time
//   - mergeThreeWay at 1k, 5k and 10k lines
//   - size and save time of the persisted state for 10,000 notes
// The real pelnik-server is used when its sync endpoints answer; otherwise the
// in-process protocol model stands in, and the table says so.

import { ApiClient, type FetchLike } from "../src/sync/api";
import { ATTACHMENT_AHEAD_BYTES, runSync, TRANSFER_WINDOW, type ScanMemo } from "../src/sync/engine";
import { MemoryVaultIO } from "../src/sync/memory-io";
import { mergeThreeWay } from "../src/sync/merge";
import { AppStateStore, STATE_KEY, type VaultState } from "../src/sync/state";
import { MemoryBaseStore, SplitStateStore } from "../src/sync/base-store";
import { TestServer } from "../tests/sync/devices";
import { ModelServer } from "../tests/sync/model-server";
import { MemoryStorage } from "../tests/sync/support";

const NOTES = 10_000;
const BINARIES = 100;

const rows: [string, string][] = [];
const row = (k: string, v: string) => {
  rows.push([k, v]);
  console.error(k + ": " + v);
};

function gc() {
  (globalThis as { gc?: () => void }).gc?.();
}

function kindOf(method: string, url: string): string {
  if (url.endsWith("/blobs/fetch")) return "blob batch down";
  if (method === "POST" && url.endsWith("/blobs")) return "blob batch up";
  if (url.includes("/blobs/")) return method + " blob";
  if (url.includes("/sync/push")) return "push";
  if (url.includes("/sync/changes")) return "pull page";
  if (url.includes("/sync/history")) return "history";
  return method + " " + new URL(url).pathname;
}

function counting(inner: FetchLike) {
  const counts = new Map<string, number>();
  const f: FetchLike = (url, init) => {
    const k = kindOf((init?.method ?? "GET").toUpperCase(), url);
    counts.set(k, (counts.get(k) ?? 0) + 1);
    return inner(url, init);
  };
  return { f, counts };
}

function fmt(counts: Map<string, number>): string {
  const total = [...counts.values()].reduce((a, b) => a + b, 0);
  return [...counts.entries()].map(([k, v]) => `${k} ${v}`).join(", ") + ` (total ${total})`;
}

async function server(): Promise<{ url: string; fetch: FetchLike; stop: () => Promise<void>; label: string; client: ApiClient }> {
  const real = new TestServer();
  try {
    await real.start();
    const email = `bench-${Date.now()}@example.test`;
    const password = "correct horse battery";
    await fetch(real.url + "/api/v1/auth/register", { method: "POST", body: JSON.stringify({ email, password }), headers: { "Content-Type": "application/json" } });
    const s = await ApiClient.login(real.url, email, password);
    const client = new ApiClient(real.url, { access: s.access_token, refresh: s.refresh_token });
    const v = await client.createVault("probe");
    await client.pullPage(v.id, 0);
    return { url: real.url, fetch: real.fetch, stop: () => real.stop(), label: "real pelnik-server (loopback)", client };
  } catch (e) {
    await real.stop();
    const m = new ModelServer();
    await m.fetch(m.url + "/api/v1/auth/register", { method: "POST", body: JSON.stringify({ email: "b", password: "p" }) });
    const s = await ApiClient.login(m.url, "b", "p", { fetch: m.fetch });
    const client = new ApiClient(m.url, { access: s.access_token, refresh: s.refresh_token }, () => undefined, "", { fetch: m.fetch });
    return { url: m.url, fetch: m.fetch, stop: () => m.stop(), label: "in-process protocol model (the real server answered: " + (e instanceof Error ? e.message : String(e)) + ")", client };
  }
}

function note(i: number): string {
  let s = `# Note ${i}\n\n`;
  let k = 0;
  while (s.length < 2000) s += `Line ${k++} of note ${i}: lorem ipsum dolor sit amet, consectetur.\n`;
  return s;
}

async function main() {
  const srv = await server();
  row("server", srv.label);
  const vault0 = await srv.client.createVault("bench");
  const io = new MemoryVaultIO();
  const root = "mem://bench";
  for (let i = 0; i < NOTES; i++) io.seed(root, `notes/${Math.floor(i / 100)}/n${i}.md`, note(i));
  for (let i = 0; i < BINARIES; i++) {
    const b = new Uint8Array(50_000);
    for (let k = 0; k < b.length; k++) b[k] = (i * 31 + k * 7) & 255;
    io.seed(root, `assets/img${i}.png`, b);
  }
  const vault: VaultState = { id: vault0.id, name: "bench", cursor: 0, versions: {}, bases: {}, localPath: root };
  const { f, counts } = counting(srv.fetch);
  const client = new ApiClient(srv.url, srv.client.tokens, () => undefined, "bench-device", { fetch: f });

  gc();
  let peak = process.memoryUsage().heapUsed;
  const base = peak;
  const sampler = setInterval(() => (peak = Math.max(peak, process.memoryUsage().heapUsed)), 20);
  let t = performance.now();
  const r1 = await runSync("full", client, vault, io, "bench-device", root);
  const firstMs = performance.now() - t;
  clearInterval(sampler);
  peak = Math.max(peak, process.memoryUsage().heapUsed);
  row("first sync: pushed / errors", `${r1.pushed} / ${r1.errors.length}`);
  row("first sync: requests", fmt(counts));
  row("first sync: wall time", `${(firstMs / 1000).toFixed(2)} s`);
  row("first sync: peak heap", `${((peak - base) / 1048576).toFixed(0)} MiB above start (${(peak / 1048576).toFixed(0)} MiB total, vault data included)`);

  counts.clear();
  t = performance.now();
  await runSync("full", client, vault, io, "bench-device", root);
  row("second run (reads its own 10,100 echoes once, cursor was 0)", `${fmt(counts)}, ${(performance.now() - t).toFixed(0)} ms`);

  for (let k = 0; k < 3; k++) {
    counts.clear();
    t = performance.now();
    const r = await runSync("full", client, vault, io, "bench-device", root);
    const ms = performance.now() - t;
    row(`idle run ${k + 1}`, `${fmt(counts)}, ${ms.toFixed(0)} ms, pushed ${r.pushed}, pulled ${r.pulled}`);
  }

  // First sync, blob transfers one at a time against the window, on a fresh
  // vault each; the ratio is what the window buys in this same run.
  const FIRST_NOTES = 2000;
  const firstSync: Record<string, number> = {};
  for (const win of [1, TRANSFER_WINDOW]) {
    const up = new MemoryVaultIO();
    const upRoot = "mem://first-" + win;
    for (let i = 0; i < FIRST_NOTES; i++) up.seed(upRoot, `notes/${Math.floor(i / 100)}/n${i}.md`, note(i) + win);
    for (let i = 0; i < 20; i++) up.seed(upRoot, `assets/img${i}.png`, new Uint8Array(50_000).fill(i + win));
    const fresh = await srv.client.createVault("first-" + win);
    const hooks = { transferWindow: win };
    t = performance.now();
    const ru = await runSync("full", client, { id: fresh.id, name: "f", cursor: 0, versions: {}, bases: {}, localPath: upRoot }, up, "up-" + win, upRoot, {}, hooks);
    const upMs = performance.now() - t;
    const downRoot = upRoot + "-down";
    t = performance.now();
    const rd = await runSync("full", client, { id: fresh.id, name: "f", cursor: 0, versions: {}, bases: {}, localPath: downRoot }, new MemoryVaultIO(), "down-" + win, downRoot, {}, hooks);
    const downMs = performance.now() - t;
    firstSync["up" + win] = upMs;
    firstSync["down" + win] = downMs;
    row(`first sync of ${FIRST_NOTES} notes + 20 binaries, ${win} transfer(s) at once`, `upload side ${(upMs / 1000).toFixed(2)} s (pushed ${ru.pushed}, errors ${ru.errors.length}), download side ${(downMs / 1000).toFixed(2)} s (pulled ${rd.pulled}, errors ${rd.errors.length})`);
  }
  row(
    `first sync speed-up, ${TRANSFER_WINDOW} at once vs 1 (same run)`,
    `upload ×${(firstSync["up1"] / firstSync["up" + TRANSFER_WINDOW]).toFixed(2)}, download ×${(firstSync["down1"] / firstSync["down" + TRANSFER_WINDOW]).toFixed(2)}; load average ${(await import("node:os")).loadavg().map((x) => x.toFixed(1)).join(" ")}`,
  );

  // Attachments of the standard vault's sizes (0.5–1 MB each, 100 of them):
  // the push reading them only within the transfer window against reading
  // ahead by their listed sizes, each on a fresh vault, in this same run.
  const attach: Record<string, number> = {};
  for (const ahead of [0, ATTACHMENT_AHEAD_BYTES]) {
    const up = new MemoryVaultIO();
    const upRoot = "mem://attach-" + ahead;
    for (let i = 0; i < 100; i++) {
      const b = new Uint8Array(500_000 + ((i * 5_003) % 500_000));
      for (let k = 0; k < b.length; k += 4096) b[k] = (i * 131 + k + ahead) & 255;
      up.seed(upRoot, `assets/a${i}.bin`, b);
    }
    const fresh = await srv.client.createVault("attach-" + ahead);
    const cpu = process.cpuUsage();
    t = performance.now();
    // With the memo the app gives every run, so the listing's sizes are known.
    const ra = await runSync("full", client, { id: fresh.id, name: "a", cursor: 0, versions: {}, bases: {}, localPath: upRoot }, up, "attach-" + ahead, upRoot, {}, { attachmentAheadBytes: ahead, scanMemo: new Map<string, ScanMemo>() });
    const ms = performance.now() - t;
    const used = process.cpuUsage(cpu);
    attach[String(ahead)] = ms;
    row(`100 attachments (75 MB), read ahead ${ahead >> 20} MiB`, `${(ms / 1000).toFixed(2)} s, ${(75 / (ms / 1000)).toFixed(1)} MB/s, bench CPU ${((used.user + used.system) / 1e6).toFixed(2)} s (pushed ${ra.pushed}, errors ${ra.errors.length})`);
  }
  row(
    `attachments speed-up, read ahead by size vs within the window (same run)`,
    `×${(attach["0"] / attach[String(ATTACHMENT_AHEAD_BYTES)]).toFixed(2)}; load average ${(await import("node:os")).loadavg().map((x) => x.toFixed(1)).join(" ")}`,
  );

  // mergeThreeWay
  for (const n of [1000, 5000, 10_000]) {
    const baseLines = Array.from({ length: n }, (_, i) => `line ${i} with some ordinary words in it`);
    const cases: [string, string[], string[]][] = [
      ["scattered: every 10th line on both sides", baseLines.map((l, i) => (i % 10 === 0 ? l + " (ours)" : l)), baseLines.map((l, i) => (i % 10 === 5 ? l + " (theirs)" : l))],
      ["local: one line near the top and one near the end", baseLines.map((l, i) => (i === 3 ? l + " (ours)" : l)), baseLines.map((l, i) => (i === n - 3 ? l + " (theirs)" : l))],
    ];
    for (const [label, ours, theirs] of cases) {
      const times: number[] = [];
      let out = "";
      for (let k = 0; k < 3; k++) {
        const s = performance.now();
        const m = mergeThreeWay(baseLines.join("\n"), ours.join("\n"), theirs.join("\n"));
        times.push(performance.now() - s);
        out = m.merged !== null ? "merged" : m.tooLarge ? "too large to compare: conflict copy" : "conflict";
      }
      times.sort((a, b) => a - b);
      row(`mergeThreeWay ${n} lines, ${label}`, `${times[1].toFixed(1)} ms median of 3, ${out}`);
    }
  }

  // Persisted state for 10,000 notes
  const storage = new MemoryStorage();
  const whole = new AppStateStore(storage);
  t = performance.now();
  await whole.save({ vaults: { [String(vault.id)]: vault } });
  const wholeMs = performance.now() - t;
  const wholeLen = storage.getItem(STATE_KEY)!.length;
  row("state with bases in local storage", `${(wholeLen / 1048576).toFixed(1)} M characters, saved in ${wholeMs.toFixed(0)} ms`);

  const storage2 = new MemoryStorage();
  const bases = new MemoryBaseStore();
  const split = new SplitStateStore(new AppStateStore(storage2), bases);
  t = performance.now();
  await split.save({ vaults: { [String(vault.id)]: vault } });
  const firstSplit = performance.now() - t;
  const firstWrites = bases.writes;
  const v2 = { ...vault, bases: { ...vault.bases, "notes/0/n0.md": "edited" } };
  t = performance.now();
  await split.save({ vaults: { [String(vault.id)]: v2 } });
  const againSplit = performance.now() - t;
  row(
    "state with bases kept apart (local storage record / base store)",
    `${(storage2.getItem(STATE_KEY)!.length / 1024).toFixed(0)} K characters / ${bases.size} bases; first save ${firstSplit.toFixed(0)} ms (${firstWrites} base writes), after one edit ${againSplit.toFixed(0)} ms (${bases.writes - firstWrites} base write)`,
  );

  await srv.stop();
  const w = Math.max(...rows.map(([k]) => k.length));
  console.log("\n| measure | value |\n|---|---|");
  for (const [k, v] of rows) console.log(`| ${k.padEnd(w)} | ${v} |`);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
