// Address helpers, the health check's texts and the client's handling of
// odd replies (a scripted fetch stands in for servers that misbehave).
import { describe, expect, test, vi } from "vitest";
import {
  ApiClient,
  ApiError,
  apiBase,
  checkServer,
  claimPairing,
  isInsecurePublic,
  networkHint,
  normalizeServerUrl,
  registerDeviceId,
  sameServer,
  sha256Hex,
  type FetchLike,
} from "../../src/sync/api";
import { insecureContextText, needsSecureContextNotice } from "../../src/sync/secure-context";
import { errText } from "../../src/workspace/errors";

describe("normalizeServerUrl", () => {
  test.each([
    ["  ", ""],
    ["", ""],
    ["///", ""],
    ["192.168.1.20:8080/", "http://192.168.1.20:8080"],
    ["8.8.8.8:80//", "http://8.8.8.8:80"],
    ["LOCALHOST:8080", "http://LOCALHOST:8080"],
    ["localhost", "http://localhost"],
    ["172.32.0.1", "http://172.32.0.1"],
    ["10.0.0.1:9", "http://10.0.0.1:9"],
    ["notes.example.com:8443", "https://notes.example.com:8443"],
    ["192.168.1.20/pelnik", "https://192.168.1.20/pelnik"],
    ["HTTP://Example.com/", "HTTP://Example.com"],
    ["https://x.org/api/v1/", "https://x.org/api/v1"],
    ["1234.1.1.1", "https://1234.1.1.1"],
    ["127.0.0.1234", "http://127.0.0.1234"],
    ["172.16.0.1000:1", "http://172.16.0.1000:1"],
    ["8.8.8.1000", "https://8.8.8.1000"],
    ["localhost:", "https://localhost:"],
    ["localhost:80a", "https://localhost:80a"],
    ["\tnotes.lan \n", "https://notes.lan"],
    ["服务器.中国", "https://服务器.中国"],
  ])("%j gives %j", (typed, want) => {
    expect(normalizeServerUrl(typed)).toBe(want);
  });
});

describe("apiBase", () => {
  test.each([
    ["https://x.org/api/v1/", "https://x.org/api/v1"],
    ["https://x.org/api/v1", "https://x.org/api/v1"],
    ["https://x.org", "https://x.org/api/v1"],
    [" https://x.org/sub// ", "https://x.org/sub/api/v1"],
  ])("%j gives %j", (url, want) => {
    expect(apiBase(url)).toBe(want);
  });

  test("same server regardless of case, slashes and the API suffix", () => {
    expect(sameServer("https://X.org/", "https://x.org/api/v1")).toBe(true);
    expect(sameServer("http://x.org", "https://x.org")).toBe(false);
    expect(sameServer("https://x.org:8443", "https://x.org")).toBe(false);
  });
});

describe("isInsecurePublic", () => {
  test.each([
    ["http://8.8.8.8:8080", true],
    ["http://notes.example.com", true],
    ["http://nas.local", false],
    ["http://172.20.1.1", false],
    ["http://172.32.1.1", true],
    ["http://192.168.0.2", false],
    ["http://10.1.2.3", false],
    ["http://127.0.0.1:8080", false],
    ["http://localhost", false],
    ["https://8.8.8.8", false],
    ["not a url", false],
    ["", false],
  ])("%j is %j", (url, want) => {
    expect(isInsecurePublic(url)).toBe(want);
  });
});

describe("secure-context notice", () => {
  test.each([
    [{ isSecureContext: true, protocol: "http:", hostname: "192.168.1.5" }, false],
    [{ isSecureContext: false, protocol: "http:", hostname: "192.168.1.5" }, true],
    [{ protocol: "http:", hostname: "192.168.1.5" }, true],
    [{ protocol: "http:", hostname: "127.0.0.1" }, false],
    [{ protocol: "http:", hostname: "localhost" }, false],
    [{ protocol: "http:", hostname: "[::1]" }, false],
    [{ protocol: "https:", hostname: "notes.lan" }, false],
  ])("%j needs the notice: %j", (ctx, want) => {
    expect(needsSecureContextNotice(ctx)).toBe(want);
  });

  test("the notice names HTTPS through a reverse proxy and the desktop program", () => {
    expect(insecureContextText).toContain("HTTPS");
    expect(insecureContextText).toContain("反向代理");
    expect(insecureContextText).toContain("桌面程序");
  });
});

