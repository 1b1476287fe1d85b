// Two devices of one account used as people use them, in Chromium against the
// real server: one loses the network while both go on writing, a note is
// deleted on one while typed in on the other, a note is renamed and a new one
// written at once, a vault is switched in the middle of typing, a device signs
// out with changes the server has not seen, one device has the app in two
// tabs, one is a phone, and the vault holds thousands of notes. Whatever
// happens, every word typed is still somewhere in the vault, on both devices,
// once they have synced.
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterEach, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { ApiClient } from "../src/sync/api";
import { startServer, type RunningServer } from "../tests/support/server";
import { editorText, openDevice, realProblems, signIn, syncNow, synced, typeAtEndOf, vaultFiles, type Device } from "./support/devices";
import { seedBuiltinVault } from "./support/seed";
import { scrollToRow } from "./support/tree";
import { until } from "./support/wait";

const EMAIL = "owner@example.com";
const PASSWORD = "device-trials-pass-1";

let server: RunningServer | null = null;
const devices: Device[] = [];
afterEach(async () => {
  for (const d of devices.splice(0)) await d.browser.close().catch(() => undefined);
  await server?.stop();
  server = null;
});

/** A server, device A holding `notes` and signed in, device B signed in with the notes downloaded. */
async function twoDevices(
  notes: Record<string, string>,
  first: string,
  opts: { phone?: boolean; syncMs?: number } = {},
): Promise<{ a: Page; b: Page; base: string; da: Device; db: Device }> {
  server = await startServer({ env: { PELNIK_ADMIN_EMAIL: EMAIL, PELNIK_ADMIN_PASSWORD: PASSWORD } });
  const base = server.url;
  const da = await openDevice(base);
  devices.push(da);
  const a = da.page;
  await seedBuiltinVault(a, notes, first);
  await a.locator(".st-sync", { hasText: "本地模式" }).click();
  await signIn(a, base, EMAIL, PASSWORD);
  const syncMs = opts.syncMs ?? 120_000;
  await until("A's first sync", () => synced(a), syncMs, () => a.locator(".st-sync").innerText());

  const db = await openDevice(base, { phone: opts.phone });
  devices.push(db);
  const b = db.page;
  await b.getByRole("button", { name: "已有账号？登录同步" }).click();
  // The phone's login screen offers the pairing code first.
  if (opts.phone) await b.getByRole("tab", { name: "邮箱密码" }).click();
  await signIn(b, base, EMAIL, PASSWORD);
  await until("every note on B", () => hasAll(b, notes), 2 * syncMs);
  if (!opts.phone) await until("B's first sync", () => synced(b), syncMs, () => b.locator(".st-sync").innerText());
  return { a, b, base, da, db };
}

async function hasAll(p: Page, notes: Record<string, string>) {
  const files = await vaultFiles(p);
  return Object.keys(notes).every((k) => k in files);
}

async function open(p: Page, path: string, shows: string) {
  await p.locator(`.ft-row[data-path="${path}"]`).click();
  await until(`${path} in the editor`, async () => (await editorText(p)).includes(shows), 120_000);
}

/** Waits until the device's storage holds `text` in `path`. */
const savedOn = (p: Page, path: string, text: string) =>
  until(`${path} saved with ${JSON.stringify(text)}`, async () => (await vaultFiles(p))[path]?.includes(text), 60_000, async () => (await vaultFiles(p))[path]);

