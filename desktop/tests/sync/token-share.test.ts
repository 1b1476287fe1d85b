// Two tabs of one profile, each with its own client over one stored token
// pair, against a server that keeps only the newest refresh token of a
// session: a retired token presented after its successor was used revokes
// the whole session. No tab may ever present one.
import { describe, expect, test } from "vitest";
import { ApiClient, ApiError, type TokenPair } from "../../src/sync/api";
import { AppStateStore, type AppState } from "../../src/sync/state";
import { MemoryKeyStore, TokenSealer } from "../../src/sync/token-seal";
import { accessSecondsLeft, refreshShared, type TokenShare } from "../../src/sync/token-share";
import { MemoryStorage } from "./support";

const b64url = (o: unknown) => btoa(JSON.stringify(o)).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
const jwt = (n: number, expIn: number) => `${b64url({ alg: "HS256" })}.${b64url({ sub: "1", n, exp: Math.floor(Date.now() / 1000) + expIn })}.sig`;

interface RefreshRec {
  family: number;
  parent?: string;
  successorUsed: boolean;
}

/** The server's side of sessions: rotation with reuse detection, and access tokens that can be made to expire. */
class SessionServer {
  private n = 0;
  private live = new Set<string>();
  private tokens = new Map<string, RefreshRec>();
  private revoked = new Set<number>();
  presented: string[] = [];
  accessExpiresIn = 900;

  issue(family: number, parent?: string): TokenPair {
    const pair = { access: jwt(++this.n, this.accessExpiresIn), refresh: "r" + this.n };
    this.live.add(pair.access);
    this.tokens.set(pair.refresh, { family, parent, successorUsed: false });
    return pair;
  }
  /** Every access token issued so far stops working (they expired). */
  expireAccess() {
    this.live.clear();
  }
  familyRevoked(family: number) {
    return this.revoked.has(family);
  }

  fetch = async (url: RequestInfo | URL, init?: RequestInit): Promise<Response> => {
    const u = String(url);
    const json = (status: number, body: unknown) => new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });
    if (u.endsWith("/auth/refresh")) {
      const token = (JSON.parse(String(init?.body)) as { refresh_token: string }).refresh_token;
      this.presented.push(token);
      const rec = this.tokens.get(token);
      if (!rec || this.revoked.has(rec.family)) return json(401, { code: "refresh_invalid", message: "refresh token 无效或已过期" });
      if (rec.successorUsed) {
        this.revoked.add(rec.family);
        return json(401, { code: "refresh_invalid", message: "refresh token 无效或已过期" });
      }
      if (rec.parent) this.tokens.get(rec.parent)!.successorUsed = true;
      const pair = this.issue(rec.family, token);
      return json(200, { access_token: pair.access, refresh_token: pair.refresh, user_id: 1 });
    }
    const auth = new Headers(init?.headers).get("Authorization") ?? "";
    if (!this.live.has(auth.replace(/^Bearer /, ""))) return json(401, { code: "unauthorized", message: "未登录" });
    return json(200, { vaults: [], deleted: [] });
  };
}

/** Local storage of the profile: one stored pair, or none after a sign-out. */
function profileStore(initial: TokenPair) {
  const box: { pair: TokenPair | null; reads: number } = { pair: { ...initial }, reads: 0 };
  const share: TokenShare = {
    lockName: "pelnik.session.test",
    read: async () => {
      box.reads++;
      // storage answers in its own time: another tab's turn can come between
      await new Promise((r) => setTimeout(r, 1));
      return box.pair && { ...box.pair };
    },
    store: async (p) => {
      await new Promise((r) => setTimeout(r, 1));
      if (box.pair) box.pair = { ...p };
    },
  };
  return { box, share };
}

function tabs(server: SessionServer) {
  const first = server.issue(1);
  const { box, share } = profileStore(first);
  const tab = () => new ApiClient("http://127.0.0.1:1", first, () => undefined, "dev", { fetch: (u, i) => server.fetch(u, i), share });
  return { box, a: tab(), b: tab() };
}