// A fetch that answers from a script and records every call.
function scripted(answer: (url: string, init: RequestInit | undefined, n: number) => Response | Promise<Response>) {
  const calls: { url: string; init?: RequestInit }[] = [];
  const f: FetchLike = async (url, init) => {
    calls.push({ url, init });
    return answer(url, init, calls.length);
  };
  return { f, calls };
}
const json = (status: number, body: unknown, headers: Record<string, string> = {}) =>
  new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json", ...headers } });

describe("checkServer", () => {
  test.each([
    ["", "请先填写服务器地址"],
    ["https://", "请先填写服务器地址"],
  ])("%j asks for an address without a request", async (typed, msg) => {
    const { f, calls } = scripted(() => json(200, {}));
    expect(await checkServer(typed, f)).toEqual({ ok: false, url: normalizeServerUrl(typed), message: msg });
    expect(calls).toHaveLength(0);
  });

  test("a healthy server with and without a version header", async () => {
    const withV = scripted(() => json(200, { status: "ok" }, { "X-Larko-Version": "0.11.21" }));
    expect(await checkServer("8.8.8.8:8080", withV.f)).toEqual({
      ok: true,
      url: "http://8.8.8.8:8080",
      version: "0.11.21",
      message: "✓ 已连接到 Larko Server v0.11.21",
      insecurePublic: true,
    });
    expect(withV.calls[0].url).toBe("http://8.8.8.8:8080/healthz");
    const noV = scripted(() => json(200, { status: "ok" }));
    const r = await checkServer("localhost:8080", noV.f);
    expect(r).toEqual({ ok: true, url: "http://localhost:8080", message: "✓ 已连接到 Larko Server", insecurePublic: false });
  });

  test.each([
    [() => new Response("nope", { status: 502 }), "服务端响应异常（HTTP 502），确认这是 Larko Server 的地址"],
    [() => Promise.reject(new DOMException("The operation was aborted.", "AbortError")), "连接超时：服务端没响应。检查它是否已启动、防火墙是否放行端口"],
    [() => Promise.reject(new TypeError("Failed to fetch")), "连不上：" + networkHint],
    [() => Promise.reject(new TypeError("Load failed")), "连不上：" + networkHint],
    [() => Promise.reject(new Error("certificate expired")), "连接失败：certificate expired"],
  ])("failure %#", async (answer, message) => {
    const { f } = scripted(answer as () => Response);
    expect(await checkServer("https://x.org", f)).toEqual({ ok: false, url: "https://x.org", message });
  });
});

