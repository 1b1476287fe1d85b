// Vault changes in Chromium against the real server: a second device whose
// first download of a big vault is still running switches to another vault,
// then signs out. Nothing of the first vault may land in the second, and
// after sign-out both vaults and their notes stay reachable. And a switch
// between two local vaults: from the first frame that names the new vault,
// no row, hit or switcher entry of the vault left shows, and the new vault's
// saved index holds its own notes alone.
// The two devices are two origins of the same server (127.0.0.1 and
// localhost), so each has its own storage in one browser.
import { expect, test } from "vitest";
import type { Page } from "playwright-core";
import { ApiClient } from "../src/sync/api";
import { pageProblems } from "../tests/support/browser";
import { signIn as signInAs } from "./support/devices";
import { serverAndBrowser } from "./support/lifecycle";
import { seedBuiltinVault } from "./support/seed";
import { scrollToRow } from "./support/tree";
import { until } from "./support/wait";

const EMAIL = "owner@example.com";
const PASSWORD = "vault-switch-pass-1";
const NOTES = 200;

const app = serverAndBrowser({ env: { PELNIK_ADMIN_EMAIL: EMAIL, PELNIK_ADMIN_PASSWORD: PASSWORD } });

const signIn = (p: Page, base: string) => signInAs(p, base, EMAIL, PASSWORD);

const syncItem = (p: Page) => p.locator(".st-sync");
const idle = (p: Page) =>
  until("a finished sync", async () => (await syncItem(p).innerText()).includes("已同步") && !(await syncItem(p).getAttribute("class"))!.includes("busy"), 120_000);

/** The note paths in a vault's private-storage folder (internal folders left out). */
function privateNotes(p: Page, dir: string): Promise<string[]> {
  return p.evaluate(async (name) => {
    const out: string[] = [];
    let top: FileSystemDirectoryHandle;
    try {
      top = await (await navigator.storage.getDirectory()).getDirectoryHandle(name);
    } catch {
      return out;
    }
    const walk = async (d: FileSystemDirectoryHandle, at: string) => {
      for await (const [n, h] of (d as unknown as { entries(): AsyncIterable<[string, FileSystemHandle]> }).entries()) {
        if (n.startsWith(".")) continue;
        if (h.kind === "directory") await walk(h as FileSystemDirectoryHandle, at + n + "/");
        else out.push(at + n);
      }
    };
    await walk(top, "");
    return out.sort();
  }, dir);
}

