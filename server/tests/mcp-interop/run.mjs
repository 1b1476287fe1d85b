// Interoperability check of POST /mcp with the reference MCP client.
// Usage: node run.mjs <path to pelnik-server>
// Starts the real server on a free loopback port with a temporary data folder,
// registers and logs in over HTTP, creates a vault and an MCP token, then
// connects with the SDK's Streamable HTTP transport, lists the tools and calls
// each of them. Exits non-zero on any failure.
import { spawn } from "node:child_process";
import { mkdtemp, rm } from "node:fs/promises";
import crypto from "node:crypto";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import assert from "node:assert/strict";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const bin = process.argv[2];
if (!bin) {
  console.error("usage: node run.mjs <pelnik-server binary>");
  process.exit(2);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function startServer() {
  const dataDir = await mkdtemp(path.join(os.tmpdir(), "pelnik-mcp-interop-"));
  const port = await freePort();
  const env = { ...process.env };
  for (const k of Object.keys(env)) if (k.startsWith("PELNIK_")) delete env[k];
  Object.assign(env, {
    PELNIK_LISTEN: `127.0.0.1:${port}`,
    PELNIK_DATA_DIR: dataDir,
    PELNIK_DISCOVERY: "false",
    PELNIK_OPEN_REGISTRATION: "true",
    PELNIK_ADMIN_PASSWORD: "admin-password-for-interop",
    // Cheap password hashes, as every test server uses: the server hashes at
    // low priority, so a default hash waits seconds on a busy machine.
    PELNIK_PASSWORD_HASH_MEMORY_KIB: "256",
  });
  const child = spawn(bin, [], { env, stdio: ["ignore", "ignore", "pipe"] });
  let logs = "";
  child.stderr.on("data", (d) => (logs += d));
  let exited = false;
  child.on("exit", () => (exited = true));
  const base = `http://127.0.0.1:${port}`;
  // A deadline on readiness, generous for a sanitized server on a busy machine.
  const until = Date.now() + 120_000;
  while (Date.now() < until && !exited) {
    try {
      const r = await fetch(`${base}/healthz`);
      if (r.status === 200) return { child, base, dataDir, logs: () => logs };
    } catch {
      // not listening yet
    }
    await sleep(50);
  }
  child.kill("SIGKILL");
  await rm(dataDir, { recursive: true, force: true });
  throw new Error(`server did not become healthy:\n${logs}`);
}

async function api(base, method, p, body, token) {
  const headers = { "Content-Type": "application/json" };
  if (token) headers.Authorization = `Bearer ${token}`;
  const r = await fetch(base + p, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await r.text();
  return { status: r.status, body: text ? JSON.parse(text) : null };
}

async function connect(base, token) {
  const client = new Client({ name: "pelnik-interop", version: "1.0.0" });
  const transport = new StreamableHTTPClientTransport(new URL(`${base}/mcp`), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  await client.connect(transport);
  return client;
}

// A bare WebSocket client for the change notices of /ws: handshake, then
// unmasked text frames from the server are parsed into JSON messages.
function openNotices(base, accessToken, device) {
  const { hostname, port } = new URL(base);
  return new Promise((resolve, reject) => {
    const sock = net.connect(Number(port), hostname);
    const messages = [];
    const waiters = [];
    let buf = Buffer.alloc(0);
    let upgraded = false;
    const deliver = () => {
      for (let i = waiters.length - 1; i >= 0; i--) {
        const m = messages.find(waiters[i].pred);
        if (m) {
          waiters[i].resolve(m);
          waiters.splice(i, 1);
        }
      }
    };
    sock.on("error", reject);
    sock.on("connect", () => {
      const key = crypto.randomBytes(16).toString("base64");
      sock.write(
        `GET /ws?token=${encodeURIComponent(accessToken)}&device=${encodeURIComponent(device)} HTTP/1.1\r\n` +
          `Host: ${hostname}:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
          `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`,
      );
    });
    sock.on("data", (chunk) => {
      buf = Buffer.concat([buf, chunk]);
      if (!upgraded) {
        const end = buf.indexOf("\r\n\r\n");
        if (end < 0) return;
        const head = buf.subarray(0, end).toString();
        buf = buf.subarray(end + 4);
        if (!/^HTTP\/1\.1 101 /.test(head)) {
          sock.destroy();
          return reject(new Error(`no WebSocket upgrade: ${head}`));
        }
        upgraded = true;
        resolve({
          next(pred, ms = 60000) {
            return new Promise((res, rej) => {
              const w = { pred, resolve: res };
              waiters.push(w);
              deliver();
              setTimeout(() => rej(new Error(`no matching notice; got ${JSON.stringify(messages)}`)), ms).unref();
            });
          },
          close: () => sock.destroy(),
        });
      }
      for (;;) {
        if (buf.length < 2) return;
        const opcode = buf[0] & 0x0f;
        let len = buf[1] & 0x7f;
        let off = 2;
        if (len === 126) {
          if (buf.length < 4) return;
          len = buf.readUInt16BE(2);
          off = 4;
        } else if (len === 127) {
          if (buf.length < 10) return;
          len = Number(buf.readBigUInt64BE(2));
          off = 10;
        }
        if (buf.length < off + len) return;
        const payload = buf.subarray(off, off + len);
        buf = buf.subarray(off + len);
        if (opcode === 1) {
          try {
            messages.push(JSON.parse(payload.toString()));
          } catch {
            messages.push(payload.toString());
          }
          deliver();
        }
      }
    });
  });
}

function text(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  return result.content[0].text;
}

async function main() {
  const srv = await startServer();
  try {
    const { base } = srv;
    const email = "agent-owner@example.com";
    const password = "correct horse battery";
    let r = await api(base, "POST", "/api/v1/auth/register", { email, password });
    assert.equal(r.status, 201, JSON.stringify(r.body));
    r = await api(base, "POST", "/api/v1/auth/login", { email, password });
    assert.equal(r.status, 200, JSON.stringify(r.body));
    const access = r.body.access_token;
    r = await api(base, "POST", "/api/v1/vaults", { name: "Notes" }, access);
    assert.equal(r.status, 201, JSON.stringify(r.body));
    const vaultID = r.body.id;
    r = await api(base, "POST", "/api/v1/mcp/tokens", { name: "interop" }, access);
    assert.equal(r.status, 200, JSON.stringify(r.body));
    const token = r.body.token;
    assert.match(token, /^pelnik_mcp_[0-9a-f]{48}$/);

    // Another device of the user listens for change notices.
    const phone = await openNotices(base, access, "phone");

    const client = await connect(base, token);
    const version = client.getServerVersion();
    assert.equal(version.name, "larko-note");

    const { tools } = await client.listTools();
    assert.deepEqual(
      tools.map((t) => t.name),
      ["notes_list", "notes_read", "notes_search", "notes_write", "notes_backlinks"],
    );
    for (const t of tools) assert.equal(t.inputSchema.type, "object");

    const call = async (name, args) => client.callTool({ name, arguments: args });

    let res = await call("notes_write", { path: "Agent/x.md", content: "hello world\n" });
    assert.equal(res.isError, undefined);
    assert.equal(text(res), "已创建 Agent/x.md（版本 1，12 字节）");
    // The write is announced to the user's connected devices.
    const notice = await phone.next((m) => m && m.event === "dirty");
    assert.deepEqual(notice, { event: "dirty", vault_id: vaultID });
    phone.close();
    res = await call("notes_write", { path: "Agent/y.md", content: "see [[x]] for the Plan" });
    assert.equal(text(res), "已创建 Agent/y.md（版本 1，22 字节）");
    res = await call("notes_write", { path: "Agent/x.md", content: "more", mode: "append" });
    assert.equal(text(res), "已追加到 Agent/x.md（版本 2，16 字节）");

    res = await call("notes_list", { prefix: "Agent/" });
    assert.equal(text(res), "共 2 篇：\nAgent/x.md\nAgent/y.md");
    res = await call("notes_read", { path: "Agent/x.md" });
    assert.equal(text(res), "hello world\nmore");
    res = await call("notes_search", { query: "PLAN", limit: 5 });
    assert.equal(text(res), "1 篇匹配「PLAN」：\n\n## Agent/y.md\n  1: see [[x]] for the Plan\n");
    res = await call("notes_backlinks", { path: "Agent/x.md" });
    assert.equal(
      text(res),
      "「Agent/x.md」的双链：\n\n入链（谁指向它，1 篇）：\n  Agent/y.md\n\n出链（它指向谁，0 条）：\n  （无）\n",
    );
    // A failed tool is a result marked as an error, not a protocol error.
    res = await call("notes_read", { path: "nope.md" });
    assert.equal(res.isError, true);
    assert.equal(text(res), "没有这篇笔记：nope.md");
    // Unknown methods are protocol errors.
    await assert.rejects(client.listPrompts().then(() => client.ping()), (e) => e.code === -32601);
    await client.close();

    // The device API sees the agent's writes as changes of the device "mcp".
    r = await api(base, "GET", `/api/v1/sync/changes?vault_id=${vaultID}&cursor=0`, undefined, access);
    assert.equal(r.status, 200, JSON.stringify(r.body));
    assert.deepEqual(
      r.body.changes.map((c) => [c.path, c.version, c.device_id]),
      [["Agent/x.md", 1, "mcp"], ["Agent/y.md", 1, "mcp"], ["Agent/x.md", 2, "mcp"]],
    );

    // The token's last use is recorded.
    r = await api(base, "GET", "/api/v1/mcp/tokens", undefined, access);
    assert.equal(r.status, 200);
    assert.ok(r.body.tokens[0].last_used_at, JSON.stringify(r.body));

    // A bad token surfaces as the client's 401 error, and so does a revoked one.
    const is401 = (e) => e.code === 401 || /\b401\b/.test(String(e.message));
    await assert.rejects(connect(base, "pelnik_mcp_" + "0".repeat(48)), is401);
    await assert.rejects(connect(base, access), is401);
    r = await api(base, "DELETE", `/api/v1/mcp/tokens/${r.body.tokens[0].id}`, undefined, access);
    assert.equal(r.status, 200);
    await assert.rejects(connect(base, token), is401);

    console.log("mcp interop: ok");
  } catch (e) {
    console.error(srv.logs());
    throw e;
  } finally {
    srv.child.kill("SIGTERM");
    await new Promise((resolve) => {
      if (srv.child.exitCode !== null || srv.child.signalCode !== null) return resolve();
      const t = setTimeout(() => {
        srv.child.kill("SIGKILL");
        resolve();
      }, 8000);
      srv.child.on("exit", () => {
        clearTimeout(t);
        resolve();
      });
    });
    await rm(srv.dataDir, { recursive: true, force: true });
  }
}

main().then(
  () => process.exit(0),
  (e) => {
    console.error("mcp interop: FAILED:", e);
    process.exit(1);
  },
);
