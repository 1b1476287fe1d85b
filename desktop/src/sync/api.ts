// The interface's only way to the sync server: address helpers, the health
// check, the error type of every HTTP failure and the signed-in client that
// shares one token refresh among all requests in flight.

import { BLOB_FRAMES_TYPE, decodeFrames, encodeFramesBody, isBytes, uploadBytes, type FetchedBlob, type UploadBytes } from "./blob-frames";
import { refreshShared, type LockFn, type TokenShare } from "./token-share";

export const networkHint =
  "可能是①服务端版本太旧（v0.11.5 起才允许桌面/手机跨域访问，升级服务端即可）；②域名解析失败或服务没启动；③被防火墙/代理拦了。先用浏览器直接打开这个地址试试：能看到状态页就说明是第①种。";

export const DEFAULT_SERVER_URL = "";

export class ApiError extends Error {
  readonly status: number;
  readonly code: string;
  constructor(status: number, code: string, message: string) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    this.code = code;
  }
}

export interface TokenPair {
  access: string;
  refresh: string;
}

/** Reply of login, refresh and pairing claim. */
export interface Session {
  access_token: string;
  refresh_token: string;
  user_id: number;
}

export interface VaultInfo {
  id: number;
  name: string;
  created_at?: string;
}
export interface VaultListResponse {
  vaults: VaultInfo[];
  deleted?: number[];
}
export interface VaultCreateResponse {
  id: number;
  name: string;
}
export interface DeviceResponse {
  device_id: string;
}
export interface PushChange {
  client_change_id: string;
  path: string;
  op: "upsert" | "delete";
  blob_hash?: string;
  base_version: number;
}
export interface PushResult {
  client_change_id: string;
  status: "accepted" | "conflict" | "rejected";
  version: number;
  server_version?: number;
  server_blob_hash?: string;
  reason?: string;
}
export interface PushResponse {
  results: PushResult[];
}
export interface Change {
  seq: number;
  path: string;
  op: "upsert" | "delete";
  blob_hash: string;
  version: number;
  device_id: string;
  created_at: string;
}
export interface PullResponse {
  changes: Change[];
  next_cursor: number;
}
export interface HistoryVersion {
  version: number;
  op: string;
  blob_hash: string;
  size: number;
  device_id: string;
  created_at: string;
}
export interface HistoryResponse {
  versions: HistoryVersion[];
}
export interface DeletedFile {
  path: string;
  version: number;
  blob_hash: string;
  size: number;
  deleted_at: string;
}
export interface DeletedResponse {
  files: DeletedFile[];
}
export interface PairCreateResponse {
  code: string;
  expires_in: number;
}
export interface McpTokenCreateResponse {
  id: number;
  name: string;
  token: string;
  [k: string]: unknown;
}
export interface McpTokenListResponse {
  tokens: { id: number; name: string; [k: string]: unknown }[];
  [k: string]: unknown;
}

export type FetchLike = (input: string, init?: RequestInit) => Promise<Response>;

function defaultFetch(): FetchLike {
  // Bound so that browsers do not complain about an unbound window.fetch.
  return (input, init) => globalThis.fetch(input, init);
}

// ---------------------------------------------------------------------------
// Address helpers

// Hosts reached over plain HTTP, each with an optional ":" and port digits:
// localhost, the loopback and private ranges, and any dotted quad.
const plainHttpHost =
  /^(?:localhost|127\.\d+\.\d+\.\d+|10\.\d+\.\d+\.\d+|192\.168\.\d+\.\d+|172\.(?:1[6-9]|2\d|3[01])\.\d+\.\d+|\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})(?::\d+)?$/i;