/** A new note from the title bar, typed in; its name follows its heading. */
async function newNote(p: Page, text: string) {
  await p.getByRole("button", { name: "新建笔记", exact: true }).first().click();
  await p.waitForFunction(() => !!document.activeElement?.closest(".cm-content"), null, { timeout: 90_000 });
  await p.keyboard.insertText(text);
  const title = text.split("\n")[0].replace(/^#\s*/, "");
  await p.locator(`.ft-row[data-path="${title}.md"]`).waitFor({ timeout: 60_000 });
}

const sorted = (files: Record<string, string>) => JSON.stringify(Object.entries(files).sort());
const conflictCopies = (files: Record<string, string>) => Object.keys(files).filter((p) => p.includes(".conflict-"));

test("a device offline for a while and one online both edit the same and different notes: after reconnecting every edit is on both", async () => {
  const notes = {
    "Shared.md": "# Shared\nline one\nline two\nline three\nline four\n",
    "Same line.md": "# Same line\nthe contested line\n",
    "only A.md": "# only A\nA's note\n",
    "only B.md": "# only B\nB's note\n",
  };
  const { a, b, db } = await twoDevices(notes, "Shared.md");

  // B goes offline and writes: a line of the shared note, the contested line, its own note, a new note.
  await db.browser.context.setOffline(true);
  await open(b, "Shared.md", "line four");
  await typeAtEndOf(b, "line four", " +B");
  await open(b, "Same line.md", "contested");
  await typeAtEndOf(b, "the contested line", " as B wrote it");
  await open(b, "only B.md", "B's note");
  await typeAtEndOf(b, "B's note", " +B offline");
  await newNote(b, "# Idea\nthought of on B");
  await savedOn(b, "only B.md", "+B offline");
  await savedOn(b, "Shared.md", "line four +B");
  await savedOn(b, "Same line.md", "as B wrote it");

  // A, online, writes the first line of the shared note, the contested line and its own note, and syncs.
  await open(a, "Shared.md", "line four");
  await typeAtEndOf(a, "line one", " +A");
  await open(a, "Same line.md", "contested");
  await typeAtEndOf(a, "the contested line", " as A wrote it");
  await open(a, "only A.md", "A's note");
  await typeAtEndOf(a, "A's note", " +A online");
  await newNote(a, "# Idea\nthought of on A");
  await savedOn(a, "only A.md", "+A online");
  await savedOn(a, "Shared.md", "line one +A");
  await savedOn(a, "Same line.md", "as A wrote it");
  await syncNow(a);

  // B comes back: two runs bring its edits up and A's down; A then syncs again.
  await db.browser.context.setOffline(false);
  await syncNow(b);
  await syncNow(b);
  await syncNow(a);
  await syncNow(b);

  for (const [who, p] of [["A", a], ["B", b]] as const) {
    const files = await vaultFiles(p);
    expect(files["Shared.md"], `Shared.md on ${who}`).toBe("# Shared\nline one +A\nline two\nline three\nline four +B\n");
    expect(files["only A.md"], `only A.md on ${who}`).toBe("# only A\nA's note +A online\n");
    expect(files["only B.md"], `only B.md on ${who}`).toBe("# only B\nB's note +B offline\n");
    // The contested line and the note both devices made under one name: one
    // version in the note, the other in a conflict copy beside it.
    const copies = conflictCopies(files);
    expect(copies, `conflict copies on ${who}`).toHaveLength(2);
    const contested = files["Same line.md"] + copies.filter((c) => c.startsWith("Same line.")).map((c) => files[c]).join("");
    expect(contested).toContain("the contested line as A wrote it");
    expect(contested).toContain("the contested line as B wrote it");
    const idea = files["Idea.md"] + copies.filter((c) => c.startsWith("Idea.")).map((c) => files[c]).join("");
    expect(idea).toContain("thought of on A");
    expect(idea).toContain("thought of on B");
  }
  expect(await vaultFiles(a)).toEqual(await vaultFiles(b));
  expect([...realProblems(devices[0]), ...realProblems(devices[1])]).toEqual([]);
}, 420_000);

test("a note deleted on one device while typed in on the other keeps the typing, on both devices", async () => {
  const notes = { "Doomed.md": "# Doomed\nfirst words\n", "Doomed too.md": "# Doomed too\nfirst words\n", "Other.md": "# Other\n" };
  const { a, b } = await twoDevices(notes, "Doomed.md");

  await open(b, "Doomed.md", "first words");
  await typeAtEndOf(b, "first words", " and more typed on B");

  // A deletes the note (to its trash) and its run pushes the delete.
  const row = a.locator('.ft-row[data-path="Doomed.md"]');
  await row.hover();
  await row.getByRole("button", { name: "删除" }).click();
  await a.locator(".dlg-card[role=alertdialog]").getByRole("button", { name: "删除" }).click();
  await row.waitFor({ state: "detached" });
  await syncNow(a);

  // B types on while its run brings the delete.
  await b.keyboard.insertText(" while it was deleted");
  await syncNow(b);
  await b.keyboard.insertText(" and after");
  await savedOn(b, "Doomed.md", "and after");
  await syncNow(b);
  const typed = "# Doomed\nfirst words and more typed on B while it was deleted and after\n";
  expect(await editorText(b)).toContain("first words and more typed on B while it was deleted and after");
  expect((await vaultFiles(b))["Doomed.md"]).toBe(typed);

  // Again, but B's typing is still waiting for its save when the run brings the delete.
  await open(b, "Doomed too.md", "first words");
  const row2 = a.locator('.ft-row[data-path="Doomed too.md"]');
  await row2.hover();
  await row2.getByRole("button", { name: "删除" }).click();
  await a.locator(".dlg-card[role=alertdialog]").getByRole("button", { name: "删除" }).click();
  await row2.waitFor({ state: "detached" });
  await syncNow(a);
  await typeAtEndOf(b, "first words", " typed as the delete lands");
  await b.locator(".st-sync").click();
  const typed2 = "# Doomed too\nfirst words typed as the delete lands\n";
  await savedOn(b, "Doomed too.md", "typed as the delete lands");
  await syncNow(b);
  expect((await vaultFiles(b))["Doomed too.md"]).toBe(typed2);
  expect(await editorText(b)).toContain("typed as the delete lands");

  // A gets both notes back with B's words.
  await until(
    "the notes back on A",
    async () => {
      await syncNow(a);
      const f = await vaultFiles(a);
      return f["Doomed.md"] === typed && f["Doomed too.md"] === typed2;
    },
    120_000,
    () => vaultFiles(a),
  );
}, 300_000);

test("a note renamed and a new note written right after reach the other device: the renamed note keeps its text, nothing is doubled or lost", async () => {
  const notes = { "Old name.md": "# Old name\nthe body that must survive\n", "Other.md": "# Other\n" };
  const { a, b } = await twoDevices(notes, "Old name.md");

  await a.locator('.ft-row[data-path="Old name.md"]').click({ button: "right" });
  await a.locator(".ctx-item", { hasText: "重命名…" }).click();
  const dlg = a.locator(".dlg-card[role=dialog]");
  await dlg.locator(".dlg-input").fill("Renamed");
  await dlg.getByRole("button", { name: "重命名", exact: true }).click();
  await dlg.waitFor({ state: "detached" });
  await a.locator('.ft-row[data-path="Renamed.md"]').waitFor();
  // At once a new note, written with a heading (its name follows it).
  await newNote(a, "# Fresh\nwritten right after the rename");
  await savedOn(a, "Fresh.md", "written right after the rename");
  await syncNow(a);

  const want = {
    // A rename puts the new title into the note's heading.
    "Renamed.md": "# Renamed\nthe body that must survive\n",
    "Fresh.md": "# Fresh\nwritten right after the rename",
    "Other.md": "# Other\n",
  };
  expect(await vaultFiles(a)).toEqual(want);
  await until(
    "the same notes on B",
    async () => {
      await syncNow(b);
      return sorted(await vaultFiles(b)) === sorted(want);
    },
    120_000,
    () => vaultFiles(b),
  );
  expect(await vaultFiles(b)).toEqual(want);
}, 300_000);

test("typing then switching vault at once: the words land in the note's own vault, reach the server there, and nothing lands in the other", async () => {
  const notes = { "Draft.md": "# Draft\nstart\n" };
  const { b, base } = await twoDevices(notes, "Draft.md");
  const s = await ApiClient.login(base, EMAIL, PASSWORD);
  const api = new ApiClient(base, { access: s.access_token, refresh: s.refresh_token }, () => undefined, "");
  const first = (await api.listVaults()).vaults[0];
  const other = await api.createVault("第二个库");
  // B learns of the new vault on reload.
  await b.reload();
  await until("B idle", () => synced(b), 120_000);

  await open(b, "Draft.md", "start");
  await typeAtEndOf(b, "start", " typed just before the switch");
  // At once, well inside the save delay.
  await b.locator(".vault-btn").click();
  await b.getByRole("menuitem", { name: /第二个库/ }).click();
  await b.locator(".vault-btn .vault-name", { hasText: "第二个库" }).waitFor();
  await until("B idle in the second vault", () => synced(b), 120_000);
  expect(await vaultFiles(b)).toEqual({});
  expect((await api.pullPage(other.id, 0)).changes).toEqual([]);

  // Back in the first vault the words are there, and a sync takes them to the server.
  await b.locator(".vault-btn").click();
  await b.getByRole("menuitem", { name: new RegExp(first.name) }).click();
  await b.locator(".vault-btn .vault-name", { hasText: first.name }).waitFor();
  await savedOn(b, "Draft.md", "typed just before the switch");
  await syncNow(b);
  const head = (await api.pullPage(first.id, 0)).changes.filter((c) => c.path === "Draft.md").at(-1)!;
  const text = new TextDecoder().decode(await api.getBlob(head.blob_hash!));
  expect(text).toBe("# Draft\nstart typed just before the switch\n");
  expect((await api.pullPage(other.id, 0)).changes).toEqual([]);
}, 300_000);

test("typing in a note and switching to a vault with a note of the same name, typing there at once: each note keeps its own words", async () => {
  const notes = { "Draft.md": "# Draft\nfirst vault\n" };
  const { b, base } = await twoDevices(notes, "Draft.md");
  const s = await ApiClient.login(base, EMAIL, PASSWORD);
  const api = new ApiClient(base, { access: s.access_token, refresh: s.refresh_token }, () => undefined, "");
  const first = (await api.listVaults()).vaults[0];
  const other = await api.createVault("第二个库");
  const bytes = new TextEncoder().encode("# Draft\nsecond vault\n");
  const hash = await api.putBlob(bytes);
  const pushed = await api.push(other.id, [{ client_change_id: "seed-1", path: "Draft.md", op: "upsert", blob_hash: hash, base_version: 0 }]);
  expect(pushed.results[0].status).toBe("accepted");
  const switchTo = async (name: string, shows: string) => {
    await b.locator(".vault-btn").click();
    await b.getByRole("menuitem", { name: new RegExp(name) }).click();
    await b.locator(".vault-btn .vault-name", { hasText: name }).waitFor();
    // The vault's last note opens again by itself.
    await until(`the note of ${name}`, async () => (await editorText(b)).includes(shows), 60_000, () => editorText(b));
  };

  // B has opened Draft.md in both vaults once, so each reopens it.
  await b.reload();
  await until("B idle", () => synced(b), 120_000);
  await open(b, "Draft.md", "first vault");
  await b.locator(".vault-btn").click();
  await b.getByRole("menuitem", { name: /第二个库/ }).click();
  await b.locator('.ft-row[data-path="Draft.md"]').waitFor({ timeout: 60_000 });
  await open(b, "Draft.md", "second vault");
  await until("B idle in the second vault", () => synced(b), 120_000);
  await switchTo(first.name, "first vault");

  await typeAtEndOf(b, "first vault", " typed in the first");
  await switchTo("第二个库", "second vault");
  await typeAtEndOf(b, "second vault", " typed in the second");
  await savedOn(b, "Draft.md", "typed in the second");
  await syncNow(b);
  expect((await vaultFiles(b))["Draft.md"]).toBe("# Draft\nsecond vault typed in the second\n");
  await switchTo(first.name, "first vault");
  await savedOn(b, "Draft.md", "typed in the first");
  expect((await vaultFiles(b))["Draft.md"]).toBe("# Draft\nfirst vault typed in the first\n");
  await syncNow(b);

  const head = async (id: number) => {
    const c = (await api.pullPage(id, 0)).changes.filter((x) => x.path === "Draft.md").at(-1)!;
    return new TextDecoder().decode(await api.getBlob(c.blob_hash!));
  };
  expect(await head(first.id)).toBe("# Draft\nfirst vault typed in the first\n");
  expect(await head(other.id)).toBe("# Draft\nsecond vault typed in the second\n");
}, 300_000);

test("signing out with changes the server has not seen keeps them; signing in again sends them, with no conflict", async () => {
  const notes = { "Journal.md": "# Journal\nday one\n" };
  const { a, b, base, db } = await twoDevices(notes, "Journal.md");

  await db.browser.context.setOffline(true);
  await open(b, "Journal.md", "day one");
  await typeAtEndOf(b, "day one", " written offline");
  await savedOn(b, "Journal.md", "written offline");
  // Sign-out from the settings while the change waits for the network.
  await b.keyboard.press("Control+,");
  await b.getByRole("button", { name: "退出同步" }).click();
  await b.locator(".st-sync", { hasText: "本地模式" }).waitFor();
  await b.keyboard.press("Escape");

  // Back online, signed in again: the change goes up and reaches A.
  await db.browser.context.setOffline(false);
  await b.locator(".st-sync", { hasText: "本地模式" }).click();
  await signIn(b, base, EMAIL, PASSWORD);
  await until("B synced after signing in again", () => synced(b), 120_000);
  await syncNow(b);
  await syncNow(a);
  const want = "# Journal\nday one written offline\n";
  await until("the change on A", async () => (await vaultFiles(a))["Journal.md"] === want, 60_000, () => vaultFiles(a));
  expect(conflictCopies(await vaultFiles(b))).toEqual([]);
  expect(conflictCopies(await vaultFiles(a))).toEqual([]);
  expect((await vaultFiles(b))["Journal.md"]).toBe(want);
}, 300_000);

test("one device with the app open in two tabs: both tabs' typing in one note survives, on the device and on the other device", async () => {
  const notes = { "Tabs.md": "# Tabs\nline one\nline two\nline three\n" };
  const { a, b, db } = await twoDevices(notes, "Tabs.md");
  const b2 = await db.browser.context.newPage();
  await b2.goto(`${server!.url}/app/`);
  await until("the second tab idle", () => synced(b2), 120_000, () => b2.locator(".st-sync").innerText());

  await open(b, "Tabs.md", "line three");
  await open(b2, "Tabs.md", "line three");
  await typeAtEndOf(b, "line one", " from tab one");
  await savedOn(b, "Tabs.md", "from tab one");
  await syncNow(b);
  // The second tab still shows the text it read before.
  await typeAtEndOf(b2, "line three", " from tab two");
  await savedOn(b2, "Tabs.md", "from tab two");
  await syncNow(b2);
  await syncNow(b);

  const want = "# Tabs\nline one from tab one\nline two\nline three from tab two\n";
  expect((await vaultFiles(b))["Tabs.md"]).toBe(want);
  await until(
    "both tabs' words on the other device",
    async () => {
      await syncNow(a);
      return (await vaultFiles(a))["Tabs.md"] === want;
    },
    120_000,
    () => vaultFiles(a),
  );
  expect(conflictCopies(await vaultFiles(a))).toEqual([]);
  await b2.close();
}, 300_000);

test("a phone-sized window edits and syncs both ways with a desktop", async () => {
  const notes = { "Groceries.md": "# Groceries\nmilk\nbread\n", "Other.md": "# Other\n" };
  const { a, b: phone, db } = await twoDevices(notes, "Groceries.md", { phone: true });
  await phone.locator(".m-shell").waitFor();

  // The phone opens the note from its drawer and types; its save syncs by itself.
  await phone.getByRole("button", { name: "打开文件列表" }).click();
  await phone.locator('.m-drawer.open .ft-row[data-path="Groceries.md"]').click();
  await until("the note on the phone", async () => (await editorText(phone)).includes("bread"), 120_000);
  await typeAtEndOf(phone, "milk", " (oat)");
  await savedOn(phone, "Groceries.md", "milk (oat)");
  await until(
    "the phone's words on the desktop",
    async () => {
      await syncNow(a);
      return (await vaultFiles(a))["Groceries.md"] === "# Groceries\nmilk (oat)\nbread\n";
    },
    120_000,
    () => vaultFiles(a),
  );

  // The desktop adds a line; the phone's sync-now brings it into the open note.
  await open(a, "Groceries.md", "bread");
  await typeAtEndOf(a, "bread", "\neggs");
  await savedOn(a, "Groceries.md", "eggs");
  await syncNow(a);
  await until(
    "the desktop's line on the phone",
    async () => {
      if (!(await phone.locator(".m-sync-dot").count())) await phone.locator('.m-nav-btn[title="立即同步"]').click();
      await new Promise((r) => setTimeout(r, 2000));
      return (await editorText(phone)).includes("eggs");
    },
    120_000,
  );
  expect((await vaultFiles(phone))["Groceries.md"]).toBe("# Groceries\nmilk (oat)\nbread\neggs\n");

  // Offline on the phone: the typing waits on the phone and goes up by itself once the network is back.
  await db.browser.context.setOffline(true);
  await typeAtEndOf(phone, "eggs", " (a dozen)");
  await savedOn(phone, "Groceries.md", "eggs (a dozen)");
  await db.browser.context.setOffline(false);
  await until(
    "the offline words on the desktop",
    async () => {
      await syncNow(a);
      return (await vaultFiles(a))["Groceries.md"] === "# Groceries\nmilk (oat)\nbread\neggs (a dozen)\n";
    },
    120_000,
    () => vaultFiles(a),
  );
  expect([...realProblems(devices[0]), ...realProblems(devices[1])]).toEqual([]);
}, 420_000);

// The standard benchmark vault's generator, beside the repository or where $PELNIK_GEN_VAULT says.
function genVault(): string {
  const here = dirname(fileURLToPath(import.meta.url));
  const candidates = [process.env.PELNIK_GEN_VAULT, join(here, "../../../shared/bench/gen_vault.py"), "/work/shared/bench/gen_vault.py"];
  const found = candidates.find((c) => c && existsSync(c));
  if (!found) throw new Error("gen_vault.py not found (set PELNIK_GEN_VAULT)");
  return found;
}

/** The notes of `folders` folders of a hundred notes each, made the way the standard benchmark vault is. */
function standardNotes(folders: number): Record<string, string> {
  const dir = mkdtempSync(join(tmpdir(), "pelnik-vault-"));
  try {
    const small = join(dirname(fileURLToPath(import.meta.url)), "../bench/gen-small-vault.py");
    execFileSync("python3", [small, genVault(), dir, String(folders), "100"], { stdio: "ignore" });
    const out: Record<string, string> = {};
    for (let f = 0; f < folders; f++) {
      const sub = `notes-${String(f).padStart(2, "0")}`;
      for (const n of readdirSync(join(dir, sub)).filter((x) => x.endsWith(".md"))) out[`${sub}/${n}`] = readFileSync(join(dir, sub, n), "utf8");
    }
    return out;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// PELNIK_TRIAL_FOLDERS=100 runs it on the standard vault's 10,000 notes (by hand: it takes many minutes).
const trialFolders = Number(process.env.PELNIK_TRIAL_FOLDERS ?? 10);

test(`a vault of ${trialFolders * 100} notes: both devices get every note; one note edited offline on one and online on the other keeps both edits`, async () => {
  const notes = standardNotes(trialFolders);
  expect(Object.keys(notes)).toHaveLength(trialFolders * 100);
  const { a, b, db } = await twoDevices(notes, "notes-00/note-00000.md", { syncMs: 600_000 });
  const last = trialFolders * 100 - 1;
  const far = `notes-${String(trialFolders - 1).padStart(2, "0")}/note-${String(last).padStart(5, "0")}.md`;
  const firstLine = notes[far].split("\n")[0];
  const withWords = async (p: Page, words: string) => Object.entries(await vaultFiles(p)).filter(([, t]) => t.includes(words)).map(([k]) => k);

  // B offline adds a last line to a far note; A online edits the same note's
  // heading. (Each save renames the note after its heading.)
  await db.browser.context.setOffline(true);
  await until("B's far row", () => scrollToRow(b, far).then(() => true, () => false), 120_000);
  await open(b, far, firstLine.slice(2, 12));
  await b.locator(".cm-content").click();
  await b.keyboard.press("Control+End");
  await b.keyboard.insertText("\nadded on B offline");
  await until("B's words saved", async () => (await withWords(b, "added on B offline")).length > 0, 120_000);

  await until("A's far row", () => scrollToRow(a, far).then(() => true, () => false), 120_000);
  await open(a, far, firstLine.slice(2, 12));
  await a.locator(".cm-line").first().click();
  await a.keyboard.press("End");
  await a.keyboard.insertText(" edited on A");
  await until("A's words saved", async () => (await withWords(a, "edited on A")).length > 0, 120_000);
  await syncNow(a, 600_000);

  await db.browser.context.setOffline(false);
  await syncNow(b, 600_000);
  await syncNow(b, 600_000);
  await syncNow(a, 600_000);
  const fa = await vaultFiles(a);
  const fb = await vaultFiles(b);
  expect(sorted(fa) === sorted(fb), "the same files on both devices").toBe(true);
  for (const words of ["added on B offline", "edited on A"]) {
    expect(Object.values(fa).some((t) => t.includes(words)), words).toBe(true);
  }
  // Every other note is there, unchanged.
  for (const [path, text] of Object.entries(notes)) if (path !== far) expect(fa[path], path).toBe(text);
}, 1_500_000);
