// Sync runs that find nothing changed take no walk of the vault: the tab
// answers them from what it knows its private storage holds. These tests make
// sure such runs still send every change: one written, removed or renamed in
// another tab of the profile (which cannot reach the server itself here), one
// this tab saved while its own run could not send it, and that the tree, the
// search and the server end up naming the same files.
import type { Page, Request } from "playwright-core";
import { afterEach, expect, test } from "vitest";
import { ApiClient } from "../src/sync/api";
import { editorText, signIn, synced, typeAtEndOf, vaultFiles } from "./support/devices";
import { serverAndBrowser } from "./support/lifecycle";
import { storedText } from "./support/stored";
import { treePaths } from "./support/tree";
import { until } from "./support/wait";
import { pageProblems } from "../tests/support/browser";

const EMAIL = "idle@example.com";
const PASSWORD = "idle-runs-pass-1";
const app = serverAndBrowser({ env: { PELNIK_ADMIN_EMAIL: EMAIL, PELNIK_ADMIN_PASSWORD: PASSWORD } });

let pages: Page[] = [];
afterEach(async () => {
  for (const p of pages) await p.close().catch(() => undefined);
  pages = [];
});

const NOTES: Record<string, string> = {
  "甲.md": "# 甲\n\n共同词 alpha body\n",
  "乙.md": "# 乙\n\n共同词 beta body\n",
  "丙.md": "# 丙\n\n共同词 gamma body\n",
  "丁.md": "# 丁\n\n共同词 delta body\n",
  "目录/戊.md": "# 戊\n\n共同词 epsilon body\n",
};

const row = (p: Page, path: string) => p.locator(`.ft-row[data-path="${path}"]`);
const syncItem = (p: Page) => p.locator(".st-sync");
const busy = async (p: Page) => ((await syncItem(p).getAttribute("class")) ?? "").includes("busy");

/** The server's live files of the account's only vault: path → text. */
async function serverFiles(): Promise<Record<string, string>> {
  const base = app.server.url;
  const s = await ApiClient.login(base, EMAIL, PASSWORD);
  const api = new ApiClient(base, { access: s.access_token, refresh: s.refresh_token }, () => undefined, "");
  const vaults = (await api.listVaults()).vaults;
  if (vaults.length !== 1) throw new Error(`expected one vault on the server, found ${vaults.length}`);
  const heads = new Map<string, { op: string; blob_hash?: string | null }>();
  for (let cursor = 0; ; ) {
    const page = await api.pullPage(vaults[0].id, cursor);
    for (const c of page.changes) heads.set(c.path, c);
    if (page.changes.length === 0 || page.next_cursor === cursor) break;
    cursor = page.next_cursor;
  }
  const out: Record<string, string> = {};
  for (const [path, c] of heads) {
    if (c.op !== "upsert" || !c.blob_hash) continue;
    const r = await fetch(`${base}/api/v1/blobs/${c.blob_hash}`, { headers: { Authorization: "Bearer " + s.access_token } });
    out[path] = await r.text();
  }
  return out;
}

/**
 * One run started from the status bar, as the minute's timer starts it;
 * resolves with the API requests the page made from the click until the run
 * ended cleanly.
 */
async function runOnce(p: Page): Promise<string[]> {
  await until("no run going", async () => !(await busy(p)), 120_000);
  const seen: string[] = [];
  const on = (r: Request) => {
    if (r.url().includes("/api/v1/")) seen.push(r.method() + " " + new URL(r.url()).pathname);
  };
  p.on("request", on);
  try {
    // After a failed run the status item opens the status panel, whose button starts the run.
    const failed = (await syncItem(p).innerText()).includes("同步失败");
    await syncItem(p).click();
    if (failed) await p.getByRole("button", { name: "立即同步", exact: true }).click();
    await until("the run to start", async () => (await busy(p)) || seen.length > 0, 60_000);
    await until("the run to end cleanly", async () => (await synced(p)) && seen.length > 0, 120_000, () => syncItem(p).innerText());
    if (failed) {
      await p.keyboard.press("Escape");
      await p.locator(".dlg-mask").waitFor({ state: "detached", timeout: 90_000 });
    }
  } finally {
    p.off("request", on);
  }
  return seen;
}

/** Runs until the server holds what `done` wants (a run may start before a save's write has landed). */
async function runUntil(p: Page, what: string, done: (files: Record<string, string>) => boolean): Promise<void> {
  await until(what, async () => {
    await runOnce(p);
    return done(await serverFiles());
  }, 180_000, serverFiles);
}

