// An in-process model of the sync server's protocol (accounts, vaults, push
// with versions and replays, the change log, blobs, history, the MCP write
// tool), answering through a fetch function. The scenario suite runs against
// it as well as against the real binary, so the engine's behaviour is checked
// even on a server build whose endpoints are not in place yet.

import type { FetchLike } from "../../src/sync/api";
import { decodeFrames } from "../../src/sync/blob-frames";

interface Head {
  version: number;
  hash: string;
  deleted: boolean;
}
interface LogEntry {
  seq: number;
  vault: number;
  path: string;
  op: "upsert" | "delete";
  hash: string;
  version: number;
  device: string;
  at: string;
}

function json(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body) + "\n", { status, headers: { "Content-Type": "application/json" } });
}

function validPath(p: unknown): p is string {
  return typeof p === "string" && p !== "" && !p.startsWith("/") && !p.includes("\\") && !p.includes("\0") && p.split("/").every((s) => s !== "" && s !== "." && s !== "..");
}

let modelCount = 0;

export class ModelServer {
  /** Each model has its own address, as two real servers would. */
  readonly url = `http://model-${++modelCount}.invalid`;
  private up = true;
  private users = new Map<string, { id: number; password: string }>();
  private tokens = new Map<string, number>();
  private mcpTokens = new Map<string, number>();
  private vaults = new Map<number, { user: number; name: string; deleted: boolean }>();
  private heads = new Map<string, Head>();
  private log: LogEntry[] = [];
  private blobs = new Map<string, Uint8Array>();
  private replays = new Set<string>();
  private seq = 0;
  private ids = 0;
  private devices = 0;

  /** Registers the tests' usual account ("e" / "p") and signs it in: its token pair. */
  async signedIn(): Promise<{ access: string; refresh: string }> {
    await this.fetch(this.url + "/api/v1/auth/register", { method: "POST", body: JSON.stringify({ email: "e", password: "p" }) });
    const s = (await (await this.fetch(this.url + "/api/v1/auth/login", { method: "POST", body: JSON.stringify({ email: "e", password: "p" }) })).json()) as { access_token: string; refresh_token: string };
    return { access: s.access_token, refresh: s.refresh_token };
  }

  async start() {
    this.up = true;
  }
  async kill() {
    this.up = false;
  }
  async stop() {
    this.up = false;
  }

  /** A batched download, by the real server's rules: 1 MiB a blob, 8 MiB a reply. */
  private fetchBlobs(user: number, text: string): Response {
    const { hashes } = JSON.parse(text) as { hashes: string[] };
    const enc = new TextEncoder();
    const parts: Uint8Array[] = [];
    let sent = 0;
    for (const hash of hashes) {
      const b = this.blobs.get(user + ":" + hash);
      const head = (h: object) => parts.push(enc.encode(JSON.stringify({ hash, ...h }) + "\n"));
      if (!b) head({ missing: true });
      else if (b.length > 1 << 20) head({ large: true, size: b.length });
      else if (sent + b.length > 8 << 20) head({ later: true });
      else {
        head({ size: b.length });
        parts.push(b.slice());
        sent += b.length;
      }
    }
    return new Response(new Blob(parts as Uint8Array<ArrayBuffer>[]), { status: 200, headers: { "Content-Type": "application/x-larko-blobs" } });
  }