describe("ApiClient with odd replies", () => {
  test("a 500 whose body is not JSON fails with http_error and the status text", async () => {
    const { f } = scripted(() => new Response("<html>oops</html>", { status: 500, statusText: "Internal Server Error" }));
    const c = new ApiClient("https://x.org", { access: "a", refresh: "r" }, undefined, "", { fetch: f });
    await expect(c.listVaults()).rejects.toMatchObject({ name: "ApiError", status: 500, code: "http_error", message: "Internal Server Error" });
  });

  test("headers and body of a JSON call", async () => {
    const { f, calls } = scripted(() => json(201, { id: 4, name: "n" }));
    const c = new ApiClient("https://x.org/", { access: "acc", refresh: "r" }, undefined, "dev1", { fetch: f });
    expect(await c.createVault("n")).toEqual({ id: 4, name: "n" });
    await c.history(3, "a b/c#?.md", 7);
    const h = new Headers(calls[0].init?.headers);
    expect(calls[0].url).toBe("https://x.org/api/v1/vaults");
    expect(h.get("Authorization")).toBe("Bearer acc");
    expect(h.get("X-Device-Id")).toBe("dev1");
    expect(h.get("Content-Type")).toBe("application/json");
    expect(calls[0].init?.body).toBe('{"name":"n"}');
    expect(calls[1].url).toBe("https://x.org/api/v1/sync/history?vault_id=3&path=a%20b%2Fc%23%3F.md&limit=7");
  });

  test("a 401 loop refreshes once and gives up after one retry", async () => {
    let n = 0;
    const { f, calls } = scripted((url) => {
      if (url.endsWith("/auth/refresh")) return json(200, { access_token: `a${++n}`, refresh_token: `r${n}`, user_id: 1 });
      return json(401, { code: "token_invalid", message: "token 无效或已过期" });
    });
    const rotated: unknown[] = [];
    const c = new ApiClient("https://x.org", { access: "a0", refresh: "r0" }, (p) => rotated.push(p), "", { fetch: f });
    await expect(c.listVaults()).rejects.toMatchObject({ status: 401, code: "token_invalid" });
    expect(calls.map((c) => c.url.replace("https://x.org/api/v1", ""))).toEqual(["/vaults", "/auth/refresh", "/vaults"]);
    expect(rotated).toEqual([{ access: "a1", refresh: "r1" }]);
    expect(new Headers(calls[2].init?.headers).get("Authorization")).toBe("Bearer a1");
    // The refresh request carries neither the session nor the device header.
    expect(new Headers(calls[1].init?.headers).get("Authorization")).toBeNull();
    expect(calls[1].init?.body).toBe('{"refresh_token":"r0"}');
  });

  test("without a refresh token a 401 fails at once with the server's code", async () => {
    const { f, calls } = scripted(() => json(401, { code: "unauthorized", message: "缺少 Bearer token" }));
    const c = new ApiClient("https://x.org", { access: "", refresh: "" }, undefined, "", { fetch: f });
    await expect(c.listVaults()).rejects.toMatchObject({ status: 401, code: "unauthorized", message: "缺少 Bearer token" });
    expect(calls).toHaveLength(1);
  });

  test.each([
    ["transport failure", () => Promise.reject(new TypeError("fetch failed")), { status: 0, code: "network_error" }],
    ["reply without tokens", () => json(200, { access_token: "x" }), { status: 200, code: "refresh_failed", message: "刷新登录态失败" }],
    ["reply not JSON", () => new Response("bad gateway", { status: 502 }), { status: 502, code: "refresh_failed" }],
    ["refresh refused", () => json(401, { code: "refresh_invalid", message: "refresh token 无效或已过期" }), { status: 401, code: "refresh_invalid" }],
  ])("refresh %s fails every waiting request with one ApiError", async (_n, refreshAnswer, want) => {
    const { f, calls } = scripted((url) => (url.endsWith("/auth/refresh") ? (refreshAnswer as () => Response)() : json(401, { code: "token_invalid", message: "x" })));
    const c = new ApiClient("https://x.org", { access: "a", refresh: "r" }, undefined, "", { fetch: f });
    const results = await Promise.allSettled([c.listVaults(), c.deletedFiles(1), c.getBlob("ab")]);
    for (const r of results) {
      expect(r.status).toBe("rejected");
      const e = (r as PromiseRejectedResult).reason;
      expect(e).toBeInstanceOf(ApiError);
      expect(e).toMatchObject(want);
    }
    expect(calls.filter((c) => c.url.endsWith("/auth/refresh"))).toHaveLength(1);
    expect(c.refreshing).toBeNull();
    // The next 401 starts a new refresh.
    await c.listVaults().catch(() => undefined);
    expect(calls.filter((c) => c.url.endsWith("/auth/refresh"))).toHaveLength(2);
  });

  test("a transport failure of a request is network_error with the hint", async () => {
    const { f } = scripted(() => Promise.reject(new TypeError("fetch failed")));
    const c = new ApiClient("https://x.org", { access: "a", refresh: "r" }, undefined, "", { fetch: f });
    await expect(c.pullPage(1, 0)).rejects.toMatchObject({ status: 0, code: "network_error", message: "连不上服务器（请求没能到达任何服务器）。" + networkHint });
  });

  test("an offline device says so instead of guessing at the server", async () => {
    vi.stubGlobal("navigator", { onLine: false });
    try {
      const { f } = scripted(() => Promise.reject(new TypeError("Failed to fetch")));
      const c = new ApiClient("https://x.org", { access: "a", refresh: "r" }, undefined, "", { fetch: f });
      const e = (await c.pullPage(1, 0).catch((x) => x)) as ApiError;
      expect(e.message).toMatch(/^连不上服务器（这台设备现在没有联网）。/);
      expect(e.message).not.toContain("版本");
      const checked = await checkServer("https://x.org", f);
      expect(checked.message).toMatch(/^连不上：这台设备现在没有联网/);
      expect(errText(new TypeError("Failed to fetch"))).toBe("连不上服务器（这台设备现在没有联网）");
    } finally {
      vi.unstubAllGlobals();
    }
  });

  test("failures reach the user as words: no codes, no browser or foreign-server English", async () => {
    const cases: [unknown, string][] = [
      [new ApiError(401, "bad_credentials", "邮箱或密码错误"), "邮箱或密码错误"],
      [new ApiError(404, "http_error", "Not Found"), "服务器上没有这个接口（HTTP 404），确认填的是 Larko Server 的地址"],
      [new ApiError(502, "http_error", "Bad Gateway"), "服务器出错了（HTTP 502），过一会儿再试"],
      [new TypeError("Failed to fetch"), "连不上服务器（请求没能到达任何服务器）"],
      [new TypeError("NetworkError when attempting to fetch resource."), "连不上服务器（请求没能到达任何服务器）"],
      [new Error("磁盘已满"), "磁盘已满"],
    ];
    for (const [e, want] of cases) expect(errText(e)).toBe(want);
    // A login against an address that is no Larko Server.
    const { f } = scripted(() => new Response("404 page not found", { status: 404 }));
    const e = await ApiClient.login("https://x.org", "a@b.c", "pw", { fetch: f }).catch((x) => x);
    expect(errText(e)).toBe("登录失败（这个地址上没有 Larko Server 的登录接口，HTTP 404）");
  });

  test.each([
    ["no JSON", () => new Response("<html>", { status: 200 }), { status: 200, code: "login_failed", message: "登录失败" }],
    ["no access token", () => json(200, { user_id: 1 }), { code: "login_failed" }],
    ["no refresh token", () => json(200, { access_token: "a", user_id: 1 }), { code: "login_failed" }],
    ["server error code", () => json(401, { code: "bad_credentials", message: "邮箱或密码错误" }), { status: 401, code: "bad_credentials", message: "邮箱或密码错误" }],
  ])("login with %s fails", async (_n, answer, want) => {
    const { f } = scripted(answer as () => Response);
    await expect(ApiClient.login("https://x.org", "a@b", "pw", { fetch: f })).rejects.toMatchObject(want);
  });

  test("login posts the address and password as JSON to the login route", async () => {
    const { f, calls } = scripted(() => json(200, { access_token: "a", refresh_token: "r", user_id: 3 }));
    expect(await ApiClient.login("https://x.org/api/v1/", "a@b", "pw", { fetch: f })).toEqual({ access_token: "a", refresh_token: "r", user_id: 3 });
    await ApiClient.login("https://x.org", "a@b", "pw", { fetch: f });
    expect(calls.map((c) => c.url)).toEqual(["https://x.org/api/v1/auth/login", "https://x.org/api/v1/auth/login"]);
    expect(calls[0].init?.body).toBe('{"email":"a@b","password":"pw"}');
    expect(new Headers(calls[0].init?.headers).get("Content-Type")).toBe("application/json");
  });

  test("pairing claim: success, the server's message, and a reply without fields", async () => {
    const ok = scripted(() => json(200, { access_token: "a", refresh_token: "r", user_id: 5 }));
    expect(await claimPairing("https://x.org", "012345", ok.f)).toEqual({ accessToken: "a", refreshToken: "r", userId: 5 });
    expect(ok.calls[0].url).toBe("https://x.org/api/v1/pairing/claim?code=012345");
    expect(new Headers(ok.calls[0].init?.headers).get("Authorization")).toBeNull();
    await expect(claimPairing("https://x.org", "1", scripted(() => json(400, { code: "pair_invalid", message: "配对码无效" })).f)).rejects.toThrow("配对码无效");
    await expect(claimPairing("https://x.org", "1", scripted(() => new Response("x", { status: 429 })).f)).rejects.toThrow("配对失败（HTTP 429）");
    await expect(claimPairing("https://x.org", "1", scripted(() => json(200, { user_id: 5 })).f)).rejects.toThrow();
  });

  test.each([
    ["network", () => Promise.reject(new TypeError("fetch failed"))],
    ["HTTP error", () => json(500, { code: "db_error", message: "x" })],
    ["reply without an id", () => json(201, {})],
  ])("device registration failing by %s gives a local id", async (_n, answer) => {
    const { f } = scripted(answer as () => Response);
    const id = await registerDeviceId(new ApiClient("https://x.org", { access: "a", refresh: "" }, undefined, "", { fetch: f }));
    expect(id).toMatch(/^local-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });

  test("sha256Hex hashes exactly the bytes of the view", async () => {
    const buf = new Uint8Array([1, 2, 0x61, 0x62, 0x63, 9]);
    expect(await sha256Hex(buf.subarray(2, 5))).toBe("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  });

  test("putBlob names the blob by the hash of the bytes sent", async () => {
    const { f, calls } = scripted(() => new Response(JSON.stringify({ hash: "x" }), { status: 201 }));
    const c = new ApiClient("https://x.org", { access: "a", refresh: "r" }, undefined, "", { fetch: f });
    const h = await c.putBlob(new TextEncoder().encode("abc"));
    expect(h).toBe("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    expect(calls[0].url).toBe("https://x.org/api/v1/blobs/" + h);
    expect(calls[0].init?.method).toBe("PUT");
    const e = scripted(() => new Response("", { status: 413 }));
    await expect(new ApiClient("https://x.org", { access: "a", refresh: "r" }, undefined, "", { fetch: e.f }).putBlob(new Uint8Array(1))).rejects.toMatchObject({
      status: 413,
      code: "blob_error",
      message: "上传附件失败 HTTP 413",
    });
  });
});