/** The private-storage folder of a vault, from the page's stored registry. */
function dirOf(p: Page, id: number): Promise<string> {
  return p.evaluate((vid) => {
    const v = JSON.parse(localStorage.getItem("pelnik.desktop.state.v1") ?? "{}").vaults?.[String(vid)];
    const key = String(v?.localPath ?? "").replace(/^opfs:\/\//, "");
    return "vault-" + (/^-?[0-9]+(~[0-9]+)?$/.test(key) ? key : String(vid));
  }, id);
}

async function switchTo(p: Page, name: string) {
  await p.locator(".vault-btn").click();
  await p.getByRole("menuitem", { name: new RegExp(name) }).click();
  await p.locator(".vault-btn .vault-name", { hasText: name }).waitFor();
}

test("a vault switch during a big download keeps every pulled note in its own vault; sign-out keeps both vaults", async () => {
  const a = await app.browser.context.newPage();
  const b = await app.browser.context.newPage();
  const problems = [...pageProblems(a), ...pageProblems(b)];
  const baseA = app.server.url;
  const baseB = app.server.url.replace("127.0.0.1", "localhost");

  // Device A brings a vault of some size to the server.
  await a.goto(`${baseA}/app/`);
  const notes: Record<string, string> = { "readme.md": "# Readme\n" };
  for (let i = 0; i < NOTES - 1; i++) notes[`bulk/n${String(i).padStart(4, "0")}.md`] = `# Note ${i}\n\nline of note ${i}\n`;
  await seedBuiltinVault(a, notes, "readme.md");
  await syncItem(a).filter({ hasText: "本地模式" }).click();
  await signIn(a, baseA);
  await idle(a);

  // A second, empty vault of the account.
  const s = await ApiClient.login(baseA, EMAIL, PASSWORD);
  const api = new ApiClient(baseA, { access: s.access_token, refresh: s.refresh_token }, () => undefined, "");
  const listed = (await api.listVaults()).vaults;
  expect(listed).toHaveLength(1);
  const big = listed[0];
  const small = await api.createVault("空库");

  // Device B signs in; its downloads wait until the user has switched away.
  let release!: () => void;
  const switched = new Promise<void>((r) => (release = r));
  let downloads = 0;
  await b.route(/\/api\/v1\/blobs\//, async (route) => {
    // A download alone, or a batch of them.
    if (route.request().method() === "GET" || route.request().url().endsWith("/blobs/fetch")) {
      downloads++;
      await switched;
    }
    await route.continue();
  });
  await b.goto(`${baseB}/app/`);
  await b.getByRole("button", { name: "已有账号？登录同步" }).click();
  await signIn(b, baseB);
  await b.locator(".vault-btn .vault-name", { hasText: big.name }).waitFor();
  await until("the first download under way", async () => downloads > 0, 120_000);
  await switchTo(b, "空库");
  release();
  await idle(b);

  // The big vault's notes are in its own folder, none in the other one's.
  const bigDir = await dirOf(b, big.id);
  const smallDir = await dirOf(b, small.id);
  expect(bigDir).not.toBe(smallDir);
  await until("the big vault's notes in its folder", async () => (await privateNotes(b, bigDir)).length === NOTES, 120_000);
  expect(await privateNotes(b, smallDir)).toEqual([]);
  await b.locator(".sidebar").getByText("还没有笔记").waitFor();
  // And the server's copy of the empty vault stays empty.
  expect((await api.pullPage(small.id, 0)).changes).toEqual([]);

  // Sign-out: both vaults stay listed, and the big one opens with its notes.
  await b.keyboard.press("Control+,");
  await b.getByRole("button", { name: "退出同步" }).click();
  await syncItem(b).filter({ hasText: "本地模式" }).waitFor();
  await b.keyboard.press("Escape");
  await switchTo(b, big.name);
  // Below the folder of 199 notes: scrolled to, as the tree draws the rows in view.
  await until("the readme row", () => scrollToRow(b, "readme.md").then(
    () => true,
    () => false,
  ), 120_000);
  await b.locator('.ft-row[data-path="readme.md"]').click();
  await until("the note open", async () => (await b.locator(".cm-content").innerText()).includes("Readme"));
  await b.locator(".vault-btn").click();
  expect(await b.getByRole("menuitem", { name: /空库/ }).count()).toBe(1);
  await b.keyboard.press("Escape");

  expect(problems.filter((p) => !p.includes("Failed to load resource"))).toEqual([]);
}, 300_000);

/** Writes notes into a private-storage folder of the page's origin. */
function writePrivate(p: Page, dir: string, files: Record<string, string>): Promise<void> {
  return p.evaluate(
    async ({ dir, files }) => {
      const top = await (await navigator.storage.getDirectory()).getDirectoryHandle(dir, { create: true });
      for (const [path, text] of Object.entries(files)) {
        const parts = path.split("/");
        let d = top;
        for (const s of parts.slice(0, -1)) d = await d.getDirectoryHandle(s, { create: true });
        const w = await (await d.getFileHandle(parts[parts.length - 1], { create: true })).createWritable();
        await w.write(text);
        await w.close();
      }
    },
    { dir, files },
  );
}

/** The paths a vault's saved content index holds (null while there is none). */
function cachedPaths(p: Page, dir: string): Promise<string[] | null> {
  return p.evaluate(async (name) => {
    try {
      let d = await (await navigator.storage.getDirectory()).getDirectoryHandle(name);
      for (const s of [".larko", "cache"]) d = await d.getDirectoryHandle(s);
      const text = await (await (await d.getFileHandle("content.json")).getFile()).text();
      return (JSON.parse(text).entries as [string][]).map((e) => e[0]).sort();
    } catch {
      return null;
    }
  }, dir);
}

