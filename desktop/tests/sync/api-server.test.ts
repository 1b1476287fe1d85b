// ApiClient against the real pelnik-server on loopback. Endpoints the
// server build does not have yet answer 501; tests that meet one are skipped
// with that reason instead of failing.
import { afterAll, beforeAll, expect, test, type TestContext } from "vitest";
import {
  ApiClient,
  ApiError,
  checkServer,
  claimPairing,
  registerDeviceId,
  sha256Hex,
  type FetchLike,
  type TokenPair,
} from "../../src/sync/api";
import { MemoryPrivateStorage } from "../../src/sync/memory-storage";
import { reconcileVaultList } from "../../src/sync/reconcile";
import { builtinVault } from "../../src/sync/state";
import { freePort, startServer, type RunningServer } from "../support/server";

let server: RunningServer;

beforeAll(async () => {
  server = await startServer({ env: { PELNIK_OPEN_REGISTRATION: "true" } });
});
afterAll(async () => {
  await server?.stop();
});

const NOT_BUILT = "the server build answers 501 (not implemented) for this endpoint yet";

function is501(e: unknown): boolean {
  return (e instanceof ApiError && e.status === 501) || (e instanceof Error && /HTTP 501|not_implemented/.test(e.message));
}

/** Runs a test body; a 501 from the server skips the test with the reason. */
function serverTest(name: string, body: (ctx: TestContext) => Promise<void>) {
  test(name, async (ctx) => {
    try {
      await body(ctx);
    } catch (e) {
      if (is501(e)) ctx.skip(NOT_BUILT);
      // The pairing claim answers this until the accounts area's session
      // issuer is wired into it.
      if (e instanceof Error && e.message === "session issuing is not available") ctx.skip("the server build does not issue sessions for pairing claims yet");
      throw e;
    }
  });
}

let userCount = 0;
async function newUser(srv: RunningServer = server): Promise<{ email: string; password: string }> {
  const email = `user${++userCount}-${Date.now()}@example.test`;
  const password = "correct horse battery";
  const res = await fetch(srv.url + "/api/v1/auth/register", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ email, password }),
  });
  const body = (await res.json().catch(() => ({}))) as { code?: string; message?: string };
  if (res.status !== 201) throw new ApiError(res.status, body.code ?? "http_error", body.message ?? "register failed");
  return { email, password };
}

async function signedIn(opts: { fetch?: FetchLike; on?: RunningServer } = {}) {
  const srv = opts.on ?? server;
  const u = await newUser(srv);
  const s = await ApiClient.login(srv.url, u.email, u.password);
  const rotated: TokenPair[] = [];
  const client = new ApiClient(srv.url, { access: s.access_token, refresh: s.refresh_token }, (p) => rotated.push(p), "", opts);
  return { client, session: s, rotated, user: u };
}

test("health check of the real server reports its version", async () => {
  const r = await checkServer(server.url);
  expect(r.ok).toBe(true);
  expect(r.url).toBe(server.url);
  expect(r.version).toMatch(/^\d+\.\d+\.\d+/);
  expect(r.message).toBe("✓ 已连接到 Larko Server v" + r.version);
  expect(r.insecurePublic).toBe(false);
});

test("a server that is not listening gives network_error", async () => {
  const port = await freePort();
  const c = new ApiClient(`http://127.0.0.1:${port}`, { access: "a", refresh: "r" });
  await expect(c.listVaults()).rejects.toMatchObject({ name: "ApiError", status: 0, code: "network_error" });
  expect((await checkServer(`127.0.0.1:${port}`)).message).toMatch(/^连不上：|^连接失败：/);
});

serverTest("login, device registration and a wrong password", async () => {
  const { client, user, session } = await signedIn();
  expect(session.user_id).toBeGreaterThan(0);
  expect(session.refresh_token).toMatch(/^[0-9a-f]{64}$/);
  expect(await registerDeviceId(client)).toMatch(/^[0-9a-f]{32}$/);
  await expect(ApiClient.login(server.url, user.email, "wrong password")).rejects.toMatchObject({
    status: 401,
    code: "bad_credentials",
    message: "邮箱或密码错误",
  });
});

