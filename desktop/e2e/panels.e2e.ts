// The right panel as a user drives it in Chromium against the real server:
// the outline with the split editor open, resizing that survives a reload,
// the word and backlink counts, and the history of a note edited on two
// devices (two origins of one server, so two separate storages), restored
// from a server version and synced back.
import { expect, test } from "vitest";
import type { Page } from "playwright-core";
import { pageProblems } from "../tests/support/browser";
import { serverAndBrowser } from "./support/lifecycle";
import { until } from "./support/wait";

const EMAIL = "panels@example.com";
const PASSWORD = "panels-pass-12345";

let p1: Page;
let p2: Page;
let problems: string[] = [];
let problems2: string[] = [];

const app = serverAndBrowser({ env: { PELNIK_ADMIN_EMAIL: EMAIL, PELNIK_ADMIN_PASSWORD: PASSWORD } });

const row = (page: Page, path: string) => page.locator(`.ft-row[data-path="${path}"]`);
const toast = (page: Page, text: string) => page.locator(".toast", { hasText: text }).first().waitFor({ timeout: 90_000 });
const editorText = async (p: Page, col = ".editor-col:not(.split)") =>
  (await p.locator(`${col} .cm-content .cm-line`).evaluateAll((els) => els.map((e) => e.textContent ?? ""))).join("\n");

async function signIn(p: Page, url: string) {
  await p.getByLabel("服务器地址").fill(url);
  await p.getByLabel("账号").fill(EMAIL);
  await p.getByLabel("密码").fill(PASSWORD);
  await p.getByRole("button", { name: "登录", exact: true }).click();
  await p.locator("form.login-card").waitFor({ state: "detached", timeout: 90_000 });
}

async function serverText(path: string): Promise<string | null> {
  const login = await fetch(`${app.server.url}/api/v1/auth/login`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ email: EMAIL, password: PASSWORD }),
  });
  const token = ((await login.json()) as { access_token: string }).access_token;
  const auth = { Authorization: `Bearer ${token}` };
  const vaults = (await (await fetch(`${app.server.url}/api/v1/vaults`, { headers: auth })).json()) as { vaults: { id: number }[] };
  for (const v of vaults.vaults) {
    const r = (await (await fetch(`${app.server.url}/api/v1/sync/changes?vault_id=${v.id}&cursor=0&limit=500`, { headers: auth })).json()) as {
      changes: { path: string; op: string; blob_hash: string }[];
    };
    const last = r.changes.filter((c) => c.path === path).pop();
    if (last?.op === "upsert") return (await fetch(`${app.server.url}/api/v1/blobs/${last.blob_hash}`, { headers: auth })).text();
  }
  return null;
}

const FIRST = "# Plan\n\nintro line\n\n## Budget\n\nfirst draft [[Other]]";
const LOCAL_LINE = "\nlocal line";
const PLAN = FIRST + LOCAL_LINE;

