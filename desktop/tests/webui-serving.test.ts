// The browser build as the real pelnik-server serves it under /app/ (the
// build embedded when the server was compiled), and the status page at /.
import { readFileSync, readdirSync } from "node:fs";
import { connect } from "node:net";
import { join, relative } from "node:path";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { startServer, type RunningServer } from "./support/server";

let server: RunningServer;

beforeAll(async () => {
  server = await startServer();
});

afterAll(async () => {
  await server?.stop();
});

function get(path: string, init?: RequestInit) {
  return fetch(`${server.url}${path}`, { redirect: "manual", ...init });
}

function rawGet(target: string): Promise<string> {
  return new Promise((resolve, reject) => {
    const sock = connect(server.port, "127.0.0.1");
    let data = "";
    sock.setEncoding("latin1");
    sock.on("data", (d: string) => (data += d));
    sock.on("end", () => resolve(data));
    sock.on("error", reject);
    sock.write(`GET ${target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n`);
  });
}

// The entry page's own script and stylesheet, e.g. "assets/index-abc.js".
async function entryAssets(): Promise<string[]> {
  const html = await (await get("/app/")).text();
  return [...html.matchAll(/(?:src|href)="\/app\/(assets\/[^"]+)"/g)].map((m) => m[1]);
}

describe("status page", () => {
  test("GET / answers the fixed page with the version header", async () => {
    const res = await get("/");
    expect(res.status).toBe(200);
    expect(res.headers.get("content-type")).toBe("text/html; charset=utf-8");
    expect(res.headers.get("x-larko-version")).toBe("0.11.21");
    const body = new Uint8Array(await res.arrayBuffer());
    expect(body.length).toBe(2480);
    const text = new TextDecoder().decode(body);
    expect(text).toContain("同步服务运行中");
    expect(text).toContain('href="/app/"');
    expect(text).not.toContain("<script");
  });

  test("GET /index.html is not the status page", async () => {
    const res = await get("/index.html");
    expect(res.status).toBe(404);
    expect(res.headers.get("x-larko-version")).toBeNull();
  });
});

describe("/app/", () => {
  test("GET /app redirects to /app/", async () => {
    const res = await get("/app");
    expect(res.status).toBe(301);
    expect(new URL(res.headers.get("location")!, server.url).pathname).toBe("/app/");
  });

  test("entry page, client routes and missing assets", async () => {
    const index = await get("/app/");
    expect(index.status).toBe(200);
    expect(index.headers.get("content-type")).toBe("text/html; charset=utf-8");
    expect(index.headers.get("cache-control")).toBeNull();
    const html = await index.text();
    expect(html).toContain('<html lang="zh-CN">');

    for (const path of ["/app/settings", "/app/assets/missing.js", "/app/assets", "/app/%252e%252e/x"]) {
      const res = await get(path);
      expect(res.status, path).toBe(200);
      expect(res.headers.get("cache-control"), path).toBe("no-cache");
      expect(await res.text(), path).toBe(html);
    }
    const post = await get("/app/", { method: "POST", body: "x" });
    expect(post.status).toBe(200);
    expect(await post.text()).toBe(html);
  });

  // Raw requests, since fetch would resolve the dot segments itself.
  test("traversal in any spelling never reaches a file outside the build", async () => {
    const targets = [
      "/app/../../../../etc/passwd",
      "/app/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
      "/app/..%2f..%2f..%2fetc%2fpasswd",
      "/app//etc/passwd",
      "/app/assets/%00",
    ];
    for (const target of targets) {
      const reply = await rawGet(target);
      const status = Number(reply.split(" ", 2)[1]);
      expect(reply, target).not.toContain("root:");
      // Either the entry page or a refusal by the HTTP layer.
      if (status === 200) expect(reply, target).toContain('<html lang="zh-CN">');
      else expect(status >= 300 && status < 500, `${target}: ${status}`).toBe(true);
    }
  });

  test("built assets are served immutable, with ranges and HEAD", async () => {
    const assets = await entryAssets();
    expect(assets.some((a) => a.endsWith(".js"))).toBe(true);
    expect(assets.some((a) => a.endsWith(".css"))).toBe(true);
    const js = assets.find((a) => a.endsWith(".js"))!;

    const full = await get(`/app/${js}`);
    expect(full.status).toBe(200);
    expect(full.headers.get("content-type")).toBe("text/javascript; charset=utf-8");
    expect(full.headers.get("cache-control")).toBe("public, max-age=31536000, immutable");
    const bytes = new Uint8Array(await full.arrayBuffer());
    expect(bytes.length).toBeGreaterThan(100);

    const part = await get(`/app/${js}`, { headers: { Range: "bytes=10-19" } });
    expect(part.status).toBe(206);
    expect(part.headers.get("content-range")).toBe(`bytes 10-19/${bytes.length}`);
    expect(new Uint8Array(await part.arrayBuffer())).toEqual(bytes.slice(10, 20));

    const beyond = await get(`/app/${js}`, { headers: { Range: `bytes=${bytes.length}-` } });
    expect(beyond.status).toBe(416);
    expect(beyond.headers.get("content-range")).toBe(`bytes */${bytes.length}`);
    await beyond.arrayBuffer();

    const head = await get(`/app/${js}`, { method: "HEAD" });
    expect(head.status).toBe(200);
    expect(head.headers.get("content-type")).toBe("text/javascript; charset=utf-8");
    expect(head.headers.get("content-length")).toBe(String(bytes.length));
    expect((await head.arrayBuffer()).byteLength).toBe(0);
  });

  test("every file of desktop/dist is served byte for byte", async () => {
    const dist = join(__dirname, "..", "dist");
    let files: string[];
    try {
      files = readdirSync(dist, { recursive: true, withFileTypes: true })
        .filter((d) => d.isFile())
        .map((d) => relative(dist, join(d.parentPath, d.name)).split("\\").join("/"));
    } catch {
      return; // no local build to compare with
    }
    const servedIndex = Buffer.from(await (await get("/app/index.html")).arrayBuffer());
    expect(
      servedIndex.equals(readFileSync(join(dist, "index.html"))),
      "the server embeds another build of desktop/dist: rebuild the server after `npm run build`",
    ).toBe(true);
    for (const name of files) {
      const res = await get(`/app/${name}`);
      expect(res.status, name).toBe(200);
      if (name !== "index.html") expect(res.headers.get("cache-control"), name).not.toBe("no-cache");
      expect(Buffer.from(await res.arrayBuffer()).equals(readFileSync(join(dist, name))), name).toBe(true);
    }
  });
});
