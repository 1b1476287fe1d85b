// Simulated devices for the sync scenarios: each is an ApiClient whose fetch
// can be made to fail, an in-memory vault and a persisted vault record, all
// against one real pelnik-server that can be killed and started again on its
// own data folder.

import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { ApiClient, ApiError, registerDeviceId, type Change, type FetchLike, type TokenPair } from "../../src/sync/api";
import type { SyncMode, SyncReport } from "../../src/sync/engine";
import { MemoryVaultIO } from "../../src/sync/memory-io";
import { AppStateStore, type VaultState } from "../../src/sync/state";
import { SyncEngine } from "../../src/sync/sync-engine";
import { isTextNotePath } from "../../src/sync/vault-io";
import { freePort, serverBinary, testServerEnv } from "../support/server";
import { MemoryStorage } from "./support";

export const NOT_BUILT = "the server build answers 501 (not implemented) for this endpoint yet";

export function is501(e: unknown): boolean {
  return (e instanceof ApiError && e.status === 501) || (e instanceof Error && /HTTP 501|not_implemented/.test(e.message));
}

// ---------------------------------------------------------------------------
// A server that survives restarts

/** What the scenarios need of a server: an address, a transport, and a way to kill and restart it. */
export interface SyncServer {
  url: string;
  fetch: FetchLike;
  start(): Promise<void>;
  kill(): Promise<void>;
  stop(): Promise<void>;
}

export class TestServer implements SyncServer {
  url = "";
  readonly fetch: FetchLike = (u, i) => fetch(u, i);
  private child: ChildProcess | null = null;
  private port = 0;
  readonly dataDir = mkdtempSync(join(tmpdir(), "pelnik-sync-"));

  async start(): Promise<void> {
    const bin = serverBinary();
    if (!existsSync(bin)) throw new Error(`pelnik-server not found at ${bin}`);
    if (this.port === 0) this.port = await freePort();
    this.url = `http://127.0.0.1:${this.port}`;
    const child = spawn(bin, [], {
      env: testServerEnv(this.port, this.dataDir, { PELNIK_OPEN_REGISTRATION: "true" }),
      stdio: ["ignore", "ignore", "pipe"],
    });
    let log = "";
    child.stderr!.setEncoding("utf8");
    child.stderr!.on("data", (s: string) => (log += s));
    this.child = child;
    // Generous: a loaded two-core machine can take long to hash the first
    // administrator password; a server that never listens still ends here.
    const deadline = Date.now() + 120_000;
    while (Date.now() < deadline) {
      if (child.exitCode !== null) throw new Error("pelnik-server exited:\n" + log);
      try {
        const r = await fetch(this.url + "/healthz", { signal: AbortSignal.timeout(1000) });
        await r.arrayBuffer();
        if (r.ok) return;
      } catch {
        // not yet
      }
      await new Promise((r) => setTimeout(r, 30));
    }
    throw new Error("pelnik-server did not come up:\n" + log);
  }

  /** A hard kill, as when the machine loses power. */
  async kill(): Promise<void> {
    const c = this.child;
    this.child = null;
    if (!c || c.exitCode !== null) return;
    const gone = new Promise((r) => c.once("exit", r));
    c.kill("SIGKILL");
    await gone;
  }

  async stop(): Promise<void> {
    await this.kill();
    rmSync(this.dataDir, { recursive: true, force: true });
  }
}

// ---------------------------------------------------------------------------
// Fault injection in the fetch layer

export type Fault = "before" | "lostReply" | "500" | "hang" | "gate";
interface Rule {
  match: (method: string, url: string) => boolean;
  fault: Fault;
  times: number;
  skip: number;
  gate?: Promise<void>;
  reached?: () => void;
}

export class FaultyFetch {
  constructor(private readonly transport: FetchLike) {}
  rules: Rule[] = [];
  log: { method: string; url: string }[] = [];
  /** Requests handed to the server and not yet answered. */
  private sending = new Set<Promise<unknown>>();

  /** The fault for the next matching requests (after `skip` matching ones pass). */
  inject(fault: Fault, match: (method: string, url: string) => boolean, times = 1, skip = 0) {
    this.rules.push({ match, fault, times, skip });
  }

  clear() {
    this.rules = [];
  }

  /** Holds the next matching request until `release` is called; `reached` resolves when it arrives. */
  gate(match: (method: string, url: string) => boolean, skip = 0): { reached: Promise<void>; release: () => void } {
    let release!: () => void;
    let reached!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const arrived = new Promise<void>((r) => (reached = r));
    this.rules.push({ match, fault: "gate", times: 1, skip, gate, reached });
    return { reached: arrived, release };
  }

