// Signing in as a new user would, in Chromium against the real server:
// the connection test's answers for servers that are down, slow or not
// ours; a first device that starts on its local vault with a note and signs
// in by password through the imported account file; a second device that
// signs in with a pairing code, receives the note and edits it; the edit
// reaching the first device when it regains focus.
import { createServer, type Server, type Socket } from "node:net";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { launchBrowser, type RunningBrowser } from "../tests/support/browser";
import { freePort, startServer, type RunningServer } from "../tests/support/server";
import { until } from "./support/wait";

const ADMIN_EMAIL = "owner@example.com";
const ADMIN_PASSWORD = "first-device-pass-1";
const NOTE = "Shared note.md";
const NOTE_TEXT = "# Shared note\nwritten on the first device";

let server: RunningServer;
let first: RunningBrowser;
let second: RunningBrowser;
let page1: Page;
let page2: Page | null = null;
let pairingReady = false;
const pageErrors: string[] = [];

// A TCP listener that accepts connections and never answers.
let silent: Server;
const silentSockets = new Set<Socket>();

async function api<T = unknown>(path: string, init: RequestInit & { token?: string } = {}): Promise<{ status: number; body: T }> {
  const headers: Record<string, string> = { ...(init.headers as Record<string, string>) };
  if (init.token) headers.Authorization = `Bearer ${init.token}`;
  if (init.body) headers["Content-Type"] = "application/json";
  const res = await fetch(`${server.url}/api/v1${path}`, { ...init, headers });
  const text = await res.text();
  let body: unknown = null;
  try {
    body = JSON.parse(text);
  } catch {
    body = text;
  }
  return { status: res.status, body: body as T };
}

async function adminToken(): Promise<string> {
  const r = await api<{ access_token: string }>("/auth/login", { method: "POST", body: JSON.stringify({ email: ADMIN_EMAIL, password: ADMIN_PASSWORD }) });
  expect(r.status).toBe(200);
  return r.body.access_token;
}

/** The server's current text of a note, or null when it has none. */
async function serverNote(token: string, vaultId: number, path: string): Promise<string | null> {
  const r = await api<{ changes: { path: string; op: string; blob_hash: string }[] }>(`/sync/changes?vault_id=${vaultId}&cursor=0&limit=500`, { token });
  if (r.status !== 200) return null;
  const last = r.body.changes.filter((c) => c.path === path).pop();
  if (!last || last.op !== "upsert") return null;
  const blob = await fetch(`${server.url}/api/v1/blobs/${last.blob_hash}`, { headers: { Authorization: `Bearer ${token}` } });
  return blob.ok ? await blob.text() : null;
}

async function newPage(b: RunningBrowser): Promise<Page> {
  const p = await b.context.newPage();
  p.on("pageerror", (e) => pageErrors.push(e.message));
  return p;
}

/** The main editor's text, line by line. */
async function editorText(p: Page): Promise<string> {
  return (await p.locator(".cm-content .cm-line").allInnerTexts()).join("\n");
}

async function signedIn(p: Page): Promise<boolean> {
  return p.evaluate(() => !!JSON.parse(localStorage.getItem("pelnik.desktop.state.v1") ?? "{}").account);
}

beforeAll(async () => {
  server = await startServer({ env: { PELNIK_ADMIN_EMAIL: ADMIN_EMAIL, PELNIK_ADMIN_PASSWORD: ADMIN_PASSWORD } });
  first = await launchBrowser();
  second = await launchBrowser();
  silent = createServer((s) => {
    silentSockets.add(s);
    s.on("close", () => silentSockets.delete(s));
  });
  await new Promise<void>((r) => silent.listen(0, "127.0.0.1", () => r()));
});

afterAll(async () => {
  for (const s of silentSockets) s.destroy();
  await new Promise((r) => silent?.close(r));
  await second?.close();
  await first?.close();
  await server?.stop();
});