test("after a vault switch the tree, search and the quick switcher show nothing of the vault left; the new vault's index holds its notes alone", async () => {
  const p = await app.browser.context.newPage();
  const problems = pageProblems(p);
  const base = app.server.url.replace("127.0.0.1", "localhost");
  await p.goto(`${base}/app/`);
  // Two local vaults; a note of each has the title of one in the other.
  const notesOf = (tag: string, word: string, n: number) => {
    const out: Record<string, string> = { [`${tag}/note-00150.md`]: `# note-00150\n\n${word} 150\n` };
    for (let i = 0; i < n; i++) out[`${tag}/n${String(i).padStart(3, "0")}.md`] = `# ${tag} ${i}\n\nmarker ${word} ${i}\n`;
    return out;
  };
  const first = notesOf("甲", "alpha", 120);
  const second = notesOf("乙", "beta", 80);
  await writePrivate(p, "vault--1", first);
  await writePrivate(p, "vault--2", second);
  await p.evaluate(() => {
    const rec = (id: number, name: string, at: string) => ({ id, name, cursor: 0, versions: {}, bases: {}, localPath: at });
    localStorage.setItem("pelnik.welcomed", "1");
    localStorage.setItem("pelnik.desktop.state.v1", JSON.stringify({ vaults: { "-1": rec(-1, "甲库", "opfs://local"), "-2": rec(-2, "乙库", "opfs://-2") } }));
    localStorage.setItem("pelnik.activeVault", "-1");
  });
  await p.reload();
  await p.locator(".vault-btn .vault-name", { hasText: "甲库" }).waitFor();
  // The first vault's note open, and its hits in the search panel.
  await until("the first vault's note row", () => scrollToRow(p, "甲/note-00150.md").then(() => true, () => false), 60_000);
  await p.locator('.ft-row[data-path="甲/note-00150.md"]').click();
  await p.locator(".cm-content", { hasText: "alpha 150" }).waitFor();
  await p.getByRole("button", { name: "搜索", exact: true }).click();
  await p.locator(".sp-input").fill("note-00150");
  await p.locator(".sp-hit", { hasText: "甲" }).first().waitFor({ timeout: 60_000 });

  // Every change of the page from the switch on is checked: never the
  // second vault's name beside a row or hit of the first.
  await p.evaluate(() => {
    const w = window as unknown as { seenMixed: string[] };
    w.seenMixed = [];
    const check = () => {
      const name = document.querySelector(".vault-btn .vault-name")?.textContent ?? "";
      if (!name.includes("乙库")) return;
      const rows = [...document.querySelectorAll(".ft-row[data-path]")].map((r) => r.getAttribute("data-path")!);
      const hits = [...document.querySelectorAll(".sp-hit")].map((h) => h.getAttribute("title") ?? "");
      const items = [...document.querySelectorAll(".palette-item")].map((h) => h.textContent ?? "");
      for (const x of [...rows, ...hits, ...items]) if (x.includes("甲")) w.seenMixed.push(x);
    };
    new MutationObserver(check).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  });
  await switchTo(p, "乙库");
  await p.locator(".sp-hit", { hasText: "乙" }).first().waitFor({ timeout: 60_000 });

  // The quick switcher's first row is this vault's note, and it opens.
  await p.keyboard.press("Control+o");
  await p.locator(".palette-input").fill("note-00150");
  await until("the switcher's rows", async () => (await p.locator(".palette-item").count()) > 0, 60_000);
  expect(await p.locator(".palette-item").first().innerText()).not.toContain("alpha");
  await p.keyboard.press("Enter");
  await p.locator(".cm-content", { hasText: "beta 150" }).waitFor();
  expect(await p.locator(".toast", { hasText: "已经不在库里了" }).count()).toBe(0);
  expect(await p.evaluate(() => (window as unknown as { seenMixed: string[] }).seenMixed)).toEqual([]);

  // The second vault's index, once saved, holds its notes and only them.
  await until("the second vault's index saved", async () => ((await cachedPaths(p, "vault--2")) ?? []).length === Object.keys(second).length, 120_000);
  expect(await cachedPaths(p, "vault--2")).toEqual(Object.keys(second).sort());
  expect(problems.filter((x) => !x.includes("Failed to load resource"))).toEqual([]);
  await p.close();
}, 300_000);