  readonly fetch: FetchLike = async (input, init) => {
    if (!this.up) throw new TypeError("fetch failed (model server is down)");
    const url = new URL(input);
    const method = (init?.method ?? "GET").toUpperCase();
    const headers = new Headers(init?.headers);
    const sent = init?.body as unknown;
    // A browser's uploads send Blobs; the bytes are what counts.
    const body = sent instanceof Blob ? new Uint8Array(await sent.arrayBuffer()) : sent;
    const text = typeof body === "string" ? body : "";
    const path = url.pathname;
    // Let other tasks run, as a network round trip would.
    await new Promise((r) => setImmediate(r));
    if (path === "/healthz") return new Response("ok", { status: 200, headers: { "X-Larko-Version": "0.0.0" } });
    if (path === "/mcp") return this.mcp(headers, text);
    if (!path.startsWith("/api/v1/")) return json(404, { code: "not_found", message: "not found" });
    const route = path.slice("/api/v1".length);
    if (method === "POST" && route === "/auth/register") {
      const b = JSON.parse(text) as { email: string; password: string };
      this.users.set(b.email, { id: ++this.ids, password: b.password });
      return json(201, { user_id: this.ids });
    }
    if (method === "POST" && route === "/auth/login") {
      const b = JSON.parse(text) as { email: string; password: string };
      const u = this.users.get(b.email);
      if (!u || u.password !== b.password) return json(401, { code: "bad_credentials", message: "邮箱或密码错误" });
      const t = "tok" + ++this.ids;
      this.tokens.set(t, u.id);
      return json(200, { access_token: t, refresh_token: "r" + t, user_id: u.id });
    }
    const user = this.tokens.get((headers.get("Authorization") ?? "").replace(/^Bearer /, ""));
    if (user === undefined) return json(401, { code: "token_invalid", message: "token 无效或已过期" });
    const device = headers.get("X-Device-Id") || "unknown";

    if (method === "POST" && route === "/devices") return json(201, { device_id: "dev" + ++this.devices });
    if (route === "/vaults" && method === "POST") {
      const id = ++this.ids;
      this.vaults.set(id, { user, name: (JSON.parse(text) as { name: string }).name, deleted: false });
      return json(201, { id, name: this.vaults.get(id)!.name });
    }
    if (route === "/vaults" && method === "GET") {
      const mine = [...this.vaults.entries()].filter(([, v]) => v.user === user);
      return json(200, { deleted: mine.filter(([, v]) => v.deleted).map(([id]) => id), vaults: mine.filter(([, v]) => !v.deleted).map(([id, v]) => ({ id, name: v.name })) });
    }
    if (route === "/mcp/tokens" && method === "POST") {
      const t = "pelnik_mcp_" + ++this.ids;
      this.mcpTokens.set(t, user);
      return json(201, { id: this.ids, name: "t", token: t });
    }
    const own = (id: number) => {
      const v = this.vaults.get(id);
      return !!v && v.user === user && !v.deleted;
    };
    if (route === "/blobs/fetch" && method === "POST") return this.fetchBlobs(user, text);
    if (route === "/blobs" && method === "POST") {
      // Stored all at once, or none of them.
      const frames = decodeFrames(body instanceof Uint8Array ? body : new Uint8Array(0));
      const blobs = frames.map((f) => ("bytes" in f ? { hash: f.hash, size: f.bytes.length } : null));
      if (frames.length === 0 || blobs.includes(null)) return json(400, { code: "bad_request", message: "bad frames" });
      for (const f of frames) if ("bytes" in f && !this.blobs.has(user + ":" + f.hash)) this.blobs.set(user + ":" + f.hash, f.bytes);
      return json(201, { blobs });
    }
    if (route.startsWith("/blobs/")) {
      const key = user + ":" + route.slice("/blobs/".length);
      if (method === "PUT") {
        const bytes = body instanceof Uint8Array ? body : new Uint8Array(0);
        if (!this.blobs.has(key)) this.blobs.set(key, bytes.slice());
        return json(201, { hash: route.slice(7), size: bytes.length });
      }
      const b = this.blobs.get(key);
      if (!b) return json(404, { code: "not_found", message: "blob 不存在" });
      return new Response(b.slice(), { status: 200, headers: { "Content-Type": "application/octet-stream" } });
    }
    if (route === "/sync/push" && method === "POST") {
      const req = JSON.parse(text) as { vault_id: number; changes: { client_change_id: string; path: string; op: string; blob_hash?: string; base_version: number }[] };
      if (!own(req.vault_id)) return json(403, { code: "forbidden", message: "vault 不存在或不属于你" });
      const results = req.changes.map((c) => this.apply(req.vault_id, user, device, c));
      return json(200, { results });
    }
    if (route === "/sync/changes" && method === "GET") {
      const vault = Number(url.searchParams.get("vault_id"));
      if (!own(vault)) return json(403, { code: "forbidden", message: "vault_id 无效或不属于你" });
      const cursor = Number(url.searchParams.get("cursor") ?? 0) || 0;
      let limit = Number(url.searchParams.get("limit"));
      if (!(limit >= 1 && limit <= 1000)) limit = 500;
      const changes = this.log.filter((e) => e.vault === vault && e.seq > cursor).slice(0, limit);
      return json(200, {
        changes: changes.map((e) => ({ seq: e.seq, path: e.path, op: e.op, ...(e.hash ? { blob_hash: e.hash } : {}), version: e.version, device_id: e.device, created_at: e.at })),
        next_cursor: changes.length ? changes[changes.length - 1].seq : cursor,
      });
    }
    if (route === "/sync/history" && method === "GET") {
      const vault = Number(url.searchParams.get("vault_id"));
      if (!own(vault)) return json(403, { code: "forbidden", message: "vault_id 无效或不属于你" });
      const p = url.searchParams.get("path");
      if (!validPath(p)) return json(400, { code: "invalid_path", message: "path 无效" });
      let limit = Number(url.searchParams.get("limit"));
      if (!(limit >= 1 && limit <= 200)) limit = 50;
      const versions = this.log
        .filter((e) => e.vault === vault && e.path === p)
        .reverse()
        .slice(0, limit)
        .map((e) => ({ version: e.version, op: e.op, ...(e.hash ? { blob_hash: e.hash } : {}), size: this.blobs.get(user + ":" + e.hash)?.length ?? 0, device_id: e.device, created_at: e.at }));
      return json(200, { versions });
    }
    return json(501, { code: "not_implemented", message: "尚未实现" });
  };