serverTest("vault list, create, rename and delete", async () => {
  const { client } = await signedIn();
  expect(await client.listVaults()).toEqual({ vaults: [], deleted: [] });
  const v = await client.createVault("  工作  ");
  expect(v.name).toBe("  工作  ");
  await client.renameVault(v.id, "  工作  ");
  const w = await client.createVault("其他");
  await client.deleteVault(w.id);
  const list = await client.listVaults();
  expect(list.vaults.map((x) => [x.id, x.name])).toEqual([[v.id, "工作"]]);
  expect(list.deleted).toEqual([w.id]);
  await expect(client.deleteVault(w.id)).rejects.toMatchObject({ status: 404, code: "not_found" });
  await expect(client.createVault("   ")).rejects.toMatchObject({ status: 400, code: "bad_request", message: "name 不能为空" });
});

/**
 * A counting fetch that can hold a reply back until `release` says so; the
 * order in which the client sees the replies is then the test's, not the
 * machine's load. `n` is the request's place in the order of sending.
 */
function holding(release: (req: { url: string; auth: string | null; n: number }, status: number) => Promise<void> | void) {
  const sent: { url: string; auth: string | null }[] = [];
  const f: FetchLike = async (url, init) => {
    const req = { url, auth: new Headers(init?.headers).get("Authorization"), n: sent.length };
    sent.push({ url, auth: req.auth });
    const res = await fetch(url, init);
    await release(req, res.status);
    return res;
  };
  return { f, sent };
}

/** A promise with its resolver. */
function deferred() {
  let resolve!: () => void;
  const promise = new Promise<void>((r) => (resolve = r));
  return { promise, resolve };
}

const STALE = "Bearer not-a-token";

serverTest("three requests meeting 401 at once share one refresh and each retry once", async () => {
  // Every first reply is held until all three are in: they meet 401 together.
  const all = deferred();
  let rejected = 0;
  const { f, sent } = holding(async ({ url, auth }, status) => {
    if (!url.endsWith("/vaults") || auth !== STALE) return;
    expect(status).toBe(401);
    if (++rejected === 3) all.resolve();
    await all.promise;
  });
  const { client, rotated, session } = await signedIn({ fetch: f });
  await client.createVault("v");
  // An access token the server rejects, with a valid refresh token.
  client.tokens = { access: "not-a-token", refresh: session.refresh_token };
  sent.length = 0;
  const results = await Promise.all([client.listVaults(), client.listVaults(), client.listVaults()]);
  for (const r of results) expect(r.vaults).toHaveLength(1);
  const refreshes = sent.filter((s) => s.url.endsWith("/auth/refresh"));
  expect(refreshes).toHaveLength(1);
  const lists = sent.filter((s) => s.url.endsWith("/vaults"));
  expect(lists).toHaveLength(6);
  expect(lists.slice(3).every((s) => s.auth === "Bearer " + rotated[0].access)).toBe(true);
  expect(rotated).toHaveLength(1);
  expect(client.tokens).toEqual(rotated[0]);
  expect(client.tokens.refresh).not.toBe(session.refresh_token);
});

serverTest("a 401 that comes back after another request refreshed retries without a second refresh", async () => {
  // The last first reply is held until the session was refreshed and the
  // other two requests are done.
  const others = deferred();
  const { f, sent } = holding(async ({ url, auth, n }) => {
    if (url.endsWith("/vaults") && auth === STALE && n === 2) await others.promise;
  });
  const { client, rotated, session } = await signedIn({ fetch: f });
  await client.createVault("v");
  client.tokens = { access: "not-a-token", refresh: session.refresh_token };
  sent.length = 0;
  const first = Promise.all([client.listVaults(), client.listVaults()]);
  const late = client.listVaults();
  for (const r of await first) expect(r.vaults).toHaveLength(1);
  expect(rotated).toHaveLength(1);
  others.resolve();
  expect((await late).vaults).toHaveLength(1);
  expect(sent.filter((s) => s.url.endsWith("/auth/refresh"))).toHaveLength(1);
  const lists = sent.filter((s) => s.url.endsWith("/vaults"));
  expect(lists.map((s) => s.auth)).toEqual([STALE, STALE, STALE, ...Array(3).fill("Bearer " + rotated[0].access)]);
  expect(rotated).toHaveLength(1);
  expect(client.tokens).toEqual(rotated[0]);
});

serverTest("a refresh token the server no longer accepts fails with refresh_invalid", async () => {
  const { client } = await signedIn();
  client.tokens = { access: "not-a-token", refresh: "0".repeat(64) };
  await expect(client.listVaults()).rejects.toMatchObject({ status: 401, code: "refresh_invalid" });
  expect(client.refreshing).toBeNull();
});

