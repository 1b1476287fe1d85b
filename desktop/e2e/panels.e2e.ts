// The right panel as a user drives it in Chromium against the real server:
// the outline with the split editor open, resizing that survives a reload,
// the word and backlink counts, and the history of a note edited on two
// devices (two origins of one server, so two separate storages), restored
// from a server version and synced back.
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { launchBrowser, pageProblems, type RunningBrowser } from "../tests/support/browser";
import { startServer, type RunningServer } from "../tests/support/server";

const EMAIL = "panels@example.com";
const PASSWORD = "panels-pass-12345";

let server: RunningServer;
let browser: RunningBrowser;

beforeAll(async () => {
  server = await startServer({ env: { PELNIK_ADMIN_EMAIL: EMAIL, PELNIK_ADMIN_PASSWORD: PASSWORD } });
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await server?.stop();
});

const row = (page: Page, path: string) => page.locator(`.ft-row[data-path="${path}"]`);
const toast = (page: Page, text: string) => page.locator(".toast", { hasText: text }).first().waitFor({ timeout: 15_000 });
const editorText = async (p: Page, col = ".editor-col:not(.split)") =>
  (await p.locator(`${col} .cm-content .cm-line`).evaluateAll((els) => els.map((e) => e.textContent ?? ""))).join("\n");

