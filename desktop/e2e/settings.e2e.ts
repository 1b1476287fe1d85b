// The settings dialog against the real server: appearance and editor options
// apply without a reload; an MCP token is issued, accepted by /mcp and
// refused once revoked; and deleting more notes than the mass-delete guard
// allows asks, in the sync status panel, before the deletions are pushed.
import { expect, test } from "vitest";
import type { Page } from "playwright-core";
import { pageProblems } from "../tests/support/browser";
import { serverAndBrowser } from "./support/lifecycle";
import { until } from "./support/wait";

const ADMIN_EMAIL = "settings-admin@example.com";
const ADMIN_PASSWORD = "settings-password-1";

const app = serverAndBrowser({ env: { PELNIK_ADMIN_EMAIL: ADMIN_EMAIL, PELNIK_ADMIN_PASSWORD: ADMIN_PASSWORD } });

async function mcpCall(token: string): Promise<number> {
  const r = await fetch(`${app.server.url}/mcp`, {
    method: "POST",
    headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/list" }),
  });
  return r.status;
}

/** The private-storage vault's folder: writes and removes files behind the app's back. */
async function vaultFiles(page: Page, op: "write" | "remove", paths: string[]) {
  await page.evaluate(
    async ({ op, paths }) => {
      const root = await navigator.storage.getDirectory();
      const names: string[] = [];
      for await (const [name] of (root as unknown as { entries(): AsyncIterable<[string, unknown]> }).entries()) names.push(name);
      const dir = await root.getDirectoryHandle(names.find((n) => n.startsWith("vault-")) ?? "vault--1", { create: true });
      for (const p of paths) {
        if (op === "write") {
          const w = await (await dir.getFileHandle(p, { create: true })).createWritable();
          await w.write(`# ${p}\n\nbody of ${p}\n`);
          await w.close();
        } else await dir.removeEntry(p);
      }
    },
    { op, paths },
  );
}

