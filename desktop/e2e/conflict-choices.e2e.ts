// Every choice of the conflicts dialog on both devices of a real conflict, in
// Chromium against the real server: the writer edits one line of each note
// offline, the other device edits the same line and syncs first, the writer
// comes back, keeps its own text in the notes and writes the copies (with
// the other device's text). Each row of the table is one note, resolved on
// one device with one choice; afterwards both devices and the server agree
// on the note's text and on whether its copy is still there.
import { afterEach, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { ApiClient } from "../src/sync/api";
import { startServer, type RunningServer } from "../tests/support/server";
import { editorText, openDevice, realProblems, signIn, syncNow, synced, typeAtEndOf, vaultFiles, type Device } from "./support/devices";
import { seedBuiltinVault } from "./support/seed";
import { scrollToRow } from "./support/tree";
import { until } from "./support/wait";

const EMAIL = "owner@example.com";
const PASSWORD = "conflict-choices-1";

let server: RunningServer | null = null;
const devices: Device[] = [];
afterEach(async () => {
  for (const d of devices.splice(0)) await d.browser.close().catch(() => undefined);
  await server?.stop();
  server = null;
});

const WRITER = "by the writer";
const OTHER = "by the other device";
const text = (name: string, by?: string) => `# ${name}\nthe line${by ? " " + by : ""}\n`;

type Who = "writer" | "other";
type Choice = "保留我的" | "用副本内容" | "稍后处理" | "用那台设备的";
// note, device that resolves it, its choice, whose text the note ends with, whether the copy stays
const TABLE: [string, Who, Choice, string, boolean][] = [
  ["W keep", "writer", "保留我的", WRITER, false],
  ["W copy", "writer", "用副本内容", OTHER, false],
  ["W later", "writer", "稍后处理", WRITER, true],
  ["O keep", "other", "保留我的", OTHER, false],
  ["O copy", "other", "用副本内容", OTHER, false],
  ["O later", "other", "稍后处理", WRITER, true],
  // Where the other device's own text is in the copy, the note as it stands (the writer's) can still be chosen.
  ["O theirs", "other", "用那台设备的", WRITER, false],
];

/** Opens a note from the tree and waits until the editor shows it (every note holds "the line": its name tells them apart). */
async function open(p: Page, path: string) {
  const name = path.replace(/\.md$/, "");
  await scrollToRow(p, path);
  await p.locator(`.ft-row[data-path="${path}"]`).click();
  await until(`${path} in the editor`, async () => {
    const t = await editorText(p);
    return t.includes(name) && t.includes("the line");
  }, 120_000, () => editorText(p));
}

const savedOn = (p: Page, path: string, want: string) =>
  until(`${path} saved as ${JSON.stringify(want)}`, async () => (await vaultFiles(p))[path] === want, 60_000, async () => [await vaultFiles(p), await editorText(p)]);

const copiesOf = (files: Record<string, string>, name: string) => Object.keys(files).filter((p) => p.startsWith(name + ".conflict-"));

/** Opens the conflicts dialog and makes one choice on the row of `name`. */
async function choose(p: Page, name: string, choice: Choice, foreign: boolean) {
  const dialog = p.getByRole("dialog", { name: "同步冲突" });
  if (!(await dialog.isVisible())) await p.locator(".st-conflict").click();
  const row = dialog.locator(".conflict-row").filter({ has: p.locator(".conflict-name", { hasText: name + ".md" }) });
  // The row says which device's version is where before anything is chosen.
  await expect
    .poll(() => row.innerText(), { timeout: 90_000 })
    .toContain(foreign ? "笔记里现在是那台设备的版本，这台设备的版本在副本里" : "笔记里是这台设备的版本，另一台设备的版本在副本里");
  if (choice === "稍后处理") {
    await dialog.getByRole("button", { name: "稍后处理" }).click();
    await dialog.waitFor({ state: "detached" });
    return;
  }
  await row.getByRole("button", { name: choice, exact: true }).click();
  await row.waitFor({ state: "detached", timeout: 90_000 });
}

test("each choice of the conflicts dialog, on the device that wrote the copy and on the other one, does what it says", async () => {
  const names = TABLE.map((r) => r[0]);
  const notes = Object.fromEntries(names.map((n) => [n + ".md", text(n)]));
  server = await startServer({ env: { PELNIK_ADMIN_EMAIL: EMAIL, PELNIK_ADMIN_PASSWORD: PASSWORD } });
  const base = server.url;
  const dOther = await openDevice(base);
  devices.push(dOther);
  const other = dOther.page;
  await seedBuiltinVault(other, notes, names[0] + ".md");
  await other.locator(".st-sync", { hasText: "本地模式" }).click();
  await signIn(other, base, EMAIL, PASSWORD);
  await until("the other device's first sync", () => synced(other), 120_000, () => other.locator(".st-sync").innerText());

  const dWriter = await openDevice(base);
  devices.push(dWriter);
  const writer = dWriter.page;
  await writer.getByRole("button", { name: "已有账号？登录同步" }).click();
  await signIn(writer, base, EMAIL, PASSWORD);
  let files0: Record<string, string> = {};
  await until("every note on the writer", async () => {
    files0 = await vaultFiles(writer);
    return names.every((n) => files0[n + ".md"] === text(n));
  }, 240_000);
  await until("the writer's first sync", () => synced(writer), 120_000, () => writer.locator(".st-sync").innerText());

  // The writer goes offline and edits the line of every note.
  await dWriter.browser.context.setOffline(true);
  for (const n of names) {
    await open(writer, n + ".md");
    await typeAtEndOf(writer, "the line", " " + WRITER);
    await savedOn(writer, n + ".md", text(n, WRITER));
  }
  // The other device edits the same line and its run takes it to the server.
  for (const n of names) {
    await open(other, n + ".md");
    await typeAtEndOf(other, "the line", " " + OTHER);
    await savedOn(other, n + ".md", text(n, OTHER));
  }
  await syncNow(other);

  // The writer comes back: its run meets the conflicts, keeps its text in the notes and writes the copies; the next one sends them.
  await dWriter.browser.context.setOffline(false);
  await until(
    "a copy of every note on the writer",
    async () => {
      await syncNow(writer);
      const f = await vaultFiles(writer);
      return names.every((n) => copiesOf(f, n).length === 1 && f[n + ".md"] === text(n, WRITER));
    },
    240_000,
    () => vaultFiles(writer),
  );
  await syncNow(writer);
  await until(
    "the writer's notes and copies on the other device",
    async () => {
      await syncNow(other);
      const f = await vaultFiles(other);
      return names.every((n) => copiesOf(f, n).length === 1 && f[n + ".md"] === text(n, WRITER));
    },
    240_000,
    () => vaultFiles(other),
  );

  // The writer's choices, then the other device's (after it has the writer's results).
  for (const [n, who, choice] of TABLE) if (who === "writer") await choose(writer, n, choice, false);
  await syncNow(writer);
  await syncNow(other);
  for (const [n, who, choice, want] of TABLE) {
    if (who !== "other") continue;
    await choose(other, n, choice, true);
    // Right after the choice, on the device that made it.
    await until(`${n} after ${choice} on the other device`, async () => (await vaultFiles(other))[n + ".md"] === text(n, want), 60_000, async () => (await vaultFiles(other))[n + ".md"]);
  }

  // The copies left for later keep the dialog open: close it as the user would.
  for (const p of [writer, other]) {
    const dialog = p.getByRole("dialog", { name: "同步冲突" });
    if (await dialog.isVisible()) {
      await dialog.getByRole("button", { name: "稍后处理" }).click();
      await dialog.waitFor({ state: "detached" });
    }
  }

  // Both devices and the server settle on one state per note.
  await syncNow(other);
  await syncNow(writer);
  await syncNow(other);
  const s = await ApiClient.login(base, EMAIL, PASSWORD);
  const api = new ApiClient(base, { access: s.access_token, refresh: s.refresh_token }, () => undefined, "");
  const vaultId = (await api.listVaults()).vaults[0].id;
  const heads = new Map<string, { op: string; blob_hash?: string | null }>();
  for (let cursor = 0; ; ) {
    const page = await api.pullPage(vaultId, cursor);
    for (const c of page.changes) heads.set(c.path, c);
    if (page.changes.length === 0 || page.next_cursor === cursor) break;
    cursor = page.next_cursor;
  }
  const fw = await vaultFiles(writer);
  const fo = await vaultFiles(other);
  for (const [n, who, choice, want, copyStays] of TABLE) {
    const row = `${n} (${who}, ${choice})`;
    expect(fw[n + ".md"], `${row}: the note on the writer`).toBe(text(n, want));
    expect(fo[n + ".md"], `${row}: the note on the other device`).toBe(text(n, want));
    expect(copiesOf(fw, n).length, `${row}: copies on the writer`).toBe(copyStays ? 1 : 0);
    expect(copiesOf(fo, n).length, `${row}: copies on the other device`).toBe(copyStays ? 1 : 0);
    const head = heads.get(n + ".md")!;
    expect(head.op, `${row}: the server's head`).toBe("upsert");
    expect(new TextDecoder().decode(await api.getBlob(head.blob_hash!)), `${row}: the server's head`).toBe(text(n, want));
    const copyHeads = [...heads.entries()].filter(([p]) => p.startsWith(n + ".conflict-"));
    expect(copyHeads.length, `${row}: the copy on the server`).toBe(1);
    expect(copyHeads[0][1].op, `${row}: the copy on the server`).toBe(copyStays ? "upsert" : "delete");
  }
  expect([...realProblems(dWriter), ...realProblems(dOther)]).toEqual([]);
}, 900_000);