/** Tab A signed in with the built-in vault synced, and tab B of the same profile whose requests to the server all fail. */
async function twoTabs(): Promise<{ a: Page; b: Page; problems: string[][] }> {
  const a = await app.browser.context.newPage();
  pages.push(a);
  const problems = pageProblems(a);
  await a.goto(`${app.server.url}/app/`);
  await a.evaluate(async (files) => {
    localStorage.clear();
    localStorage.setItem("pelnik.welcomed", "1");
    const root = await navigator.storage.getDirectory();
    for await (const name of (root as unknown as { keys(): AsyncIterable<string> }).keys()) await root.removeEntry(name, { recursive: true });
    const vault = await root.getDirectoryHandle("vault--1", { create: true });
    for (const [path, text] of Object.entries(files)) {
      const parts = path.split("/");
      let dir = vault;
      for (const part of parts.slice(0, -1)) dir = await dir.getDirectoryHandle(part, { create: true });
      const w = await (await dir.getFileHandle(parts[parts.length - 1], { create: true })).createWritable();
      await w.write(text);
      await w.close();
    }
  }, NOTES);
  await a.reload();
  await syncItem(a).filter({ hasText: "本地模式" }).click({ timeout: 90_000 });
  await signIn(a, app.server.url, EMAIL, PASSWORD);
  await until("the first sync", async () => Object.keys(await serverFiles()).length === Object.keys(NOTES).length && (await synced(a)), 180_000, serverFiles);
  // Its own echoes read once; from here on a run with nothing changed sends just its pull.
  await runOnce(a);

  const b = await app.browser.context.newPage();
  pages.push(b);
  // B changes files but can never send them: whatever reaches the server went through A's runs.
  await b.route("**/api/v1/**", (r) => r.abort());
  await b.goto(`${app.server.url}/app/`);
  await row(b, "甲.md").waitFor({ timeout: 90_000 });
  return { a, b, problems: [problems, pageProblems(b)] };
}

async function openNote(p: Page, path: string, line: string) {
  await row(p, path).click({ timeout: 90_000 });
  await until(`${path} in the editor`, async () => (await editorText(p)).includes(line), 90_000, () => editorText(p));
}

async function searchHits(p: Page, q: string): Promise<string[]> {
  await p.getByRole("button", { name: "搜索", exact: true }).click();
  await p.locator(".sp-input").fill(q);
  await p.locator(".sp-body:not(.stale)").waitFor({ timeout: 90_000 });
  return (await p.locator(".sp-hit").evaluateAll((els) => els.map((e) => e.getAttribute("title") ?? ""))).sort();
}

test("runs with nothing changed send one request, and still send what another tab wrote, removed and renamed, and what this tab saved while offline", async () => {
  const { a, b, problems } = await twoTabs();

  // Nothing changed: the run asks the server for changes, and that is all.
  const idle = await runOnce(a);
  expect(idle).toHaveLength(1);
  expect(idle[0]).toMatch(/\/sync\/changes$/);

  // Another tab edits a note.
  await openNote(b, "甲.md", "alpha body");
  await typeAtEndOf(b, "alpha body", " B-typed");
  await until("B's save on disk", async () => (await storedText(b, "甲.md"))?.includes("alpha body B-typed"), 90_000);
  await runUntil(a, "B's edit on the server", (f) => f["甲.md"]?.includes("alpha body B-typed") ?? false);

  // Another tab removes one note and renames another.
  await row(b, "乙.md").hover();
  await row(b, "乙.md").getByRole("button", { name: "删除" }).click();
  await b.locator(".dlg-card[role=alertdialog]").getByRole("button", { name: "删除" }).click();
  await row(b, "乙.md").waitFor({ state: "detached", timeout: 90_000 });
  await row(b, "丙.md").click({ button: "right" });
  await b.locator(".ctx-item", { hasText: "重命名…" }).click();
  const dlg = b.locator(".dlg-card[role=dialog]");
  await dlg.locator(".dlg-input").fill("丙改");
  await dlg.getByRole("button", { name: "重命名", exact: true }).click();
  await row(b, "丙改.md").waitFor({ timeout: 90_000 });
  await until("the removal and the rename on disk", async () => (await storedText(b, "乙.md")) === null && (await storedText(b, "丙.md")) === null && (await storedText(b, "丙改.md")) !== null, 90_000);
  await runUntil(a, "B's removal and rename on the server", (f) => !("乙.md" in f) && !("丙.md" in f) && (f["丙改.md"]?.includes("gamma body") ?? false));

  // This tab saves a note while its requests fail; the run after sends it.
  await a.route("**/api/v1/**", (r) => r.abort());
  await openNote(a, "丁.md", "delta body");
  await typeAtEndOf(a, "delta body", " A-offline");
  await until("A's save on disk", async () => (await storedText(a, "丁.md"))?.includes("delta body A-offline"), 90_000);
  // Whatever run the save started has failed by now.
  await until("A's runs given up", async () => !(await busy(a)), 120_000);
  await a.unroute("**/api/v1/**");
  await runUntil(a, "A's offline edit on the server", (f) => f["丁.md"]?.includes("delta body A-offline") ?? false);

  // And once more nothing changed: one request again.
  const after = await runOnce(a);
  expect(after).toHaveLength(1);

  // The tree, the search and the server name the same files as the storage holds.
  const stored = Object.keys(await vaultFiles(a)).filter((p) => p.endsWith(".md")).sort();
  expect(stored).toEqual(["丁.md", "丙改.md", "甲.md", "目录/戊.md"].sort());
  expect(Object.keys(await serverFiles()).sort()).toEqual(stored);
  await until("A's tree as stored", async () => {
    const rows = (await treePaths(a)).filter((p) => p.endsWith(".md")).sort();
    return JSON.stringify(rows) === JSON.stringify(stored);
  }, 90_000, () => treePaths(a));
  await until("A's search as stored", async () => JSON.stringify(await searchHits(a, "共同词")) === JSON.stringify(stored), 90_000, () => searchHits(a, "共同词"));
  // Refused requests (B's all, A's while cut off) are expected; nothing else.
  expect(problems.flat().filter((p) => !p.includes("Failed to load resource") && !p.includes("ERR_FAILED"))).toEqual([]);
});