/** Turns a typed server address into a URL (scheme added, trailing slashes gone). */
export function normalizeServerUrl(typed: string): string {
  const t = String(typed ?? "").trim().replace(/\/+$/, "");
  if (t === "") return "";
  if (/^https?:\/\//i.test(t)) return t;
  if (plainHttpHost.test(t)) return "http://" + t;
  return "https://" + t;
}

/** The API base of a server URL: without trailing slashes, ending "/api/v1". */
export function apiBase(serverUrl: string): string {
  const t = String(serverUrl ?? "").trim().replace(/\/+$/, "");
  return t.endsWith("/api/v1") ? t : t + "/api/v1";
}

/** Plain HTTP to an address that is not loopback, private or ".local". */
export function isInsecurePublic(url: string): boolean {
  let u: URL;
  try {
    u = new URL(url);
  } catch {
    return false;
  }
  if (u.protocol !== "http:") return false;
  const h = u.hostname.toLowerCase();
  if (h === "localhost" || h === "127.0.0.1") return false;
  if (h.startsWith("192.168.") || h.startsWith("10.")) return false;
  const m = /^172\.(\d+)\./.exec(h);
  if (m && Number(m[1]) >= 16 && Number(m[1]) <= 31) return false;
  if (h.endsWith(".local")) return false;
  return true;
}

/** True when two server URLs address the same API. */
export function sameServer(a: string, b: string): boolean {
  const norm = (s: string) => {
    const base = apiBase(normalizeServerUrl(s));
    try {
      const u = new URL(base);
      return `${u.protocol}//${u.host}${u.pathname}`.toLowerCase();
    } catch {
      return base.toLowerCase();
    }
  };
  return norm(a) === norm(b);
}

// ---------------------------------------------------------------------------
// Health check

export interface HealthCheck {
  ok: boolean;
  url: string;
  version?: string;
  message: string;
  insecurePublic?: boolean;
}

function errMessage(e: unknown): string {
  if (e instanceof Error) return e.message;
  return String(e);
}

export async function checkServer(typed: string, fetchImpl: FetchLike = defaultFetch()): Promise<HealthCheck> {
  const url = normalizeServerUrl(typed);
  // A scheme alone ("https://" while typing) loses its slashes to the
  // normalisation; it is no address either.
  const bare = String(typed ?? "").trim().replace(/\/+$/, "");
  if (url === "" || url === "http://" || url === "https://" || /^https?:?$/i.test(bare)) {
    return { ok: false, url, message: "请先填写服务器地址" };
  }
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), 5000);
  try {
    const res = await fetchImpl(url + "/healthz", { signal: ctl.signal });
    // The body is not needed; release it.
    res.body?.cancel().catch(() => undefined);
    if (res.status >= 200 && res.status < 300) {
      const version = res.headers.get("X-Larko-Version") ?? undefined;
      const out: HealthCheck = {
        ok: true,
        url,
        message: "✓ 已连接到 Larko Server" + (version ? " v" + version : ""),
        insecurePublic: isInsecurePublic(url),
      };
      if (version) out.version = version;
      return out;
    }
    return { ok: false, url, message: "服务端响应异常（HTTP " + res.status + "），确认这是 Larko Server 的地址" };
  } catch (e) {
    const msg = errMessage(e);
    const low = msg.toLowerCase() + " " + (e instanceof Error ? e.name.toLowerCase() : "");
    if (low.includes("abort")) {
      return { ok: false, url, message: "连接超时：服务端没响应。检查它是否已启动、防火墙是否放行端口" };
    }
    if (low.includes("failed to fetch") || low.includes("network") || low.includes("load failed") || low.includes("fetch failed")) {
      return { ok: false, url, message: "连不上：" + (deviceOffline() ? OFFLINE_TEXT : networkHint) };
    }
    return { ok: false, url, message: "连接失败：" + msg };
  } finally {
    clearTimeout(timer);
  }
}

// ---------------------------------------------------------------------------
// Small helpers

function hex(bytes: Uint8Array): string {
  let s = "";
  for (let i = 0; i < bytes.length; i++) s += bytes[i].toString(16).padStart(2, "0");
  return s;
}

/**
 * SHA-256 of exactly the bytes of the view (not the whole buffer behind it):
 * `digest` takes the view as it is, so a large file is not copied first.
 */
export async function sha256Hex(bytes: Uint8Array): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", bytes as Uint8Array<ArrayBuffer>);
  return hex(new Uint8Array(digest));
}