async function until<T>(what: string, fn: () => Promise<T | null | undefined | false>, ms = 20_000, seen?: () => Promise<unknown>): Promise<T> {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}` + (seen ? `; saw ${JSON.stringify(await seen())}` : ""));
    await new Promise((r) => setTimeout(r, 200));
  }
}

async function signIn(p: Page, url: string) {
  await p.getByLabel("服务器地址").fill(url);
  await p.getByLabel("账号").fill(EMAIL);
  await p.getByLabel("密码").fill(PASSWORD);
  await p.getByRole("button", { name: "登录", exact: true }).click();
  await p.locator("form.login-card").waitFor({ state: "detached", timeout: 15_000 });
}

async function serverText(path: string): Promise<string | null> {
  const login = await fetch(`${server.url}/api/v1/auth/login`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ email: EMAIL, password: PASSWORD }),
  });
  const token = ((await login.json()) as { access_token: string }).access_token;
  const auth = { Authorization: `Bearer ${token}` };
  const vaults = (await (await fetch(`${server.url}/api/v1/vaults`, { headers: auth })).json()) as { vaults: { id: number }[] };
  for (const v of vaults.vaults) {
    const r = (await (await fetch(`${server.url}/api/v1/sync/changes?vault_id=${v.id}&cursor=0&limit=500`, { headers: auth })).json()) as {
      changes: { path: string; op: string; blob_hash: string }[];
    };
    const last = r.changes.filter((c) => c.path === path).pop();
    if (last?.op === "upsert") return (await fetch(`${server.url}/api/v1/blobs/${last.blob_hash}`, { headers: auth })).text();
  }
  return null;
}

const FIRST = "# Plan\n\nintro line\n\n## Budget\n\nfirst draft [[Other]]";
const LOCAL_LINE = "\nlocal line";
const PLAN = FIRST + LOCAL_LINE;

test("outline with the split editor, resizing, counts, and history across two devices", async () => {
  const p1 = await browser.context.newPage();
  const problems = pageProblems(p1);
  await p1.goto(`${server.url}/app/`);
  await p1.getByRole("button", { name: /新建空白库/ }).click();
  await p1.locator(".cm-content").click();
  await p1.keyboard.insertText(FIRST);
  await toast(p1, "已按标题重命名：untitled.md → Plan.md");
  await row(p1, "Plan.md").waitFor();

  // Counts: the status bar follows the text; the outline lists both headings.
  const count = () => p1.locator(".st-count").innerText();
  await until("the counts", async () => (await count()) === "7 词 · " + FIRST.length + " 字符", 10_000, async () => [await count(), await editorText(p1)]);
  expect(await p1.locator(".st-backlinks").innerText()).toBe("0 条反向链接");
  expect(await p1.locator(".rp-h").allInnerTexts()).toEqual(["Plan", "Budget"]);

  // A second note linking back; it shows up as a backlink once indexed, and in the split.
  await p1.getByRole("button", { name: "新建笔记", exact: true }).click();
  await row(p1, "untitled.md").waitFor();
  await p1.locator(".editor-col:not(.split) .cm-content").click();
  await p1.keyboard.insertText("# Other\n\nsee [[Plan]]\n" + "filler\n".repeat(60) + "end");
  await until("Other.md", async () => (await row(p1, "Other.md").count()) > 0, 15_000, async () => [await p1.locator(".rp-h").allInnerTexts(), await p1.locator(".st-count").innerText(), await p1.locator(".toast").allInnerTexts()]);
  await row(p1, "Plan.md").click();
  await until("Plan open", async () => (await editorText(p1)).startsWith("# Plan"));
  await row(p1, "Other.md").click({ button: "right" });
  await p1.locator(".ctx-item", { hasText: "在右侧打开" }).click();
  await p1.locator(".editor-col.split .cm-content", { hasText: "see" }).waitFor();

  // Outline click: only the main editor (the one showing Plan) takes the cursor.
  await p1.locator(".editor-col.split .cm-content").click();
  await p1.keyboard.press("Control+End");
  const splitHead = () => p1.locator(".editor-col.split .cm-content").evaluate((el) => getSelection()?.anchorNode && el.contains(getSelection()!.anchorNode));
  await p1.locator(".rp-h", { hasText: "Budget" }).click();
  await until("main editor focused", () =>
    p1.evaluate(() => !!document.activeElement?.closest(".editor-col:not(.split)") && !document.activeElement?.closest(".split")),
  );
  expect(await splitHead()).toBe(false);
  await p1.keyboard.insertText("X");
  await until("typed at the heading", async () => (await editorText(p1)).includes("X## Budget"));
  await p1.keyboard.press("Backspace");
  expect(await p1.locator(".editor-col.split .cm-content").innerText()).not.toContain("X");
  // A later edit replaces the text on disk: the replaced text becomes a local snapshot.
  await p1.keyboard.press("Control+End");
  await p1.keyboard.insertText(LOCAL_LINE);
  await p1.getByRole("button", { name: "关闭右栏" }).click();

  // Local mode: once that edit is saved, the history tab lists the snapshot and says only snapshots exist.
  await p1.getByRole("tab", { name: "历史" }).click();
  await p1.locator(".hp-hint", { hasText: "本地模式只有本机快照" }).waitFor();
  await until(
    "a local snapshot",
    async () => {
      await p1.getByRole("button", { name: "刷新" }).click();
      return (await p1.locator(".hp-src").allInnerTexts()).includes("本机快照");
    },
    10_000,
    () => p1.locator(".history-panel").innerText(),
  );

  // The links tab: out-link to Other, backlink from Other.
  await p1.getByRole("tab", { name: /反向链接/ }).click();
  await until("backlink count", async () => (await p1.getByRole("tab", { name: /反向链接/ }).innerText()) === "反向链接（1）");
  expect(await p1.locator(".rp-link").allInnerTexts()).toEqual(["Other", "Other"]);
  expect(await p1.locator(".st-backlinks").innerText()).toBe("1 条反向链接");

  // Resize the right panel by keys and by dragging; the width survives a reload.
  const handle = p1.getByRole("separator", { name: "右栏宽度（方向键调整，双击复位）" });
  await handle.focus();
  await p1.keyboard.press("Home");
  expect(await handle.getAttribute("aria-valuenow")).toBe("200");
  const box = (await handle.boundingBox())!;
  await p1.mouse.move(box.x + 2, box.y + 100);
  await p1.mouse.down();
  await p1.mouse.move(box.x - 98, box.y + 100, { steps: 4 });
  await p1.mouse.up();
  expect(await handle.getAttribute("aria-valuenow")).toBe("300");
  expect(await p1.evaluate(() => localStorage.getItem("pelnik.rightPanel.width"))).toBe("300");
  const side = p1.getByRole("separator", { name: "侧栏宽度（方向键调整，双击复位）" });
  await side.focus();
  await p1.keyboard.press("Shift+ArrowRight");
  expect(await side.getAttribute("aria-valuenow")).toBe("328");
  await p1.reload();
  await row(p1, "Plan.md").waitFor();
  expect(await p1.locator(".right-panel").evaluate((el) => el.getBoundingClientRect().width)).toBe(300);
  expect(await p1.locator(".sidebar").evaluate((el) => el.getBoundingClientRect().width)).toBe(328);
  await side.dblclick();
  expect(await side.getAttribute("aria-valuenow")).toBe("264");

  // Collapse to the rail and back.
  await p1.getByRole("button", { name: "收起" }).click();
  expect(await p1.evaluate(() => localStorage.getItem("pelnik.rightPanel.collapsed"))).toBe("1");
  await p1.getByRole("button", { name: "展开大纲与反链" }).click();

  // Device one signs in; the notes go up.
  await p1.locator(".st-sync", { hasText: "本地模式" }).click();
  await signIn(p1, server.url);
  expect(await until("Plan on the server", () => serverText("Plan.md"))).toBe(PLAN);

  // Device two: another origin of the same server, so its own storage.
  const origin2 = server.url.replace("127.0.0.1", "localhost");
  const p2 = await browser.context.newPage();
  const problems2 = pageProblems(p2);
  await p2.goto(`${origin2}/app/`);
  await p2.getByRole("button", { name: "已有账号？登录同步" }).click();
  await signIn(p2, origin2);
  await row(p2, "Plan.md").waitFor({ timeout: 20_000 });
  await row(p2, "Plan.md").click();
  await until("Plan on device two", async () => (await editorText(p2)) === PLAN);
  await p2.locator(".cm-content").click();
  await p2.keyboard.press("Control+End");
  await p2.keyboard.insertText("\nsecond device line");
  const edited = PLAN + "\nsecond device line";
  await until("the edit on the server", async () => (await serverText("Plan.md")) === edited, 30_000);

  // Device one pulls the edit; its history lists both devices' server versions.
  await p1.bringToFront();
  await p1.locator(".st-sync").click();
  await until("the edit on device one", async () => (await editorText(p1)) === edited, 30_000);
  await p1.getByRole("tab", { name: "历史" }).click();
  await p1.getByRole("button", { name: "刷新" }).click();
  const sources = () => p1.locator(".hp-src").allInnerTexts();
  await until("both kinds of versions", async () => {
    const s = await sources();
    return s.some((x) => x.endsWith("这台设备")) && s.some((x) => x.endsWith("另一台设备"));
  }, 20_000, async () => [await sources(), await p1.locator(".history-panel").innerText()]);

  // The version this device pushed is the text before the other device's line.
  await p1.locator(".hp-item", { hasText: "这台设备" }).first().click();
  await p1.locator(".hp-row.hp-del", { hasText: "second device line" }).waitFor();
  await p1.getByRole("tab", { name: "全文" }).click();
  expect(await p1.locator(".hp-full").innerText()).toBe(PLAN);
  await p1.getByRole("button", { name: "恢复到这一版" }).click();
  await toast(p1, "已恢复到 ");
  await until("restored in the editor", async () => (await editorText(p1)) === PLAN);
  await until("the restore on the server", async () => (await serverText("Plan.md")) === PLAN, 30_000);

  // The restore took a snapshot of the replaced text, listed beside the server versions: restoring it brings the line back.
  await until("the restore's snapshot", async () => (await sources()).includes("本机快照"));
  await p1.locator(".hp-item", { hasText: "本机快照" }).first().click();
  await p1.getByRole("tab", { name: "对照" }).click();
  await until("the snapshot's diff", async () => (await p1.locator(".hp-row.hp-add", { hasText: "second device line" }).count()) > 0, 10_000, () =>
    p1.locator(".history-panel").innerText(),
  );

  // Device two receives the restored text.
  await p2.bringToFront();
  await p2.locator(".st-sync").click();
  await until("the restore on device two", async () => (await editorText(p2)) === PLAN, 30_000);

  expect(problems).toEqual([]);
  expect(problems2).toEqual([]);
});
