// The cloud part of the trash tab, in Chromium against the real server: it
// lists what was deleted on other devices and is gone from this one, not
// this device's renames and moves (the server holds them as deletions of the
// old paths) nor what this device's own trash still holds.
import { afterEach, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { ApiClient } from "../src/sync/api";
import { startServer, type RunningServer } from "../tests/support/server";
import { openDevice, realProblems, signIn, syncNow, synced, vaultFiles, type Device } from "./support/devices";
import { seedBuiltinVault } from "./support/seed";
import { until } from "./support/wait";

const EMAIL = "owner@example.com";
const PASSWORD = "cloud-trash-pass-1";

let server: RunningServer | null = null;
const devices: Device[] = [];
afterEach(async () => {
  for (const d of devices.splice(0)) await d.browser.close().catch(() => undefined);
  await server?.stop();
  server = null;
});

const row = (p: Page, path: string) => p.locator(`.ft-row[data-path="${path}"]`);
const toast = (p: Page, text: string) => p.locator(".toast", { hasText: text }).first().waitFor({ timeout: 90_000 });

async function deleteNote(p: Page, path: string) {
  await row(p, path).hover();
  await row(p, path).getByRole("button", { name: "删除" }).click();
  await p.locator(".dlg-card[role=alertdialog]").getByRole("button", { name: "删除" }).click();
  await row(p, path).waitFor({ state: "detached" });
}

test("the cloud trash leaves out this device's renames, moves and its own trash, and lists what another device deleted", async () => {
  server = await startServer({ env: { PELNIK_ADMIN_EMAIL: EMAIL, PELNIK_ADMIN_PASSWORD: PASSWORD } });
  const base = server.url;
  const d = await openDevice(base);
  devices.push(d);
  const p = d.page;
  const notes = {
    "Old name.md": "# Old name\nthe renamed body\n",
    "Moving.md": "# Moving\nthe moved body\n",
    "Doomed.md": "# Doomed\ndeleted on this device\n",
    "Far.md": "# Far\ndeleted on another device\n",
    "archive/Kept.md": "# Kept\n",
  };
  await seedBuiltinVault(p, notes, "Old name.md");
  await p.locator(".st-sync", { hasText: "本地模式" }).click();
  await signIn(p, base, EMAIL, PASSWORD);
  await until("the first sync", () => synced(p), 120_000, () => p.locator(".st-sync").innerText());

  // Another device deletes Far.md.
  const s = await ApiClient.login(base, EMAIL, PASSWORD);
  const api = new ApiClient(base, { access: s.access_token, refresh: s.refresh_token }, () => undefined, "");
  const vaultId = (await api.listVaults()).vaults[0].id;
  const heads = async () => {
    const out = new Map<string, { op: string; version: number }>();
    for (let cursor = 0; ; ) {
      const page = await api.pullPage(vaultId, cursor);
      for (const c of page.changes) out.set(c.path, c);
      if (page.changes.length === 0 || page.next_cursor === cursor) return out;
      cursor = page.next_cursor;
    }
  };
  await until("every note on the server", async () => {
    const h = await heads();
    return Object.keys(notes).every((k) => h.get(k)?.op === "upsert");
  }, 120_000);
  const far = (await heads()).get("Far.md")!;
  const r = await api.push(vaultId, [{ client_change_id: "far-delete", path: "Far.md", op: "delete", base_version: far.version }]);
  expect(r.results[0].status).toBe("accepted");
  // Its pull puts Far.md into this device's trash, which the user then empties.
  await until("Far.md gone here", async () => {
    await syncNow(p);
    return !("Far.md" in (await vaultFiles(p)));
  }, 120_000);
  await p.getByRole("button", { name: "回收站", exact: true }).click();
  await p.locator(".trash-item", { hasText: "Far" }).first().waitFor({ timeout: 90_000 });
  await p.getByRole("button", { name: "清空", exact: true }).click();
  await p.locator(".dlg-card[role=alertdialog]").getByRole("button", { name: "永久删除" }).click();
  await toast(p, "回收站已清空");
  await p.getByRole("button", { name: "文件", exact: true }).click();

  // This device renames one note (its heading follows the name), moves one and deletes one.
  await row(p, "Old name.md").click({ button: "right" });
  await p.locator(".ctx-item", { hasText: "重命名…" }).click();
  const dlg = p.locator(".dlg-card[role=dialog]");
  await dlg.locator(".dlg-input").fill("New name");
  await dlg.getByRole("button", { name: "重命名", exact: true }).click();
  await row(p, "New name.md").waitFor({ timeout: 90_000 });
  await row(p, "Moving.md").click({ button: "right" });
  await p.locator(".ctx-item", { hasText: "移动到…" }).click();
  await p.locator(".move-card .move-item", { hasText: "archive" }).click();
  await row(p, "archive/Moving.md").waitFor({ state: "attached", timeout: 90_000 });
  await deleteNote(p, "Doomed.md");
  await until(
    "the rename, the move and the delete on the server",
    async () => {
      await syncNow(p);
      const h = await heads();
      return ["Old name.md", "Moving.md", "Doomed.md"].every((k) => h.get(k)?.op === "delete") && h.get("New name.md")?.op === "upsert" && h.get("archive/Moving.md")?.op === "upsert";
    },
    120_000,
  );

  // The trash tab: Doomed.md in the local list, only Far.md in the cloud list.
  await p.getByRole("button", { name: "回收站", exact: true }).click();
  await p.locator(".trash-view .trash-item", { hasText: "Doomed" }).first().waitFor({ timeout: 90_000 });
  const cloud = p.locator(".trash-cloud .trash-item");
  await cloud.first().waitFor({ timeout: 90_000 });
  // The list settles once the deleted notes' texts were compared.
  await until("the cloud list", async () => (await p.locator(".trash-cloud-head").innerText()) === "云端已删除 · 1 项", 90_000, () => cloud.allInnerTexts());
  expect(await cloud.locator(".trash-name").allInnerTexts()).toEqual(["Far"]);
  expect(await p.locator(".trash-view > .trash-list:not(.trash-cloud) .trash-item").evaluateAll((els) => els.map((e) => e.getAttribute("title")))).toEqual(["Doomed.md"]);

  // Fetching Far.md back writes it and takes it to the server.
  await cloud.getByRole("button", { name: "从云端找回到原位置" }).click();
  await toast(p, "已从云端找回：Far.md");
  await until("Far.md on the server again", async () => {
    await syncNow(p);
    return (await heads()).get("Far.md")?.op === "upsert";
  }, 120_000);
  expect((await vaultFiles(p))["Far.md"]).toBe(notes["Far.md"]);
  expect(realProblems(d)).toEqual([]);
}, 600_000);