describe("one token pair shared by the tabs of a profile", () => {
  test("a tab left behind while the other rotated twice takes the stored pair and presents no retired token", async () => {
    const server = new SessionServer();
    const { box, a, b } = tabs(server);
    for (let i = 0; i < 2; i++) {
      server.expireAccess();
      await a.listVaults();
    }
    expect(server.presented).toEqual(["r1", "r2"]);
    server.expireAccess();
    // B still holds the first pair in memory.
    expect(b.tokens.refresh).toBe("r1");
    await b.listVaults();
    await a.listVaults();
    // Each refresh presented the newest token, each exactly once.
    expect(server.presented).toEqual(["r1", "r2", "r3"]);
    expect(server.familyRevoked(1)).toBe(false);
    expect(a.tokens).toEqual(b.tokens);
    expect(box.pair).toEqual(b.tokens);
  });

  test("two tabs meeting 401 at once send one refresh between them", async () => {
    const server = new SessionServer();
    const { a, b } = tabs(server);
    server.expireAccess();
    await Promise.all([a.listVaults(), b.listVaults(), a.listVaults(), b.listVaults()]);
    expect(server.presented).toEqual(["r1"]);
    expect(a.tokens).toEqual(b.tokens);
  });

  test("an adopted pair whose access token has run out is refreshed from its own refresh token", async () => {
    const server = new SessionServer();
    const { a, b } = tabs(server);
    server.expireAccess();
    await a.listVaults();
    server.expireAccess();
    await b.listVaults();
    expect(server.presented).toEqual(["r1", "r2"]);
    expect(server.familyRevoked(1)).toBe(false);
  });

  test("a refresh that fails after the stored pair was read leaves the tab holding that pair, not the one it retired", async () => {
    const server = new SessionServer();
    const { a, b } = tabs(server);
    server.expireAccess();
    // A's new access token has already run out by the time B reads it.
    server.accessExpiresIn = -10;
    await a.listVaults().catch(() => undefined);
    server.expireAccess();
    let offline = true;
    const real = server.fetch;
    server.fetch = async (url, init) => {
      if (offline && String(url).endsWith("/auth/refresh")) throw new TypeError("Failed to fetch");
      return real(url, init);
    };
    const err = await b.listVaults().catch((e: unknown) => e);
    expect((err as ApiError).code).toBe("network_error");
    expect(b.tokens.refresh).toBe("r2");
    offline = false;
    await b.listVaults();
    expect(server.presented).toEqual(["r1", "r2"]);
    expect(server.familyRevoked(1)).toBe(false);
  });

  test("signed out in another tab: the refresh fails as an expired session and sends nothing", async () => {
    const server = new SessionServer();
    const { box, b } = tabs(server);
    box.pair = null;
    server.expireAccess();
    const err = await b.listVaults().catch((e: unknown) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect((err as ApiError).code).toBe("refresh_invalid");
    expect(server.presented).toEqual([]);
  });

  test("a failed refresh stores nothing; the next one starts again from the stored pair", async () => {
    const server = new SessionServer();
    const { box, share } = profileStore({ access: jwt(0, -10), refresh: "held" });
    let calls = 0;
    const failing = async () => {
      calls++;
      throw new ApiError(0, "network_error", "连不上服务器");
    };
    await expect(refreshShared({ access: "x", refresh: "held" }, share, failing, () => new Error("out"))).rejects.toThrow("连不上服务器");
    expect(box.pair?.refresh).toBe("held");
    const ok = await refreshShared({ access: "x", refresh: "held" }, share, async (t) => ({ access: jwt(1, 900), refresh: t + "+1" }), () => new Error("out"));
    expect(ok.kind).toBe("refreshed");
    expect(box.pair?.refresh).toBe("held+1");
    expect(calls).toBe(1);
    void server;
  });

  test.each([
    ["a live token", jwt(1, 600), (s: number | null) => s !== null && s > 500],
    ["a run-out token", jwt(1, -5), (s: number | null) => s !== null && s < 0],
    ["no token at all", "opaque", (s: number | null) => s === null],
    ["a token whose payload is no JSON", "a.bm90IGpzb24.c", (s: number | null) => s === null],
  ])("time left of %s", (_name, token, ok) => {
    expect(ok(accessSecondsLeft(token))).toBe(true);
  });
});

describe("the stored record written by several tabs", () => {
  const account = (tokens: TokenPair) => ({ serverUrl: "http://127.0.0.1:1", email: "a@b.c", userId: 1, deviceId: "d", tokens });
  const vaults = (cursor: number): AppState["vaults"] => ({ "3": { id: 3, name: "n", cursor, versions: {}, bases: {} } });
  const twoTabs = async (first: AppState) => {
    const storage = new MemoryStorage();
    const keys = new MemoryKeyStore();
    await new AppStateStore(storage, new TokenSealer(keys)).save(first);
    const a = new AppStateStore(storage, new TokenSealer(keys));
    const b = new AppStateStore(storage, new TokenSealer(keys));
    await a.load();
    await b.load();
    return { a, b, reader: () => new AppStateStore(storage, new TokenSealer(keys)).load() };
  };

  test.each([
    [
      "rotated",
      async (a: AppStateStore): Promise<void> => {
        await a.storeTokens("http://127.0.0.1:1", 1, { access: "a2", refresh: "r2" });
      },
      { access: "a2", refresh: "r2" },
    ],
    ["signed out", (a: AppStateStore): Promise<void> => a.clearAccount(), null],
  ] as const)("a tab saving its vaults after another tab %s leaves the stored session as that tab left it", async (_what, act, expected) => {
    const { a, b, reader } = await twoTabs({ account: account({ access: "a1", refresh: "r1" }), vaults: vaults(0) });
    await act(a);
    // B still holds the first pair in memory and saves a sync's progress.
    await b.save({ account: account({ access: "a1", refresh: "r1" }), vaults: vaults(7) });
    const now = await reader();
    expect(now.vaults["3"].cursor).toBe(7);
    expect(now.account?.tokens ?? null).toEqual(expected);
  });

  test("a pair the tab got itself (a sign-in) is written; a sign-in in another tab survives a signed-out tab's save", async () => {
    const { a, b, reader } = await twoTabs({ vaults: vaults(0) });
    await a.save({ account: account({ access: "a9", refresh: "r9" }), vaults: vaults(1) });
    expect((await reader()).account?.tokens).toEqual({ access: "a9", refresh: "r9" });
    await b.save({ vaults: vaults(2) });
    const now = await reader();
    expect(now.account?.tokens).toEqual({ access: "a9", refresh: "r9" });
    expect(now.vaults["3"].cursor).toBe(2);
  });
});