test("outline with the split editor, resizing, counts, and history across two devices", async () => {
  p1 = await app.browser.context.newPage();
  problems = pageProblems(p1);
  await p1.goto(`${app.server.url}/app/`);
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
  await signIn(p1, app.server.url);
  expect(await until("Plan on the server", () => serverText("Plan.md"))).toBe(PLAN);

  // Device two: another origin of the same server, so its own storage. It
  // joins with the code the add-device dialog shows (opened from the palette).
  await p1.keyboard.press("Control+p");
  await p1.keyboard.insertText("添加设备");
  await p1.keyboard.press("Enter");
  const dialog = p1.getByRole("dialog", { name: "添加设备" });
  await until("a pairing code", async () => /^\d{6}$/.test(await dialog.locator(".pair-code").innerText()));
  const code = await dialog.locator(".pair-code").innerText();
  expect(await dialog.locator(".pair-left").innerText()).toMatch(/^\d+ 秒后过期，仅可使用一次$/);
  await dialog.getByRole("button", { name: "重新生成" }).click();
  await until("a new pairing code", async () => {
    const c = await dialog.locator(".pair-code").innerText();
    return /^\d{6}$/.test(c) && c !== code;
  });
  const fresh = await dialog.locator(".pair-code").innerText();
  await p1.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });

  const origin2 = app.server.url.replace("127.0.0.1", "localhost");
  p2 = await app.browser.context.newPage();
  problems2 = pageProblems(p2);
  await p2.goto(`${origin2}/app/`);
  await p2.getByRole("button", { name: "已有账号？登录同步" }).click();
  await p2.getByRole("tab", { name: "配对码" }).click();
  await p2.getByLabel("服务器地址").fill(origin2);
  await p2.getByLabel("配对码").fill(fresh);
  await p2.getByRole("button", { name: "连接", exact: true }).click();
  await p2.locator("form.login-card").waitFor({ state: "detached", timeout: 90_000 });
  await row(p2, "Plan.md").waitFor({ timeout: 90_000 });
  await row(p2, "Plan.md").click();
  await until("Plan on device two", async () => (await editorText(p2)) === PLAN);
  await p2.locator(".cm-content").click();
  await p2.keyboard.press("Control+End");
  await p2.keyboard.insertText("\nsecond device line");
  const edited = PLAN + "\nsecond device line";
  await until("the edit on the server", async () => (await serverText("Plan.md")) === edited, 120_000);

  // Device one pulls the edit; its history lists both devices' server versions.
  await p1.bringToFront();
  await p1.locator(".st-sync").click();
  await until("the edit on device one", async () => (await editorText(p1)) === edited, 120_000);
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
  await until("the restore on the server", async () => (await serverText("Plan.md")) === PLAN, 120_000);

  // The restore took a snapshot of the replaced text, listed beside the server versions: restoring it brings the line back.
  // The list is read again after the restore and again after its sync: the
  // newest snapshot is picked from the list as it stands, until its diff shows.
  await until(
    "the restore's snapshot and its diff",
    async () => {
      const newest = p1.locator(".hp-item", { hasText: "本机快照" }).first();
      if ((await newest.count()) === 0) return false;
      await newest.click();
      await p1.getByRole("tab", { name: "对照" }).click();
      return p1
        .locator(".hp-row.hp-add", { hasText: "second device line" })
        .first()
        .waitFor({ timeout: 5_000 })
        .then(
          () => true,
          () => false,
        );
    },
    60_000,
    () => p1.locator(".history-panel").innerText(),
  );

  // Device two receives the restored text.
  await p2.bringToFront();
  await p2.locator(".st-sync").click();
  await until("the restore on device two", async () => (await editorText(p2)) === PLAN, 120_000);

});

