// A large Obsidian import, signed in: the status says an import runs for the
// whole of it (the copy, the listing after it) and then that its upload runs,
// on the desktop's status bar and on the phone's top bar; "已同步" comes back
// only once the imported notes are up.
import { expect, test } from "vitest";
import type { Page } from "playwright-core";
import { pageProblems } from "../tests/support/browser";
import { signIn, synced } from "./support/devices";
import { serverAndBrowser } from "./support/lifecycle";
import { seedBuiltinVault } from "./support/seed";
import { until } from "./support/wait";

const EMAIL = "owner@example.com";
const PASSWORD = "import-status-1";
const app = serverAndBrowser({ env: { PELNIK_ADMIN_EMAIL: EMAIL, PELNIK_ADMIN_PASSWORD: PASSWORD } });

const N = 800;
/** Notes the import may read before the rest of the copy is held (until the test lets it go). */
const FREE = 120;

interface Sample {
  /** The status bar's sync item, or null where the layout has none. */
  status: string | null;
  /** The phone's activity sign, or null. */
  sign: string | null;
  /** The sidebar's import progress bar is shown. */
  bar: boolean;
  /** The import's report toast has been shown (the copy is over). */
  reported: boolean;
}

const samples = (page: Page) => page.evaluate(() => (window as unknown as { __samples: Sample[] }).__samples);
const statusText = (page: Page) => page.locator(".st-sync").innerText();

test("the status tells an import from a finished sync, on the desktop and the phone, until its upload ends", async () => {
  await app.browser.context.addInitScript((free) => {
    const w = window as unknown as { __release: () => void; __held: Promise<void> };
    w.__held = new Promise((r) => (w.__release = r));
    // The picked folder: the test's folder in private storage, whose notes
    // after the first few are read only once the test lets the copy go on.
    type Dir = FileSystemDirectoryHandle & { entries(): AsyncIterable<[string, FileSystemHandle]> };
    let reads = 0;
    const wrap = (d: Dir): unknown => ({
      kind: "directory",
      name: d.name,
      async *entries() {
        for await (const [n, h] of d.entries()) yield [n, h.kind === "directory" ? wrap(h as Dir) : h];
      },
      async getFileHandle(n: string) {
        const h = await d.getFileHandle(n);
        return {
          kind: "file",
          name: n,
          getFile: async () => {
            if (++reads > free) await w.__held;
            return h.getFile();
          },
        };
      },
    });
    (window as unknown as { showDirectoryPicker: () => Promise<unknown> }).showDirectoryPicker = async () =>
      wrap((await (await navigator.storage.getDirectory()).getDirectoryHandle("import-status-src")) as Dir);
  }, FREE);
  const page = await app.browser.context.newPage();
  const problems = pageProblems(page);
  await page.goto(`${app.server.url}/app/`);
  await page.evaluate(async (n) => {
    const top = await (await navigator.storage.getDirectory()).getDirectoryHandle("import-status-src", { create: true });
    for (let f = 0; f < 8; f++) {
      const dir = await top.getDirectoryHandle(`g${f}`, { create: true });
      for (let i = f; i < n; i += 8) {
        const w = await (await dir.getFileHandle(`k${i}.md`, { create: true })).createWritable();
        await w.write(`# K${i}\n\nimported note ${i}\n` + "a line of text\n".repeat(20));
        await w.close();
      }
    }
  }, N);
  await seedBuiltinVault(page, { "start.md": "# start\n" }, "start.md");

  // Signed in, the vault synced: the status says so before the import.
  await page.locator(".st-sync", { hasText: "本地模式" }).click();
  await signIn(page, app.server.url, EMAIL, PASSWORD);
  await until("the first sync done", () => synced(page), 120_000, () => statusText(page));

  // Every change of the page from here on: what the status shows.
  await page.evaluate(() => {
    const w = window as unknown as { __samples: Sample[] };
    w.__samples = [];
    let reported = false;
    const take = () => {
      for (const t of document.querySelectorAll(".toast")) if ((t as HTMLElement).innerText.includes("已从 Obsidian 导入")) reported = true;
      const s: Sample = {
        status: document.querySelector(".st-sync")?.textContent?.trim() ?? null,
        sign: document.querySelector(".m-sync-dot")?.getAttribute("aria-label") ?? null,
        bar: !!document.querySelector(".import-progress"),
        reported,
      };
      const last = w.__samples.at(-1);
      if (!last || JSON.stringify(last) !== JSON.stringify(s)) w.__samples.push(s);
    };
    take();
    new MutationObserver(take).observe(document.body, { childList: true, subtree: true, characterData: true, attributes: true });
  });

  await page.locator(".vault-btn").click();
  await page.getByRole("menuitem", { name: "从 Obsidian 导入…" }).click();
  await page.locator(".import-progress").waitFor({ timeout: 90_000 });
  // The copy is held: notes have landed and the rest wait.
  await expect.poll(() => page.locator('.ft-row.ft-file[data-path^="g"]').count(), { timeout: 90_000 }).toBeGreaterThan(0);
  await until("the desktop status during the copy", async () => (await statusText(page)).includes("导入中"), 60_000, () => statusText(page));
  expect(await page.locator(".st-sync").getAttribute("title")).toBe("正在导入 Obsidian 笔记");

  // The same import seen in the phone layout, then back.
  await page.setViewportSize({ width: 390, height: 844 });
  await page.locator(".m-shell").waitFor({ timeout: 60_000 });
  await until("the phone's sign during the copy", async () => (await page.locator(".m-sync-dot").getAttribute("aria-label").catch(() => null)) === "导入中", 60_000);
  await page.setViewportSize({ width: 1280, height: 860 });
  await page.locator(".st-sync").waitFor({ timeout: 60_000 });

  // The copy goes on to its end, then the listing and the upload.
  await page.evaluate(() => (window as unknown as { __release: () => void }).__release());
  await until("the import reported", async () => (await samples(page)).some((s) => s.reported), 120_000);
  await until("the upload done", () => synced(page), 240_000, () => statusText(page));

  const seen = await samples(page);
  const label = (s: Sample) => (s.status === null ? null : s.status.includes("导入中") ? "导入中" : s.status.includes("同步中") ? "同步中" : s.status);
  // From the moment the import shows until its upload ran, nothing but an
  // import or a sync is shown, in either layout.
  const start = seen.findIndex((s) => s.bar || label(s) === "导入中");
  expect(start, JSON.stringify(seen)).toBeGreaterThan(0);
  const end = seen.findIndex((s, i) => i > start && !!s.status?.includes("已同步"));
  expect(end, JSON.stringify(seen)).toBeGreaterThan(start);
  const during = seen.slice(start, end);
  expect(during.filter((s) => (s.status !== null ? !["导入中", "同步中"].includes(label(s)!) : s.sign === null)), JSON.stringify(seen)).toEqual([]);
  expect(during.some((s) => s.status === null && s.sign === "导入中"), JSON.stringify(seen)).toBe(true);
  // ... and that last run is the upload after the copy and its listing.
  expect(during.some((s) => s.reported && !s.bar && label(s) === "同步中"), JSON.stringify(seen)).toBe(true);
  expect(problems).toEqual([]);
}, 300_000);