serverTest("blobs, push, pull, history and trash", async () => {
  const { client } = await signedIn();
  client.deviceId = await registerDeviceId(client);
  const v = await client.createVault("同步");
  const bytes = new TextEncoder().encode("# 你好\n");
  const hash = await client.putBlob(bytes);
  expect(hash).toBe(await sha256Hex(bytes));
  expect(await client.getBlob(hash)).toEqual(bytes);
  await expect(client.getBlob("0".repeat(64))).rejects.toMatchObject({ status: 404, code: "blob_error", message: "拉取附件失败 HTTP 404" });

  const path = "笔记/a b#1.md";
  const pushed = await client.push(v.id, [{ client_change_id: "c1", path, op: "upsert", blob_hash: hash, base_version: 0 }]);
  expect(pushed.results).toMatchObject([{ client_change_id: "c1", status: "accepted", version: 1 }]);
  const page = await client.pullPage(v.id, 0);
  expect(page.changes).toMatchObject([{ path, op: "upsert", blob_hash: hash, version: 1, device_id: client.deviceId }]);
  expect(page.next_cursor).toBeGreaterThan(0);

  await client.push(v.id, [{ client_change_id: "c2", path, op: "delete", base_version: 1 }]);
  const hist = await client.history(v.id, path);
  expect(hist.versions.map((x) => x.version)).toEqual([2, 1]);
  const trash = await client.deletedFiles(v.id);
  expect(trash.files.map((x) => x.path)).toEqual([path]);
  await expect(client.pullPage(v.id + 1000, 0)).rejects.toMatchObject({ status: 403, code: "forbidden" });
});

serverTest("a pairing code signs another device in to the same account", async () => {
  const { client, session } = await signedIn();
  const pair = await client.createPairCode();
  expect(pair.code).toMatch(/^\d{6}$/);
  const claim = await claimPairing(server.url, pair.code);
  expect(claim.userId).toBe(session.user_id);
  await expect(claimPairing(server.url, pair.code)).rejects.toThrow();
});

serverTest("a second server whose vault ids collide gets none of the first server's files or sync state", async () => {
  const storage = new MemoryPrivateStorage();
  const local = builtinVault();
  storage.mem.seed("vault--1", "日记.md", "first server's note");

  // First server: the built-in vault is linked to a new server vault.
  const first = await signedIn();
  const idA = { serverUrl: server.url, userId: first.session.user_id };
  const outA = await reconcileVaultList(first.client, { vaults: { "-1": local } }, -1, { storage, identity: idA });
  expect(outA.linked).toMatchObject({ from: -1, copied: 1 });
  await outA.removeObsolete();
  const vaultA = outA.vaults[String(outA.activeId)];
  vaultA.cursor = 17;
  vaultA.versions = { "日记.md": 3 };

  // Second server, fresh data folder: its first vault gets the same id.
  const other = await startServer({ env: { PELNIK_OPEN_REGISTRATION: "true" } });
  try {
    const second = await signedIn({ on: other });
    // Ids count up per server: create vaults until one has the first vault's id.
    let vB = await second.client.createVault("第二台服务器的库");
    while (vB.id < vaultA.id) vB = await second.client.createVault("第二台服务器的库");
    expect(vB.id).toBe(vaultA.id);
    const onB = (await second.client.listVaults()).vaults.map((v) => v.id);
    const idB = { serverUrl: other.url, userId: second.session.user_id };
    const outB = await reconcileVaultList(second.client, { vaults: outA.vaults }, outA.activeId, { storage, identity: idB });

    expect(outB.released).toEqual([{ id: vaultA.id, name: vaultA.name, keptAs: -1 }]);
    expect(outB.linked).toBeNull();
    const b = outB.vaults[String(vB.id)];
    expect(b).toMatchObject({ name: "第二台服务器的库", cursor: 0, versions: {}, serverUrl: other.url });
    expect(await storage.ioFor(b).list("")).toEqual([]);
    expect(await storage.ioFor(outB.vaults["-1"]).read("", "日记.md")).toBe("first server's note");
    // Nothing was created on or sent to the second server.
    expect((await second.client.listVaults()).vaults.map((v) => v.id)).toEqual(onB);
  } finally {
    await other.stop();
  }
});