test("conflicts resolved each way, the trash view and the server trash", async () => {
  const edit = async (p: Page, path: string, text: string) => {
    await row(p, path).click();
    await until(path + " open", async () => (await p.locator(".tb-tab.on").getAttribute("title")) === path);
    await p.locator(".editor-col:not(.split) .cm-content").click();
    await p.keyboard.press("Control+a");
    await p.keyboard.insertText(text);
  };
  // Both devices change Plan's last line: device two first and synced, device
  // one without pulling; device one's push meets the conflict.
  const base = await editorText(p1);
  const lines = base.split("\n");
  const theirs = [...lines.slice(0, -1), "two says so"].join("\n");
  const mine = [...lines.slice(0, -1), "one says otherwise"].join("\n");
  await until("device two has the base", async () => (await editorText(p2)) === base, 120_000);
  await edit(p2, "Plan.md", theirs);
  await until("device two's line on the server", async () => (await serverText("Plan.md")) === theirs, 120_000);
  await edit(p1, "Plan.md", mine);
  const item = p1.locator(".st-conflict");
  await until("the conflict count", async () => (await item.count()) > 0 && (await item.innerText()).includes("1 个冲突待处理"), 120_000);

  // Use the copy: the note takes the other device's text; "mine" stays in the history.
  await item.click();
  const dlg = p1.getByRole("dialog", { name: "同步冲突" });
  expect(await dlg.locator(".dlg-title").innerText()).toBe("同步冲突（1）");
  // Where each version came from is looked up after the dialog opens.
  const name = dlg.locator(".conflict-name");
  await name.locator(".conflict-origin").waitFor();
  expect((await name.innerText()).split("\n")[0]).toBe("Plan.md");
  expect(await name.locator(".conflict-origin").innerText()).toContain("这台设备同步时遇到冲突");
  await dlg.getByRole("button", { name: "用副本内容" }).click();
  await toast(p1, "已采用冲突副本：Plan.md");
  await dlg.waitFor({ state: "detached" });
  await until("the other text in the editor", async () => (await editorText(p1)) === theirs);
  expect(await p1.locator(".st-conflict").count()).toBe(0);
  await until("no copy left", async () => (await p1.locator(".ft-row[data-path*='.conflict-']").count()) === 0);

  // Again, keeping mine this time.
  const mine2 = [...lines.slice(0, -1), "one insists"].join("\n");
  const theirs2 = [...lines.slice(0, -1), "two insists"].join("\n");
  await until("device two caught up", async () => (await editorText(p2)) === theirs, 120_000);
  await edit(p2, "Plan.md", theirs2);
  await until("device two's second line on the server", async () => (await serverText("Plan.md")) === theirs2, 120_000);
  await edit(p1, "Plan.md", mine2);
  await until("the second conflict", async () => (await p1.locator(".st-conflict").count()) > 0, 120_000);
  await p1.locator(".st-conflict").click();
  await p1.getByRole("dialog", { name: "同步冲突" }).getByRole("button", { name: "保留我的" }).click();
  await toast(p1, "已保留我的版本");
  expect(await editorText(p1)).toBe(mine2);
  await until("mine on the server", async () => (await serverText("Plan.md")) === mine2, 120_000);

  // Delete on device one and restore from its trash view.
  await row(p1, "Other.md").hover();
  await row(p1, "Other.md").getByRole("button", { name: "删除" }).click();
  await p1.locator(".dlg-card[role=alertdialog]").getByRole("button", { name: "删除" }).click();
  await row(p1, "Other.md").waitFor({ state: "detached" });
  await p1.getByRole("button", { name: "回收站", exact: true }).click();
  const entry = p1.locator('.trash-item[title="Other.md"]');
  expect(await entry.locator(".trash-name").innerText()).toBe("Other");
  await entry.getByRole("button", { name: "恢复到原位置" }).click();
  await toast(p1, "已恢复：Other.md");
  await p1.getByRole("button", { name: "文件", exact: true }).click();
  await row(p1, "Other.md").waitFor();
  await until("Other back on the server", async () => (await serverText("Other.md")) !== null, 120_000);

  // Device two deletes it; device one's copy goes to its trash, which is then
  // emptied: the server trash brings it back.
  await p2.bringToFront();
  await p2.locator(".st-sync").click();
  await row(p2, "Other.md").waitFor({ timeout: 90_000 });
  // Device two has applied every change before it deletes (a delete of an older version loses to the newer one).
  await row(p2, "Other.md").click();
  await until("Other on device two", async () => (await editorText(p2)).includes("see [[Plan]]"), 120_000);
  await until("device two idle", async () => (await p2.locator(".st-sync.busy").count()) === 0 && (await p2.locator(".st-sync").innerText()).includes("已同步"));
  await row(p2, "Other.md").hover();
  await row(p2, "Other.md").getByRole("button", { name: "删除" }).click();
  await p2.locator(".dlg-card[role=alertdialog]").getByRole("button", { name: "删除" }).click();
  await row(p2, "Other.md").waitFor({ state: "detached" });
  // A delete made while a sync runs goes up with the next one: ask for it.
  await until(
    "the delete on the server",
    async () => {
      if ((await serverText("Other.md")) === null) return true;
      await p2.locator(".st-sync").click();
      await new Promise((r) => setTimeout(r, 1000));
      return false;
    },
    30_000,
  );
  await p1.bringToFront();
  await p1.locator(".st-sync").click();
  await row(p1, "Other.md").waitFor({ state: "detached", timeout: 90_000 });
  await p1.getByRole("button", { name: "回收站", exact: true }).click();
  await p1.getByRole("button", { name: "清空", exact: true }).click();
  await p1.locator(".dlg-card[role=alertdialog]").getByRole("button", { name: "永久删除" }).click();
  await toast(p1, "回收站已清空");
  const cloud = p1.locator(".trash-cloud .trash-item", { hasText: "Other" });
  await cloud.waitFor({ timeout: 90_000 });
  expect(await p1.locator(".trash-cloud-head").innerText()).toBe("云端已删除 · 1 项");
  await cloud.getByRole("button", { name: "从云端找回到原位置" }).click();
  await toast(p1, "已从云端找回：Other.md");
  await until("Other on the server again", async () => (await serverText("Other.md"))?.includes("see [[Plan]]"), 120_000);
  await p2.locator(".st-sync").click();
  await row(p2, "Other.md").waitFor({ timeout: 90_000 });

  expect(JSON.stringify(problems)).toBe("[]");
  expect(JSON.stringify(problems2)).toBe("[]");
});