  readonly fetch: FetchLike = async (url, init) => {
    const method = (init?.method ?? "GET").toUpperCase();
    this.log.push({ method, url });
    const rule = this.rules.find((r) => r.times > 0 && r.match(method, url));
    let fault: Fault | null = null;
    if (rule) {
      if (rule.skip > 0) rule.skip--;
      else {
        rule.times--;
        fault = rule.fault;
      }
    }
    if (fault === "before") throw new TypeError("fetch failed (injected before sending)");
    if (fault === "500") return new Response(JSON.stringify({ code: "injected", message: "injected 500" }), { status: 500 });
    if (fault === "hang") return new Promise<Response>(() => undefined);
    if (fault === "gate" && rule) {
      rule.reached?.();
      await rule.gate;
    }
    const sent = this.transport(url, init);
    const done = sent.then(
      () => undefined,
      () => undefined,
    );
    this.sending.add(done);
    void done.then(() => this.sending.delete(done));
    const res = await sent;
    if (fault === "lostReply") {
      await res.arrayBuffer();
      throw new TypeError("fetch failed (injected: reply lost after the server answered)");
    }
    return res;
  };

  /** Waits until every request already handed to the server has its answer (those held or hung never reach it). */
  async settled(): Promise<void> {
    while (this.sending.size > 0) await Promise.all([...this.sending]);
  }

  count(pred: (method: string, url: string) => boolean): number {
    return this.log.filter((l) => pred(l.method, l.url)).length;
  }
}

export const isPush = (m: string, u: string) => m === "POST" && u.includes("/sync/push");
export const isPull = (m: string, u: string) => m === "GET" && u.includes("/sync/changes");
/** A download of blobs: one alone, or a batch. */
export const isBlobGet = (m: string, u: string) => (m === "GET" && u.includes("/blobs/")) || (m === "POST" && u.includes("/blobs/fetch"));
/** An upload of blobs: one alone, or a batch. */
export const isBlobPut = (m: string, u: string) => (m === "PUT" && u.includes("/blobs/")) || (m === "POST" && /\/blobs(\?|$)/.test(u));
export const isBlobHead = (m: string, u: string) => m === "HEAD" && u.includes("/blobs/");

// ---------------------------------------------------------------------------
// Accounts

let userSeq = 0;
export interface Account {
  email: string;
  password: string;
}

/** A started server with a new account signed in once: its session for the devices of a test file. */
export async function startedWithAccount(): Promise<{ server: TestServer; account: Account; session: TokenPair }> {
  const server = new TestServer();
  await server.start();
  const account = await newAccount(server);
  const s = await ApiClient.login(server.url, account.email, account.password, { fetch: server.fetch });
  return { server, account, session: { access: s.access_token, refresh: s.refresh_token } };
}

export async function newAccount(server: SyncServer): Promise<Account> {
  const email = `dev${++userSeq}-${Date.now()}@example.test`;
  const password = "correct horse battery";
  const res = await server.fetch(server.url + "/api/v1/auth/register", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ email, password }),
  });
  const body = (await res.json().catch(() => ({}))) as { code?: string; message?: string };
  if (res.status !== 201) throw new ApiError(res.status, body.code ?? "http_error", body.message ?? "register failed");
  return { email, password };
}

// ---------------------------------------------------------------------------
// An in-memory vault whose next read of a path can be held

export class GatedIO extends MemoryVaultIO {
  private gates = new Map<string, { reached: () => void; gate: Promise<void> }>();

  /** Holds the next read of the path until `release`; `reached` resolves when the read starts. */
  gateRead(path: string): { reached: Promise<void>; release: () => void } {
    let release!: () => void;
    let reached!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const arrived = new Promise<void>((r) => (reached = r));
    this.gates.set(path, { reached, gate });
    return { reached: arrived, release };
  }

  override async read(root: string, path: string): Promise<string> {
    const g = this.gates.get(path);
    if (g) {
      this.gates.delete(path);
      g.reached();
      await g.gate;
    }
    return super.read(root, path);
  }
}

// ---------------------------------------------------------------------------
// Devices

export class Device {
  readonly io = new GatedIO();
  readonly faults: FaultyFetch;
  readonly storage = new MemoryStorage();
  readonly store = new AppStateStore(this.storage);
  engine = new SyncEngine();
  client!: ApiClient;
  deviceId = "";
  vault!: VaultState;
  readonly root: string;