describe("the login screen against real servers", () => {
  test("the connection test and sign-in name a server that is down, slow or not ours; bad input gets its message", async () => {
    const p = await newPage(first);
    await p.goto(`${server.url}/app/`);
    await p.getByRole("button", { name: "已有账号？登录同步" }).click();
    const field = p.getByLabel("服务器地址");
    expect(await field.inputValue()).toBe(server.url);
    const probe = p.locator(".lg-probe");
    const check = async (address: string) => {
      await field.fill(address);
      await p.getByRole("button", { name: "测试连接" }).click();
      await p.getByRole("button", { name: "测试连接" }).waitFor({ timeout: 90_000 });
      return probe.innerText();
    };
    const slowPort = (silent.address() as { port: number }).port;
    const downPort = await freePort();

    expect(await check(server.url.replace("http://", ""))).toMatch(/^✓ 已连接到 Larko Server/);
    expect(await field.inputValue()).toBe(server.url);
    expect(await p.locator(".lg-server-line").innerText()).toContain(`同步到 ${server.url.replace("http://", "")}`);
    expect(await check(`http://127.0.0.1:${downPort}`)).toMatch(/^连不上：可能是①服务端版本太旧/);
    expect(await check(`${server.url}/not-here`)).toBe("服务端响应异常（HTTP 404），确认这是 Larko Server 的地址");
    expect(await check(`http://127.0.0.1:${slowPort}`)).toBe("连接超时：服务端没响应。检查它是否已启动、防火墙是否放行端口");
    expect(await p.locator(".lg-warn").count()).toBe(0);

    // in a browser the scan ends at once with the browser's message
    await p.getByRole("tab", { name: "配对码" }).click();
    await p.getByRole("button", { name: "重新找附近的电脑" }).click();
    await p.locator(".lg-scan-msg", { hasText: "这个版本没法自动搜索（浏览器不能发广播包）。请在下面手填电脑上显示的地址。" }).waitFor();
    await p.getByRole("tab", { name: "邮箱密码" }).click();

    // a file that is no account file, then a wrong password and a server that is down
    await p.locator('input[type="file"]').setInputFiles({ name: "photo.txt", mimeType: "text/plain", buffer: Buffer.from([0, 1, 2, 255, 10, 13]) });
    await p.locator(".login-error", { hasText: "没认出这个文件的内容，请选择部署生成的「LarkoNote-账号.txt」" }).waitFor();
    await field.fill(server.url);
    await p.getByLabel("账号").fill(ADMIN_EMAIL);
    await p.getByLabel("密码").fill("wrong-password-0");
    await p.getByRole("button", { name: "登录", exact: true }).click();
    const error = p.locator(".login-error");
    await until("the login error", async () => (await error.innerText()) === "邮箱或密码错误");
    await field.fill(`http://127.0.0.1:${downPort}`);
    await p.getByLabel("密码").fill(ADMIN_PASSWORD);
    await p.getByRole("button", { name: "登录", exact: true }).click();
    await until("the network error", async () => (await error.innerText()) === "连不上服务器（请求没能到达任何服务器）");
    expect(await signedIn(p)).toBe(false);
    expect(await p.locator("#root").innerText()).not.toContain(ADMIN_PASSWORD);
    await p.close();
  });
});