export function newUuid(): string {
  if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = hex(b);
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

async function readJson(res: Response): Promise<unknown> {
  let text: string;
  try {
    text = await res.text();
  } catch {
    return null;
  }
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

function member(body: unknown, key: string): unknown {
  return body !== null && typeof body === "object" && !Array.isArray(body) ? (body as Record<string, unknown>)[key] : undefined;
}

function textMember(body: unknown, key: string): string | undefined {
  const v = member(body, key);
  return typeof v === "string" && v !== "" ? v : undefined;
}

/** Whether the browser says this device has no network at all. */
export function deviceOffline(): boolean {
  return (globalThis as { navigator?: { onLine?: boolean } }).navigator?.onLine === false;
}

/** What a transport failure means, in words; other failures keep their message. */
export function transportCause(e: unknown): string {
  const msg = errMessage(e);
  if (/failed to fetch|networkerror|load failed|fetch failed|network request failed/i.test(msg)) return "请求没能到达任何服务器";
  return msg;
}

const OFFLINE_TEXT = "这台设备现在没有联网。联网后再试，笔记都在本机，不会丢。";

function networkError(e: unknown): ApiError {
  // Offline, guesses about the server would only mislead.
  if (deviceOffline()) return new ApiError(0, "network_error", "连不上服务器（这台设备现在没有联网）。" + OFFLINE_TEXT.slice(OFFLINE_TEXT.indexOf("联网后")));
  return new ApiError(0, "network_error", "连不上服务器（" + transportCause(e) + "）。" + networkHint);
}

// ---------------------------------------------------------------------------
// Pairing claim and device registration

export interface PairingClaim {
  accessToken: string;
  refreshToken: string;
  userId: number;
}

export async function claimPairing(serverUrl: string, code: string, fetchImpl: FetchLike = defaultFetch()): Promise<PairingClaim> {
  const res = await fetchImpl(apiBase(serverUrl) + "/pairing/claim?code=" + encodeURIComponent(code), { method: "POST" });
  let body = await readJson(res);
  if (body === null || typeof body !== "object") body = {};
  if (res.status < 200 || res.status >= 300) {
    throw new Error(textMember(body, "message") ?? "配对失败（HTTP " + res.status + "）");
  }
  const access = member(body, "access_token");
  const refresh = member(body, "refresh_token");
  const userId = member(body, "user_id");
  if (typeof access !== "string" || !access || typeof refresh !== "string" || !refresh || typeof userId !== "number") {
    throw new Error("配对失败：服务端的回复缺少登录信息");
  }
  return { accessToken: access, refreshToken: refresh, userId };
}

/**
 * The device id for a new session: the server's, or "local-" and a random
 * UUID when registration fails for any reason. Token rotations during the
 * call reach onTokensRotated as usual.
 */
export async function registerDeviceId(client: ApiClient): Promise<string> {
  try {
    const r = await client.registerDevice();
    const id = member(r, "device_id");
    if (typeof id === "string" && id !== "") return id;
  } catch {
    // fall through to a local id
  }
  return "local-" + newUuid();
}

// ---------------------------------------------------------------------------
// The client

/** A server from before batched blob transfers answers their routes so. */
function batchRouteMissing(status: number): boolean {
  return status === 404 || status === 405 || status === 501;
}

export interface ApiClientOptions {
  fetch?: FetchLike;
  /** The stored pair other tabs of the profile share; refreshes then run under its lock. */
  share?: TokenShare;
  /** The lock around a shared refresh (Web Locks by default). */
  lock?: LockFn;
  /** Whether blobs move in batches where the server can (tests of the blob-by-blob routes turn it off). */
  batchBlobs?: boolean;
}

export class ApiClient {
  readonly baseUrl: string;
  tokens: TokenPair;
  onTokensRotated: (pair: TokenPair) => void;
  deviceId: string;
  refreshing: Promise<void> | null = null;
  /** Cleared for good once the server turns out to have no batch routes. */
  batchBlobs: boolean;
  private readonly fetchImpl: FetchLike;
  private readonly share?: TokenShare;
  private readonly lock?: LockFn;
  /** The access token of a pair taken from another tab that no request has used yet. */
  private untried: string | null = null;

  constructor(
    serverUrl: string,
    tokens: TokenPair,
    onTokensRotated: (pair: TokenPair) => void = () => undefined,
    deviceId = "",
    opts: ApiClientOptions = {},
  ) {
    this.baseUrl = apiBase(serverUrl);
    this.tokens = { access: tokens.access, refresh: tokens.refresh };
    this.onTokensRotated = onTokensRotated;
    this.deviceId = deviceId;
    this.fetchImpl = opts.fetch ?? defaultFetch();
    this.batchBlobs = opts.batchBlobs ?? true;
    this.share = opts.share;
    this.lock = opts.lock;
  }

  /** Takes a pair another tab stored (a rotation there); the owner keeps it in memory. */
  adoptTokens(pair: TokenPair): void {
    if (pair.access === this.tokens.access && pair.refresh === this.tokens.refresh) return;
    this.tokens = { access: pair.access, refresh: pair.refresh };
  }

  /** Password login; needs no client. Transport failures are passed up. */
  static async login(serverUrl: string, email: string, password: string, opts: ApiClientOptions = {}): Promise<Session> {
    const f = opts.fetch ?? defaultFetch();
    // Through apiBase, so an address typed with "/api/v1" still reaches the login route.
    const res = await f(apiBase(serverUrl) + "/auth/login", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ email, password }),
    });
    const body = await readJson(res);
    const ok = res.status >= 200 && res.status < 300;
    const access = member(body, "access_token");
    if (!ok || typeof access !== "string" || access === "") {
      // Without a message of the server's own, the status is the cause.
      const cause = res.status === 404 ? "（这个地址上没有 Larko Server 的登录接口，HTTP 404）" : ok ? "" : `（HTTP ${res.status}）`;
      throw new ApiError(res.status, textMember(body, "code") ?? "login_failed", textMember(body, "message") ?? "登录失败" + cause);
    }
    const refresh = member(body, "refresh_token");
    const userId = member(body, "user_id");
    if (typeof refresh !== "string" || refresh === "" || typeof userId !== "number") {
      throw new ApiError(res.status, "login_failed", "登录失败");
    }
    return { access_token: access, refresh_token: refresh, user_id: userId };
  }

  /** One request with the session headers; transport failures are passed up. */
  raw(path: string, init: RequestInit = {}): Promise<Response> {
    const headers = new Headers(init.headers);
    headers.set("Authorization", "Bearer " + this.tokens.access);
    if (this.deviceId) headers.set("X-Device-Id", this.deviceId);
    return this.fetchImpl(this.baseUrl + path, { ...init, headers });
  }

  async rawNet(path: string, init: RequestInit = {}): Promise<Response> {
    try {
      return await this.raw(path, init);
    } catch (e) {
      throw networkError(e);
    }
  }

  /** The one refresh shared by every request that meets 401 while it runs. */
  ensureRefreshed(): Promise<void> {
    if (this.refreshing) return this.refreshing;
    const refused = this.tokens.access;
    const run = async () => {
      const share = this.share;
      if (!share) return this.rotate(await this.refreshRequest(this.tokens.refresh));
      // Tabs of one profile share the pair: one refresh at a time across
      // them, from the newest stored refresh token, never a retired one.
      const out = await refreshShared(
        this.tokens,
        share,
        (token) => this.refreshRequest(token),
        () => new ApiError(401, "refresh_invalid", "已在另一个标签页退出登录"),
        { lock: this.lock, refused, adopt: (pair) => this.rotate(pair) },
      );
      this.untried = out.kind === "adopted" ? out.pair.access : null;
      this.rotate(out.pair);
    };
    const p = run().finally(() => {
      if (this.refreshing === p) this.refreshing = null;
    });
    this.refreshing = p;
    return p;
  }

  private rotate(pair: TokenPair): void {
    if (pair.access === this.tokens.access && pair.refresh === this.tokens.refresh) return;
    this.tokens = { ...pair };
    try {
      this.onTokensRotated({ ...pair });
    } catch {
      // the owner's persistence problem must not fail the request
    }
  }

  /** Trades a refresh token for a new pair. */
  private async refreshRequest(refreshToken: string): Promise<TokenPair> {
    let res: Response;
    try {
      res = await this.fetchImpl(this.baseUrl + "/auth/refresh", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ refresh_token: refreshToken }),
      });
    } catch (e) {
      // A refresh that never reached the server is retryable, like any
      // other request that could not be sent.
      throw networkError(e);
    }
    const body = await readJson(res);
    const access = member(body, "access_token");
    const refresh = member(body, "refresh_token");
    const ok = res.status >= 200 && res.status < 300;
    if (!ok || typeof access !== "string" || !access || typeof refresh !== "string" || !refresh) {
      throw new ApiError(res.status, textMember(body, "code") ?? "refresh_failed", textMember(body, "message") ?? "刷新登录态失败");
    }
    return { access, refresh };
  }

  /** Runs a request, refreshing the session once on 401. */
  private async send(path: string, init: RequestInit): Promise<Response> {
    const sentWith = this.tokens.access;
    let res = await this.rawNet(path, init);
    if (res.status === 401 && this.tokens.refresh !== "") {
      res.body?.cancel().catch(() => undefined);
      // A request whose 401 comes back after another one already refreshed
      // the session just retries with the new token.
      if (this.tokens.access === sentWith) await this.ensureRefreshed();
      const retriedWith = this.tokens.access;
      res = await this.rawNet(path, init);
      // A pair taken from another tab was not this tab's refresh: when the
      // server refuses its access token as well, its refresh token is traded
      // once (the newest one, so nothing retired is presented).
      if (res.status === 401 && retriedWith === this.untried) {
        this.untried = null;
        res.body?.cancel().catch(() => undefined);
        if (this.tokens.access === retriedWith) await this.ensureRefreshed();
        res = await this.rawNet(path, init);
      }
    }
    return res;
  }

  /** The JSON call behind every method except the blob transfers. */
  async req<T = unknown>(path: string, init: RequestInit = {}): Promise<T> {
    const res = await this.send(path, init);
    const body = await readJson(res);
    if (res.status < 200 || res.status >= 300) {
      throw new ApiError(res.status, textMember(body, "code") ?? "http_error", textMember(body, "message") ?? (res.statusText || "HTTP " + res.status));
    }
    return body as T;
  }

  private json<T>(method: string, path: string, body?: unknown): Promise<T> {
    if (body === undefined) return this.req<T>(path, { method });
    return this.req<T>(path, { method, headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  }

  listVaults() {
    return this.json<VaultListResponse>("GET", "/vaults");
  }
  createVault(name: string) {
    return this.json<VaultCreateResponse>("POST", "/vaults", { name });
  }
  renameVault(id: number, name: string) {
    return this.json<unknown>("PATCH", `/vaults/${id}`, { name });
  }
  deleteVault(id: number) {
    return this.json<unknown>("DELETE", `/vaults/${id}`);
  }
  registerDevice() {
    return this.json<DeviceResponse>("POST", "/devices");
  }
  push(vaultId: number, changes: PushChange[]) {
    return this.json<PushResponse>("POST", "/sync/push", { vault_id: vaultId, changes });
  }
  pullPage(vaultId: number, cursor: number, limit = 500) {
    return this.json<PullResponse>("GET", `/sync/changes?vault_id=${vaultId}&cursor=${cursor}&limit=${limit}`);
  }
  history(vaultId: number, path: string, limit = 50) {
    return this.json<HistoryResponse>("GET", `/sync/history?vault_id=${vaultId}&path=${encodeURIComponent(path)}&limit=${limit}`);
  }
  deletedFiles(vaultId: number) {
    return this.json<DeletedResponse>("GET", `/sync/deleted?vault_id=${vaultId}`);
  }
  createPairCode() {
    return this.json<PairCreateResponse>("POST", "/pairing/create");
  }
  createMcpToken(name: string) {
    return this.json<McpTokenCreateResponse>("POST", "/mcp/tokens", { name });
  }
  listMcpTokens() {
    return this.json<McpTokenListResponse>("GET", "/mcp/tokens");
  }
  deleteMcpToken(id: number) {
    return this.json<unknown>("DELETE", `/mcp/tokens/${id}`);
  }

  async getBlob(hash: string): Promise<Uint8Array> {
    const res = await this.send(`/blobs/${hash}`, { method: "GET" });
    if (res.status < 200 || res.status >= 300) {
      res.body?.cancel().catch(() => undefined);
      throw new ApiError(res.status, "blob_error", "拉取附件失败 HTTP " + res.status);
    }
    try {
      return new Uint8Array(await res.arrayBuffer());
    } catch (e) {
      throw networkError(e);
    }
  }

  /** Whether the server already holds the blob (a resumed upload skips it). */
  async hasBlob(hash: string): Promise<boolean> {
    const res = await this.send(`/blobs/${hash}`, { method: "HEAD" });
    res.body?.cancel().catch(() => undefined);
    if (res.status >= 200 && res.status < 300) return true;
    // A server that cannot answer the question gets the upload.
    if (res.status === 404 || res.status === 405 || res.status === 501) return false;
    throw new ApiError(res.status, "blob_error", "查询附件失败 HTTP " + res.status);
  }

  /**
   * Many blobs in one request, answered in the order asked; null when the
   * server has no such route (an older server: the caller asks blob by blob).
   */
  async fetchBlobs(hashes: readonly string[]): Promise<FetchedBlob[] | null> {
    const res = await this.send("/blobs/fetch", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ hashes }) });
    if (batchRouteMissing(res.status)) {
      res.body?.cancel().catch(() => undefined);
      this.batchBlobs = false;
      return null;
    }
    if (res.status < 200 || res.status >= 300) {
      res.body?.cancel().catch(() => undefined);
      throw new ApiError(res.status, "blob_error", "拉取附件失败 HTTP " + res.status);
    }
    let buf: Uint8Array;
    try {
      buf = new Uint8Array(await res.arrayBuffer());
    } catch (e) {
      throw networkError(e);
    }
    let got: FetchedBlob[];
    try {
      got = decodeFrames(buf);
    } catch (e) {
      throw new ApiError(502, "blob_error", "拉取附件失败：服务端的回复不完整（" + errMessage(e) + "）");
    }
    if (got.length !== hashes.length || got.some((g, i) => g.hash !== hashes[i])) {
      throw new ApiError(502, "blob_error", "拉取附件失败：服务端的回复与请求对不上");
    }
    return got;
  }

  /**
   * Uploads many blobs in one request, stored together before the reply;
   * false when the server has no such route (an older server).
   */
  async putBlobs(items: readonly { hash: string; bytes: UploadBytes }[]): Promise<boolean> {
    const body = encodeFramesBody(items);
    const res = await this.send("/blobs", { method: "POST", headers: { "Content-Type": BLOB_FRAMES_TYPE }, body: body as Uint8Array<ArrayBuffer> | Blob });
    res.body?.cancel().catch(() => undefined);
    if (batchRouteMissing(res.status)) {
      this.batchBlobs = false;
      return false;
    }
    if (res.status < 200 || res.status >= 300) {
      throw new ApiError(res.status, "blob_error", "上传附件失败 HTTP " + res.status);
    }
    return true;
  }

  /** Uploads the bytes; `hash` saves hashing them again when the caller already did. */
  async putBlob(bytes: UploadBytes, hash?: string): Promise<string> {
    hash ??= await sha256Hex(await uploadBytes(bytes));
    let body: Uint8Array<ArrayBuffer> | Blob;
    if (!isBytes(bytes)) body = bytes;
    else {
      body = new Uint8Array(bytes.byteLength);
      body.set(bytes);
    }
    const res = await this.send(`/blobs/${hash}`, { method: "PUT", body });
    res.body?.cancel().catch(() => undefined);
    if (res.status < 200 || res.status >= 300) {
      throw new ApiError(res.status, "blob_error", "上传附件失败 HTTP " + res.status);
    }
    return hash;
  }
}