  constructor(
    readonly name: string,
    readonly server: SyncServer,
    readonly account: Account,
  ) {
    this.root = "mem://" + name;
    this.faults = new FaultyFetch(server.fetch);
  }

  /** Signs in (or reuses a session of the same account, which saves the password hashing). */
  async signIn(vaultId: number, session?: TokenPair) {
    let tokens = session;
    if (!tokens) {
      const s = await ApiClient.login(this.server.url, this.account.email, this.account.password, { fetch: this.server.fetch });
      tokens = { access: s.access_token, refresh: s.refresh_token };
    }
    this.client = new ApiClient(this.server.url, tokens, () => undefined, "", { fetch: this.faults.fetch });
    this.deviceId = await registerDeviceId(this.client);
    this.client.deviceId = this.deviceId;
    this.vault = { id: vaultId, name: "v", cursor: 0, versions: {}, bases: {}, localPath: this.root };
    await this.persist();
  }

  async persist() {
    await this.store.save({ vaults: { [String(this.vault.id)]: this.vault } });
  }

  /** Loses everything in memory: the record comes back as last persisted, the engine is new. */
  async crash() {
    const st = await this.store.load();
    this.vault = st.vaults[String(this.vault.id)];
    this.engine = new SyncEngine();
  }

  /** A run as the sync hook makes it: the record is persisted afterwards, and when the run asks for it. */
  async sync(mode: SyncMode = "full", allowMassDelete = false): Promise<SyncReport> {
    const vault = this.vault;
    const checkpoint = () => this.store.save({ vaults: { [String(vault.id)]: vault } });
    const r = await this.engine.runSync({ client: this.client, vault, io: this.io, deviceId: this.deviceId, root: this.root, mode, allowMassDelete, checkpoint });
    await this.persist();
    return r;
  }

  write(path: string, text: string) {
    return this.io.write(this.root, path, text);
  }
  read(path: string) {
    return this.io.read(this.root, path);
  }
  remove(path: string) {
    return this.io.remove(this.root, path);
  }
  /** Visible files (no trash, history or hidden paths) with their contents. */
  async files(): Promise<Record<string, string>> {
    const out: Record<string, string> = {};
    for (const p of (await this.io.list(this.root)).sort()) {
      if (p.startsWith(".trash/") || p.startsWith(".larko/")) continue;
      out[p] = isTextNotePath(p) ? await this.read(p) : "bin:" + Buffer.from(await this.io.readBinary(this.root, p)).toString("hex");
    }
    return out;
  }
  /** Every stored text of the device, trash, history and hidden files included. */
  everything(): string {
    const m = this.io.roots.get(this.root);
    let s = "";
    if (m) for (const f of m.values()) s += new TextDecoder().decode(f.bytes) + "\n";
    return s;
  }
}

/** The server's current files (newest change per path), read with a fresh client. */
export async function serverFiles(
  client: ApiClient,
  vaultId: number,
): Promise<{ files: Record<string, string>; history: () => Promise<string>; deleted: string[] }> {
  const newest = new Map<string, Change>();
  const seen = new Set<string>();
  let cursor = 0;
  for (;;) {
    const page = await client.pullPage(vaultId, cursor, 1000);
    for (const c of page.changes) {
      newest.set(c.path, c);
      seen.add(c.path);
    }
    if (page.next_cursor === cursor || page.changes.length === 0) break;
    cursor = page.next_cursor;
  }
  const files: Record<string, string> = {};
  const deleted: string[] = [];
  for (const [p, c] of newest) {
    if (c.op === "delete") {
      deleted.push(p);
      continue;
    }
    if (p.startsWith(".") || p.includes("/.")) continue;
    const bytes = await client.getBlob(c.blob_hash);
    files[p] = isTextNotePath(p) ? new TextDecoder().decode(bytes) : "bin:" + Buffer.from(bytes).toString("hex");
  }
  // Every version of every path, for the "nothing lost" check.
  const history = async () => {
    let all = "";
    for (const p of seen) {
      const h = await client.history(vaultId, p, 200);
      for (const v of h.versions) if (v.blob_hash) all += new TextDecoder().decode(await client.getBlob(v.blob_hash)) + "\n";
    }
    return all;
  };
  return { files: sortKeys(files), history, deleted: deleted.sort() };
}

function sortKeys(o: Record<string, string>): Record<string, string> {
  return Object.fromEntries(Object.entries(o).sort(([a], [b]) => (a < b ? -1 : 1)));
}