describe("two devices, one account", () => {
  test("the first device starts on its local vault with a note and signs in through the imported account file", async () => {
    page1 = await newPage(first);
    await page1.goto(`${server.url}/app/`);
    // the previous test answered the welcome card in this browser
    await page1.evaluate(() => localStorage.removeItem("pelnik.welcomed"));
    await page1.reload();
    await page1.getByRole("button", { name: /新建空白库/ }).click();
    const editor = page1.locator(".cm-content");
    await editor.waitFor();
    await editor.click();
    await page1.keyboard.insertText(NOTE_TEXT);
    await page1.locator(".ft-file", { hasText: "Shared note" }).waitFor({ timeout: 90_000 });

    // the status bar's local-mode item offers sign-in
    await page1.locator(".st-sync", { hasText: "本地模式" }).click();
    const file = `LarkoNote 账号\r\n服务器地址：${server.url}\r\n账号：${ADMIN_EMAIL}\r\n密码：${ADMIN_PASSWORD}\r\n`;
    await page1.locator('input[type="file"]').setInputFiles({ name: "LarkoNote-账号.txt", mimeType: "text/plain", buffer: Buffer.from(file) });
    await page1.locator(".login-notice", { hasText: "已导入账号文件，检查无误后点「登录」即可" }).waitFor();
    expect(await page1.getByLabel("账号").inputValue()).toBe(ADMIN_EMAIL);
    expect(await signedIn(page1)).toBe(false);
    await page1.getByRole("button", { name: "登录", exact: true }).click();
    await page1.locator("form.login-card").waitFor({ state: "detached", timeout: 90_000 });
    // the account is stored once its tokens are sealed
    await until("the stored account", () => signedIn(page1));
    expect(await page1.evaluate(() => localStorage.getItem("pelnik.server"))).toBe(server.url);

    // the local vault is linked: the server has it, and the page keeps the note
    const token = await adminToken();
    const vaults = await api<{ vaults: { id: number; name: string }[] }>("/vaults", { token });
    expect(vaults.body.vaults.map((v) => v.name)).toContain("我的笔记");
    await page1.locator(".ft-file", { hasText: "Shared note" }).waitFor();
    expect(await editorText(page1)).toBe(NOTE_TEXT);
  });

  test("the first device's note reaches the server", async () => {
    const token = await adminToken();
    const vaults = await api<{ vaults: { id: number; name: string }[] }>("/vaults", { token });
    const id = vaults.body.vaults.find((v) => v.name === "我的笔记")!.id;
    expect(await until("the note on the server", () => serverNote(token, id, NOTE))).toBe(NOTE_TEXT);
  });

  test("a second device signs in with a pairing code", async (ctx) => {
    const token = await adminToken();
    const created = await api<{ code: string; expires_in: number }>("/pairing/create", { method: "POST", token });
    if (created.status === 501 || created.status === 404) {
      ctx.skip(`the server does not issue pairing codes yet (POST /api/v1/pairing/create answered ${created.status})`);
    }
    expect(created.status >= 200 && created.status < 300).toBe(true);
    expect(created.body.code).toMatch(/^\d{6}$/);

    page2 = await newPage(second);
    await page2.goto(`${server.url}/app/`);
    await page2.getByRole("button", { name: "已有账号？登录同步" }).click();
    await page2.getByRole("tab", { name: "配对码" }).click();
    const connect = page2.getByRole("button", { name: "连接", exact: true });
    expect(await connect.isDisabled()).toBe(true);
    // The page came from the server itself: its address is already there,
    // as the pairing dialog promises ("不用输服务器地址").
    expect(await page2.locator(".lg-server-line").innerText()).toContain(`同步到 ${server.url.replace("http://", "")}`);
    const code = page2.getByLabel("配对码");
    await code.pressSequentially("x" + created.body.code + "9");
    expect(await code.inputValue()).toBe(created.body.code);
    await connect.click();
    await page2.locator("form.login-card").waitFor({ state: "detached", timeout: 90_000 });
    await until("the stored account", () => signedIn(page2!));
    const acc = await page2.evaluate(() => JSON.parse(localStorage.getItem("pelnik.desktop.state.v1")!).account);
    expect(acc.email).toMatch(/^paired-user-\d+$/);
    expect(acc.serverUrl).toBe(server.url);
    pairingReady = true;
  });

  test("the second device receives the note after its sync, and its edit reaches the first on focus", async (ctx) => {
    if (!pairingReady || !page2) ctx.skip("the second device could not sign in with a pairing code");
    const p2 = page2!;
    await p2.locator(".ft-file", { hasText: "Shared note" }).waitFor({ timeout: 90_000 });
    await p2.locator(".ft-file", { hasText: "Shared note" }).click();
    await until("the note's text on the second device", async () => (await editorText(p2)) === NOTE_TEXT);
    const edited = NOTE_TEXT + "\nedited on the second device";
    await p2.locator(".cm-content").click();
    await p2.keyboard.press("Control+End");
    await p2.keyboard.insertText("\nedited on the second device");

    const token = await adminToken();
    const vaults = await api<{ vaults: { id: number; name: string }[] }>("/vaults", { token });
    const id = vaults.body.vaults.find((v) => v.name === "我的笔记")!.id;
    await until("the edit on the server", async () => (await serverNote(token, id, NOTE)) === edited);

    await page1.bringToFront();
    await page1.evaluate(() => window.dispatchEvent(new Event("focus")));
    await until("the edit on the first device", async () => (await editorText(page1)) === edited);
  });

  test("no page error on either device", () => {
    expect(pageErrors).toEqual([]);
  });
});