  private apply(vault: number, user: number, device: string, c: { client_change_id: string; path: string; op: string; blob_hash?: string; base_version: number }) {
    const id = c.client_change_id;
    if (!validPath(c.path)) return { client_change_id: id, status: "rejected", reason: "invalid_path" };
    if (c.op !== "upsert" && c.op !== "delete") return { client_change_id: id, status: "rejected", reason: "invalid_op" };
    if (c.op === "upsert" && !c.blob_hash) return { client_change_id: id, status: "rejected", reason: "missing_blob_hash" };
    const hk = vault + ":" + c.path;
    const head = this.heads.get(hk);
    if (this.replays.has(device + ":" + id)) return { client_change_id: id, status: "accepted", ...(head ? { version: head.version } : {}), ...(head?.hash ? { server_blob_hash: head.hash } : {}) };
    const cur = head?.version ?? 0;
    if (c.base_version !== cur) return { client_change_id: id, status: "conflict", ...(cur ? { server_version: cur } : {}), ...(head?.hash ? { server_blob_hash: head.hash } : {}) };
    if (c.op === "upsert" && !this.blobs.has(user + ":" + c.blob_hash)) return { client_change_id: id, status: "rejected", reason: "unknown_blob" };
    const version = cur + 1;
    this.heads.set(hk, { version, hash: c.blob_hash ?? "", deleted: c.op === "delete" });
    this.log.push({ seq: ++this.seq, vault, path: c.path, op: c.op as "upsert" | "delete", hash: c.blob_hash ?? "", version, device, at: new Date().toISOString() });
    this.replays.add(device + ":" + id);
    return { client_change_id: id, status: "accepted", version };
  }

  private async mcp(headers: Headers, text: string): Promise<Response> {
    const user = this.mcpTokens.get((headers.get("Authorization") ?? "").replace(/^Bearer /, ""));
    if (user === undefined) return json(401, { code: "unauthorized", message: "令牌无效或已撤销" });
    const req = JSON.parse(text) as { id: number; params: { name: string; arguments: { vault_id: number; path: string; content: string } } };
    const a = req.params.arguments;
    const bytes = new TextEncoder().encode(a.content);
    const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
    const hash = [...digest].map((b) => b.toString(16).padStart(2, "0")).join("");
    this.blobs.set(user + ":" + hash, bytes);
    const head = this.heads.get(a.vault_id + ":" + a.path);
    const r = this.apply(a.vault_id, user, "mcp", { client_change_id: "mcp-" + ++this.ids, path: a.path, op: "upsert", blob_hash: hash, base_version: head?.version ?? 0 });
    return json(200, { jsonrpc: "2.0", id: req.id, result: { content: [{ text: JSON.stringify(r), type: "text" }] } });
  }
}
