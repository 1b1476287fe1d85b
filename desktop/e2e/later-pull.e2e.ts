// A later pull of many changes (notes edited, one renamed, one deleted, the
// open note edited too) lands while the person types in the open note, in
// Chromium against the real server. The pull applies different notes side by
// side: every change must arrive, the typing must stay, and the merged note
// must reach the other device.
import { expect, test } from "vitest";
import type { Page } from "playwright-core";
import { ApiClient, registerDeviceId } from "../src/sync/api";
import { runSync } from "../src/sync/engine";
import { MemoryVaultIO } from "../src/sync/memory-io";
import type { VaultState } from "../src/sync/state";
import { pageProblems } from "../tests/support/browser";
import { serverAndBrowser } from "./support/lifecycle";
import { seedBuiltinVault } from "./support/seed";
import { until } from "./support/wait";

const EMAIL = "owner@example.com";
const PASSWORD = "later-pull-pass-1";
const N = 30;

const app = serverAndBrowser({ env: { PELNIK_ADMIN_EMAIL: EMAIL, PELNIK_ADMIN_PASSWORD: PASSWORD } });

const editorText = async (p: Page) => (await p.locator(".cm-content .cm-line").allInnerTexts()).join("\n");
const synced = async (p: Page) => (await p.locator(".st-sync").innerText()).includes("已同步") && !((await p.locator(".st-sync").getAttribute("class")) ?? "").includes("busy");

test("a pull of many changes lands while typing in the open note: every change arrives and the typing stays", async () => {
  const a = await app.browser.context.newPage();
  const problems = pageProblems(a);
  await a.goto(`${app.server.url}/app/`);
  const notes: Record<string, string> = { "Open.md": "# Open\nline one\nline two\nline three\n", "old name.md": "renamed on the other device\n", "gone.md": "deleted on the other device\n" };
  for (let i = 0; i < N; i++) notes[`notes/n${i}.md`] = `# n${i}\nfirst text ${i}\n`;
  await seedBuiltinVault(a, notes, "Open.md");
  await a.locator(".st-sync", { hasText: "本地模式" }).click();
  await a.getByLabel("服务器地址").fill(app.server.url);
  await a.getByLabel("账号").fill(EMAIL);
  await a.getByLabel("密码").fill(PASSWORD);
  await a.locator("form.login-card button[type=submit]").click();
  await a.locator("form.login-card").waitFor({ state: "detached", timeout: 60_000 });
  await until("A's first sync", () => synced(a), 120_000);

  // The other device: the app's engine in this process, on the same account.
  const s = await ApiClient.login(app.server.url, EMAIL, PASSWORD);
  const client = new ApiClient(app.server.url, { access: s.access_token, refresh: s.refresh_token }, () => undefined, "");
  client.deviceId = await registerDeviceId(client);
  const vaultId = (await client.listVaults()).vaults[0].id;
  const io = new MemoryVaultIO();
  const root = "mem://other";
  const v: VaultState = { id: vaultId, name: "v", cursor: 0, versions: {}, bases: {}, localPath: root };
  expect((await runSync("full", client, v, io, client.deviceId, root)).errors).toEqual([]);
  expect(await io.read(root, "Open.md")).toContain("line three");

  // A opens the note before the other device's changes exist.
  await a.locator('.ft-row[data-path="Open.md"]').click();
  await until("the open note", async () => (await editorText(a)).includes("line three"));

  for (let i = 0; i < N; i++) await io.write(root, `notes/n${i}.md`, `# n${i}\nsecond text ${i}\n`);
  await io.write(root, "Open.md", "# Open\nline one\nline two\nline three other-edit\n");
  await io.write(root, "new name.md", "renamed on the other device\n");
  await io.remove(root, "old name.md");
  await io.remove(root, "gone.md");
  const pushed = await runSync("full", client, v, io, client.deviceId, root, { allowMassDelete: true });
  expect(pushed.errors).toEqual([]);

  // A types on the first line and, before the save is due, pulls everything.
  await a.locator(".cm-line", { hasText: "line one" }).click();
  await a.keyboard.press("End");
  await a.keyboard.insertText(" typed-here");
  await a.locator(".st-sync").click();
  const both = (t: string) => t.includes("line one typed-here") && t.includes("line three other-edit");
  await until("both edits in A's editor", async () => both(await editorText(a)), 120_000);
  await until("A quiet", () => synced(a), 120_000);
  // A's next run sends the merged note.
  await a.waitForTimeout(1500);
  await a.locator(".st-sync").click();
  await until("A quiet again", () => synced(a), 120_000);

  // Every change reached A: read from A's own storage.
  const onA = await a.evaluate(async () => {
    const out: Record<string, string> = {};
    const root = await navigator.storage.getDirectory();
    for await (const [name, h] of (root as unknown as { entries(): AsyncIterable<[string, FileSystemHandle]> }).entries()) {
      if (h.kind !== "directory" || !name.startsWith("vault-")) continue;
      const walk = async (d: FileSystemDirectoryHandle, prefix: string) => {
        for await (const [n, e] of (d as unknown as { entries(): AsyncIterable<[string, FileSystemHandle]> }).entries()) {
          if (n.startsWith(".")) continue;
          if (e.kind === "directory") await walk(e as FileSystemDirectoryHandle, prefix + n + "/");
          else out[prefix + n] = await (await (e as FileSystemFileHandle).getFile()).text();
        }
      };
      await walk(h as FileSystemDirectoryHandle, "");
    }
    return out;
  });
  for (let i = 0; i < N; i++) expect(onA[`notes/n${i}.md`], `n${i} on A`).toBe(`# n${i}\nsecond text ${i}\n`);
  expect(onA["new name.md"]).toBe("renamed on the other device\n");
  expect(onA).not.toHaveProperty("old name.md");
  expect(onA).not.toHaveProperty("gone.md");
  expect(both(onA["Open.md"] ?? "")).toBe(true);

  // The other device receives the merged note.
  await until(
    "the merged note on the other device",
    async () => {
      await runSync("full", client, v, io, client.deviceId, root);
      return both(await io.read(root, "Open.md"));
    },
    60_000,
  );
  expect(problems.filter((p) => !p.includes("Failed to load resource"))).toEqual([]);
}, 300_000);
