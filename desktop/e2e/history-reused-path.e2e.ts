// The history tab of a new note at a path an earlier, deleted note had, in
// Chromium against the real server: the earlier note's versions are listed
// apart, after a divider naming the deletion, never as the new note's.
import { afterEach, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { ApiClient } from "../src/sync/api";
import { startServer, type RunningServer } from "../tests/support/server";
import { editorText, openDevice, realProblems, signIn, syncNow, synced, vaultFiles, type Device } from "./support/devices";
import { seedBuiltinVault } from "./support/seed";
import { until } from "./support/wait";

const EMAIL = "owner@example.com";
const PASSWORD = "history-reused-1";

let server: RunningServer | null = null;
const devices: Device[] = [];
afterEach(async () => {
  for (const d of devices.splice(0)) await d.browser.close().catch(() => undefined);
  await server?.stop();
  server = null;
});

const row = (p: Page, path: string) => p.locator(`.ft-row[data-path="${path}"]`);

/** The history list as drawn: each option's name and source, and the divider's text. */
const listed = (p: Page) =>
  p.locator(".hp-list > *").evaluateAll((els) => els.map((e) => (e.getAttribute("role") === "separator" ? "—— " + e.textContent : e.querySelector(".hp-src")?.textContent ?? "")));

test("a new note at a reused path lists the earlier note's versions only after a divider naming its deletion", async () => {
  server = await startServer({ env: { PELNIK_ADMIN_EMAIL: EMAIL, PELNIK_ADMIN_PASSWORD: PASSWORD } });
  const base = server.url;
  const d = await openDevice(base);
  devices.push(d);
  const p = d.page;
  const EARLIER = "the earlier note's words\n";
  await seedBuiltinVault(p, { "untitled.md": EARLIER, "Other.md": "# Other\n" }, "Other.md");
  await p.locator(".st-sync", { hasText: "本地模式" }).click();
  await signIn(p, base, EMAIL, PASSWORD);
  await until("the first sync", () => synced(p), 120_000, () => p.locator(".st-sync").innerText());
  const s = await ApiClient.login(base, EMAIL, PASSWORD);
  const api = new ApiClient(base, { access: s.access_token, refresh: s.refresh_token }, () => undefined, "");
  const vaultId = (await api.listVaults()).vaults[0].id;
  const headOp = async (path: string) => (await api.history(vaultId, path, 1)).versions[0]?.op;
  await until("untitled.md on the server", async () => (await headOp("untitled.md")) === "upsert", 120_000);

  // The earlier note is deleted and the deletion synced.
  await row(p, "untitled.md").hover();
  await row(p, "untitled.md").getByRole("button", { name: "删除" }).click();
  await p.locator(".dlg-card[role=alertdialog]").getByRole("button", { name: "删除" }).click();
  await row(p, "untitled.md").waitFor({ state: "detached" });
  await until("the deletion on the server", async () => {
    await syncNow(p);
    return (await headOp("untitled.md")) === "delete";
  }, 120_000);

  // A new note takes the free name untitled.md.
  await p.getByRole("button", { name: "新建笔记", exact: true }).first().click();
  await p.waitForFunction(() => !!document.activeElement?.closest(".cm-content"), null, { timeout: 90_000 });
  await p.keyboard.insertText("a fresh note");
  await until("the new note saved", async () => (await vaultFiles(p))["untitled.md"] === "a fresh note", 60_000, async () => (await vaultFiles(p))["untitled.md"]);
  await until("the new note on the server", async () => {
    await syncNow(p);
    return (await headOp("untitled.md")) === "upsert";
  }, 120_000);
  expect(await editorText(p)).toBe("a fresh note");

  await p.getByRole("tab", { name: "历史" }).click();
  await until(
    "the earlier note's versions behind a divider",
    async () => {
      await p.getByRole("button", { name: "刷新" }).click();
      const l = await listed(p);
      return l.some((x) => x.startsWith("—— ")) && l.some((x) => x.endsWith("这台设备")) && l;
    },
    60_000,
    () => listed(p),
  );
  const l = await listed(p);
  const cut = l.findIndex((x) => x.startsWith("—— "));
  expect(l[cut]).toMatch(/^—— 以下是 \d{4}-\d\d-\d\d \d\d:\d\d:\d\d 删除之前的同名文件的版本，不是这篇笔记的$/);
  // Above the divider only the new note's own versions (v3 on, and its snapshots); the deletion and the earlier upload below it.
  const own = l.slice(0, cut);
  expect(own.length).toBeGreaterThan(0);
  for (const x of own) expect(x).toMatch(/^(本机快照|云端 v([3-9]|\d\d+) · 这台设备)$/);
  expect(l.slice(cut + 1)).toEqual(["云端 v2 · 删除", "云端 v1 · 这台设备"]);
  expect(await p.locator(".hp-count").innerText()).toBe(own.length + " 个版本");

  // The earlier note's version says whose it is.
  await p.locator(".hp-list [role=option]").nth(cut + 1).click();
  await p.locator(".hp-earlier").waitFor({ timeout: 60_000 });
  expect(await p.locator(".hp-earlier").innerText()).toMatch(/^这一版属于 .* 删除之前的同名文件，不是这篇笔记的历史。$/);
  await p.getByRole("tab", { name: "全文" }).click();
  expect(await p.locator(".hp-full").innerText()).toBe(EARLIER);
  expect(realProblems(d)).toEqual([]);
}, 600_000);
