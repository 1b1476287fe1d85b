// Syncthing as the general-purpose baseline for the first-sync benchmark: two
// instances in temporary homes on loopback, one folder shared between their
// device ids, A's folder holding the vault and B's empty. Nothing leaves the
// machine: global and local discovery, relays, NAT traversal, STUN, usage
// reporting, crash reporting and upgrades are off, and both the sync listener
// and the GUI listen on 127.0.0.1 only. The GUI's API key is drawn per run
// and used only to poll B's folder status.

import { spawn, spawnSync, execFileSync, type ChildProcess } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { freePort } from "../tests/support/server";

export const SYNCTHING_BIN = process.env.PELNIK_SYNCTHING ?? "/usr/bin/syncthing";

export interface SyncthingResult {
  /** Spawn of both instances until B reports the folder complete and its files match. */
  ms: number;
  version: string;
  /** CPU seconds both instances used until then. */
  cpu: number;
}

/** CPU seconds of the process and its descendants (Syncthing runs its worker as a child). */
function cpuSeconds(pid: number | undefined): number {
  const stats = new Map<number, { ppid: number; cpu: number }>();
  for (const d of readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const st = readFileSync(`/proc/${d}/stat`, "utf8");
      const f = st.slice(st.lastIndexOf(")") + 2).split(" ");
      stats.set(Number(d), { ppid: Number(f[1]), cpu: (Number(f[11]) + Number(f[12])) / 100 });
    } catch {
      // gone meanwhile
    }
  }
  let sum = 0;
  const todo = pid === undefined ? [] : [pid];
  while (todo.length) {
    const p = todo.pop()!;
    sum += stats.get(p)?.cpu ?? 0;
    for (const [k, v] of stats) if (v.ppid === p) todo.push(k);
  }
  return sum;
}

function xmlEscape(s: string): string {
  return s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
}

interface Instance {
  name: string;
  home: string;
  folder: string;
  id: string;
  port: number;
  guiPort: number;
  apiKey: string;
  child?: ChildProcess;
  log: string;
}