test("settings apply at once, MCP tokens come and go, and mass deletions wait for the user", async () => {
  const page = await app.browser.context.newPage();
  const problems = pageProblems(page);
  await page.goto(`${app.server.url}/app/`);
  await page.getByRole("button", { name: "跳过，先随便看看" }).click();
  await page.getByRole("button", { name: "新建笔记", exact: true }).click();
  await page.locator('.ft-row[data-path="untitled.md"]').waitFor();

  // Settings from the ribbon: theme, font size and live preview apply without a reload.
  await page.getByRole("button", { name: "设置", exact: true }).click();
  const dlg = page.getByRole("dialog", { name: "设置" });
  await dlg.waitFor();
  const sections = await dlg.locator(".set-section h3").allInnerTexts();
  expect(sections).toEqual(["外观", "编辑器", "AI", "存储位置", "同步", "Agent 接入", "快捷键", "关于"]);
  await dlg.getByRole("group", { name: "主题" }).getByRole("button", { name: "深色" }).click();
  expect(await page.evaluate(() => document.documentElement.getAttribute("data-theme"))).toBe("dark");
  await dlg.getByRole("radio", { name: /青瓷/ }).click();
  expect(await page.evaluate(() => document.documentElement.getAttribute("data-palette"))).toBe("celadon");
  const size = dlg.getByRole("slider", { name: "正文字号" });
  await size.focus();
  for (let i = 0; i < 3; i++) await page.keyboard.press("ArrowRight");
  await dlg.locator(".set-value", { hasText: "18px" }).waitFor();
  await dlg.locator(".set-default", { hasText: "默认 15px" }).waitFor();
  expect(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--fs-body").trim())).toBe("18px");
  const live = dlg.getByRole("switch", { name: "编辑态实时预览" });
  const before = await live.getAttribute("aria-checked");
  await live.click();
  expect(await live.getAttribute("aria-checked")).toBe(before === "true" ? "false" : "true");
  expect(await page.evaluate(() => JSON.parse(localStorage.getItem("pelnik.prefs") ?? "{}").livePreview)).toBe(before !== "true");
  await dlg.getByRole("button", { name: "一律运行" }).click();
  await dlg.locator(".set-note", { hasText: "所有 HTML 打开就跑脚本" }).waitFor();
  await dlg.getByRole("button", { name: "恢复默认外观" }).click();
  expect(await page.evaluate(() => document.documentElement.getAttribute("data-theme"))).toBe("light");
  expect(await dlg.locator(".set-default").count()).toBe(0);
  // Signed out, the agent section only explains itself.
  await dlg.locator(".set-note", { hasText: "登录同步后，这里可以签发给 LarkoAgent 用的长期令牌" }).waitFor();
  await page.keyboard.press("Escape");
  await dlg.waitFor({ state: "detached" });

  // Twelve notes, signed in and synced.
  const notes = Array.from({ length: 12 }, (_, i) => `n${String(i).padStart(2, "0")}.md`);
  await vaultFiles(page, "write", notes);
  await page.reload();
  await page.locator('.ft-row[data-path="n11.md"]').waitFor();
  await page.locator(".st-sync", { hasText: "本地模式" }).click();
  await page.getByLabel("服务器地址").fill(app.server.url);
  await page.getByLabel("账号").fill(ADMIN_EMAIL);
  await page.getByLabel("密码").fill(ADMIN_PASSWORD);
  await page.getByRole("button", { name: "登录", exact: true }).click();
  await page.locator("form.login-card").waitFor({ state: "detached", timeout: 90_000 });
  await page.locator(".st-sync", { hasText: "已同步" }).waitFor({ timeout: 90_000 });

  // The sync status panel: everything synced.
  await page.keyboard.press("Control+,");
  await dlg.waitFor();
  await dlg.locator(".set-badge", { hasText: "这台电脑当服务器" }).waitFor();
  await dlg.locator(".set-name", { hasText: "已登录 " + ADMIN_EMAIL }).waitFor();
  // Adding a device opens the pairing dialog over the settings; Escape closes it first.
  await dlg.getByRole("button", { name: "生成配对码" }).click();
  const pair = page.getByRole("dialog", { name: "添加设备" });
  await pair.waitFor();
  await page.keyboard.press("Escape");
  await pair.waitFor({ state: "detached" });
  expect(await dlg.isVisible()).toBe(true);

  // Agent access: a blank name issues "未命名"; the token works at /mcp until revoked.
  const agent = dlg.locator(".mcp-screen");
  expect(await agent.locator(".mcp-endpoint").innerText()).toBe(app.server.url + "/mcp");
  await agent.getByLabel("新令牌名称").fill("   ");
  await agent.getByRole("button", { name: "签发" }).click();
  const token = (await agent.locator(".mcp-token").innerText()).trim();
  await agent.locator(".mcp-fresh", { hasText: "「未命名」已签发" }).waitFor();
  await agent.locator(".mcp-item", { hasText: "未命名" }).waitFor();
  expect(await mcpCall(token)).toBe(200);
  await agent.getByLabel("新令牌名称").fill("x".repeat(10_000));
  expect((await agent.getByLabel("新令牌名称").inputValue()).length).toBe(100);
  await agent.getByRole("button", { name: "我已保存" }).click();
  expect(await agent.locator(".mcp-token").count()).toBe(0);
  await agent.locator(".mcp-item", { hasText: "未命名" }).getByRole("button", { name: "撤销" }).click();
  await page.locator(".toast", { hasText: "已撤销「未命名」" }).waitFor();
  await agent.locator(".set-note", { hasText: "还没有签发过令牌。" }).waitFor();
  expect(await mcpCall(token)).toBe(401);
  await dlg.getByRole("button", { name: "关闭" }).first().click();
  await dlg.waitFor({ state: "detached" });

  // Ten of the thirteen notes (with the first, untitled) vanish behind the app's back: the guard holds the deletions and asks.
  await vaultFiles(page, "remove", notes.slice(0, 10));
  await page.reload();
  await page.locator('.ft-row[data-path="n11.md"]').waitFor();
  const guard = page.locator(".st-guard", { hasText: "本地少了 10 篇，已暂停删除" });
  await guard.waitFor({ timeout: 90_000 });
  await guard.click();
  const panel = page.getByRole("dialog", { name: "同步状态" });
  await panel.locator(".ss-guard-title", { hasText: "本地少了 10 篇（原来 13 篇），同步已暂停删除" }).waitFor();
  await panel.locator(".ss-count", { hasText: "待推送 10" }).waitFor();
  expect(await panel.locator(".ss-row.st-deleted").count()).toBe(10);
  expect(await panel.locator(".ss-row.st-synced").count()).toBe(3);
  await panel.getByRole("button", { name: "这些确实是我删的，推上去" }).click();
  const confirm = page.locator(".dlg-card[role=alertdialog]");
  expect(await confirm.locator(".dlg-title").innerText()).toBe("把 10 篇的删除推到云端？");
  await confirm.getByRole("button", { name: "推上去" }).click();
  await panel.locator(".ss-count", { hasText: "待推送 0" }).waitFor({ timeout: 90_000 });
  await panel.locator(".ss-guard").waitFor({ state: "detached" });

  // The server has the deletions now.
  const login = await fetch(`${app.server.url}/api/v1/auth/login`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ email: ADMIN_EMAIL, password: ADMIN_PASSWORD }),
  });
  const { access_token } = (await login.json()) as { access_token: string };
  const auth = { Authorization: `Bearer ${access_token}` };
  const vaults = (await (await fetch(`${app.server.url}/api/v1/vaults`, { headers: auth })).json()) as { vaults: { id: number }[] };
  const deletes = await until("the pushed deletions", async () => {
    let n = 0;
    for (const v of vaults.vaults) {
      const r = (await (await fetch(`${app.server.url}/api/v1/sync/changes?vault_id=${v.id}&cursor=0&limit=500`, { headers: auth })).json()) as {
        changes: { op: string }[];
      };
      n += r.changes.filter((c) => c.op === "delete").length;
    }
    return n >= 10 ? n : null;
  });
  expect(deletes).toBe(10);
  await page.keyboard.press("Escape");
  await panel.waitFor({ state: "detached" });

  expect(problems).toEqual([]);
});
