// Starts the real pelnik-server binary for contract and end-to-end tests:
// a free loopback port, a fresh temporary data folder, LAN discovery off.
// Every test file that needs a server starts its own and stops it after.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const desktopDir = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");

/** Path of the server binary: $PELNIK_SERVER_BIN, else ../build/server/pelnik-server. */
export function serverBinary(): string {
  const fromEnv = process.env.PELNIK_SERVER_BIN;
  if (fromEnv) return resolve(desktopDir, fromEnv);
  return resolve(desktopDir, "..", "build", "server", "pelnik-server");
}

export interface StartOptions {
  /** Extra environment on top of the defaults (PELNIK_DB=sqlite, discovery off). */
  env?: Record<string, string>;
  /** Give up when /healthz has not answered after this long. Default 20 s. */
  readyTimeoutMs?: number;
}

export interface RunningServer {
  /** Base URL without a trailing slash, e.g. "http://127.0.0.1:43117". */
  url: string;
  port: number;
  dataDir: string;
  /** Everything the server wrote to standard error so far. */
  logs(): string;
  /** Stops the server (SIGTERM, SIGKILL after 5 s) and removes its data folder. */
  stop(): Promise<void>;
}

/** A port that was free on 127.0.0.1 a moment ago. */
export function freePort(): Promise<number> {
  return new Promise((res, rej) => {
    const srv = createServer();
    srv.unref();
    srv.on("error", rej);
    srv.listen(0, "127.0.0.1", () => {
      const addr = srv.address();
      const port = typeof addr === "object" && addr ? addr.port : 0;
      srv.close(() => (port ? res(port) : rej(new Error("no port assigned"))));
    });
  });
}

/**
 * The environment of a test server: this process's, then SQLite on the given
 * loopback port and data folder, discovery off and cheap password hashes,
 * then `extra` (a test may ask for the default hash cost).
 */
export function testServerEnv(port: number, dataDir: string, extra: Record<string, string> = {}): NodeJS.ProcessEnv {
  return {
    ...process.env,
    PELNIK_DB: "sqlite",
    PELNIK_LISTEN: `127.0.0.1:${port}`,
    PELNIK_DATA_DIR: dataDir,
    PELNIK_DISCOVERY: "false",
    // Tests sign in hundreds of times. The server hashes at low priority, so
    // on a busy machine each default (64 MiB) hash waits behind every other
    // runnable thread: seconds to a minute per sign-in.
    PELNIK_PASSWORD_HASH_MEMORY_KIB: "256",
    ...extra,
  };
}

function sleep(ms: number) {
  return new Promise((r) => setTimeout(r, ms));
}

function exited(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((r) => child.once("exit", () => r()));
}

async function startOnce(bin: string, opts: StartOptions): Promise<RunningServer | "port-taken"> {
  const port = await freePort();
  const dataDir = mkdtempSync(join(tmpdir(), "pelnik-test-"));
  let stderr = "";
  const child = spawn(bin, [], {
    env: testServerEnv(port, dataDir, opts.env),
    stdio: ["ignore", "ignore", "pipe"],
  });
  child.stderr!.setEncoding("utf8");
  child.stderr!.on("data", (s: string) => {
    stderr += s;
  });
  let spawnError: Error | null = null;
  child.on("error", (e) => (spawnError = e));

  const url = `http://127.0.0.1:${port}`;
  const cleanup = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill("SIGTERM");
      const killer = setTimeout(() => child.kill("SIGKILL"), 5000);
      await exited(child);
      clearTimeout(killer);
    }
    rmSync(dataDir, { recursive: true, force: true });
  };

  const deadline = Date.now() + (opts.readyTimeoutMs ?? 120_000);
  while (Date.now() < deadline) {
    if (spawnError) {
      await cleanup();
      throw new Error(`cannot start ${bin}: ${(spawnError as Error).message}`);
    }
    if (child.exitCode !== null || child.signalCode !== null) {
      await cleanup();
      // Another process may have taken the port between probe and bind.
      if (/address already in use|监听失败/i.test(stderr)) return "port-taken";
      throw new Error(`pelnik-server exited (${child.exitCode ?? child.signalCode}) before it was ready:\n${stderr}`);
    }
    try {
      const res = await fetch(`${url}/healthz`, { signal: AbortSignal.timeout(1000) });
      if (res.ok) {
        await res.arrayBuffer();
        return { url, port, dataDir, logs: () => stderr, stop: cleanup };
      }
    } catch {
      // not listening yet
    }
    await sleep(50);
  }
  await cleanup();
  throw new Error(`pelnik-server did not answer /healthz in time:\n${stderr}`);
}

/** Starts a fresh server; throws with its log when it does not come up. */
export async function startServer(opts: StartOptions = {}): Promise<RunningServer> {
  const bin = serverBinary();
  if (!existsSync(bin)) {
    throw new Error(`pelnik-server not found at ${bin} (build the server or set PELNIK_SERVER_BIN)`);
  }
  for (let attempt = 0; attempt < 3; attempt++) {
    const s = await startOnce(bin, opts);
    if (s !== "port-taken") return s;
  }
  throw new Error("could not find a free loopback port for pelnik-server");
}