async function generate(name: string, base: string, folder: string): Promise<Instance> {
  const home = join(base, "home-" + name);
  const r = spawnSync(SYNCTHING_BIN, ["generate", "--home=" + home, "--no-default-folder", "--skip-port-probing"], { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
  // The id is printed on standard error by some builds, standard output by others.
  const out = (r.stdout ?? "") + (r.stderr ?? "");
  const m = /Device ID:\s*([A-Z0-9-]+)/.exec(out);
  if (!m) throw new Error("syncthing generate printed no device id:\n" + out);
  return { name, home, folder, id: m[1], port: await freePort(), guiPort: await freePort(), apiKey: randomBytes(24).toString("hex"), log: "" };
}

function configXml(me: Instance, peer: Instance, version: string): string {
  const dev = (d: Instance) =>
    `  <device id="${d.id}" name="${d.name}" compression="metadata" introducer="false" skipIntroductionRemovals="false" introducedBy="">\n` +
    `    <address>tcp://127.0.0.1:${d.port}</address>\n    <paused>false</paused>\n    <autoAcceptFolders>false</autoAcceptFolders>\n  </device>\n`;
  return (
    `<configuration version="${version}">\n` +
    `  <folder id="bench" label="bench" path="${xmlEscape(me.folder)}" type="sendreceive">\n` +
    `    <device id="${me.id}" introducedBy=""></device>\n    <device id="${peer.id}" introducedBy=""></device>\n  </folder>\n` +
    dev(me) +
    dev(peer) +
    `  <gui enabled="true" tls="false" debugging="false">\n    <address>127.0.0.1:${me.guiPort}</address>\n    <apikey>${me.apiKey}</apikey>\n  </gui>\n` +
    `  <options>\n` +
    `    <listenAddress>tcp://127.0.0.1:${me.port}</listenAddress>\n` +
    `    <globalAnnounceEnabled>false</globalAnnounceEnabled>\n` +
    `    <localAnnounceEnabled>false</localAnnounceEnabled>\n` +
    `    <relaysEnabled>false</relaysEnabled>\n` +
    `    <natEnabled>false</natEnabled>\n` +
    `    <startBrowser>false</startBrowser>\n` +
    `    <urAccepted>-1</urAccepted>\n` +
    `    <autoUpgradeIntervalH>0</autoUpgradeIntervalH>\n` +
    `    <crashReportingEnabled>false</crashReportingEnabled>\n` +
    `    <stunKeepaliveStartS>0</stunKeepaliveStartS>\n` +
    `    <stunKeepaliveMinS>0</stunKeepaliveMinS>\n` +
    `  </options>\n` +
    `</configuration>\n`
  );
}

async function status(b: Instance): Promise<Record<string, unknown> | null> {
  try {
    const r = await fetch(`http://127.0.0.1:${b.guiPort}/rest/db/status?folder=bench`, { headers: { "X-API-Key": b.apiKey }, signal: AbortSignal.timeout(2000) });
    if (!r.ok) {
      await r.arrayBuffer();
      return null;
    }
    return (await r.json()) as Record<string, unknown>;
  } catch {
    return null;
  }
}

function exited(c: ChildProcess): Promise<void> {
  if (c.exitCode !== null || c.signalCode !== null) return Promise.resolve();
  return new Promise((r) => c.once("exit", () => r()));
}

/**
 * Moves `srcDir` (already holding the vault) to an empty folder through two
 * Syncthing instances; `matches` checks B's folder against the vault.
 * `base` is a temporary folder for the homes.
 */
export async function syncthingFirstSync(base: string, srcDir: string, dstDir: string, files: number, matches: (dir: string) => boolean, timeoutMs: number): Promise<SyncthingResult> {
  const version = execFileSync(SYNCTHING_BIN, ["--version"], { encoding: "utf8" }).split(" ").slice(0, 2).join(" ");
  mkdirSync(dstDir, { recursive: true });
  // The folder marker Syncthing expects in a folder it shares.
  mkdirSync(join(srcDir, ".stfolder"), { recursive: true });
  mkdirSync(join(dstDir, ".stfolder"), { recursive: true });
  const a = await generate("a", base, srcDir);
  const b = await generate("b", base, dstDir);
  const cfgVersion = /<configuration version="(\d+)"/.exec(readFileSync(join(a.home, "config.xml"), "utf8"))?.[1] ?? "36";
  writeFileSync(join(a.home, "config.xml"), configXml(a, b, cfgVersion));
  writeFileSync(join(b.home, "config.xml"), configXml(b, a, cfgVersion));

  const env = { ...process.env, STNOUPGRADE: "1", STNORESTART: "1", STNODEFAULTFOLDER: "1" };
  const start = performance.now();
  for (const s of [a, b]) {
    const c = spawn(SYNCTHING_BIN, ["serve", "--home=" + s.home, "--no-browser", "--no-restart", "--no-upgrade", "--no-default-folder"], { env, stdio: ["ignore", "pipe", "pipe"] });
    c.stdout!.setEncoding("utf8");
    c.stderr!.setEncoding("utf8");
    c.stdout!.on("data", (d: string) => (s.log = (s.log + d).slice(-20_000)));
    c.stderr!.on("data", (d: string) => (s.log = (s.log + d).slice(-20_000)));
    s.child = c;
  }
  try {
    const deadline = start + timeoutMs;
    let last: Record<string, unknown> | null = null;
    while (performance.now() < deadline) {
      for (const s of [a, b]) if (s.child!.exitCode !== null) throw new Error(`syncthing ${s.name} exited (${s.child!.exitCode}):\n${s.log}`);
      const st = await status(b);
      last = st ?? last;
      if (st && st.state === "idle" && st.needTotalItems === 0 && st.localFiles === files && st.globalFiles === files) {
        const ms = performance.now() - start;
        // The clock stops at Syncthing's own word; the content is checked after.
        const cpu = cpuSeconds(a.child!.pid) + cpuSeconds(b.child!.pid);
        if (matches(dstDir)) return { ms, version, cpu };
      }
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error(`syncthing did not finish in ${timeoutMs / 1000} s; B's folder status: ${JSON.stringify(last)}\nA's log:\n${a.log.slice(-3000)}\nB's log:\n${b.log.slice(-3000)}`);
  } finally {
    for (const s of [a, b]) {
      const c = s.child!;
      if (c.exitCode === null && c.signalCode === null) {
        c.kill("SIGTERM");
        const k = setTimeout(() => c.kill("SIGKILL"), 5000);
        await exited(c);
        clearTimeout(k);
      }
    }
  }
}
