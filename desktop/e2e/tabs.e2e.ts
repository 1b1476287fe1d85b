// Two tabs of one browser profile (two pages of one context: one private
// storage, one local storage) on the app served by the real server. What one
// tab writes, renames or rotates, the other sees: it shows the new text
// without being typed in, follows a renamed note instead of writing its old
// path again, and never presents a refresh token the other tab traded in.
import type { Page, Request } from "playwright-core";
import { afterEach, expect, test } from "vitest";
import { editorText, signIn, synced, syncNow, typeAtEndOf } from "./support/devices";
import { serverAndBrowser } from "./support/lifecycle";
import { storedText } from "./support/stored";
import { until } from "./support/wait";
import { pageProblems } from "../tests/support/browser";

const EMAIL = "tabs@example.com";
const PASSWORD = "two-tabs-pass-1";
const app = serverAndBrowser({ env: { PELNIK_ADMIN_EMAIL: EMAIL, PELNIK_ADMIN_PASSWORD: PASSWORD } });

let pages: Page[] = [];
afterEach(async () => {
  for (const p of pages) await p.close().catch(() => undefined);
  pages = [];
});

/**
 * Two tabs on an empty profile whose built-in vault holds `notes`; each shows
 * the app. `prefs`: preferences stored before the app starts.
 */
async function twoTabs(notes: Record<string, string>, opts: { prefs?: Record<string, unknown> } = {}): Promise<{ a: Page; b: Page; problems: string[] }> {
  const a = await app.browser.context.newPage();
  pages.push(a);
  // Tab A can be made deaf to the other tabs for a while (see `deafen`).
  await a.addInitScript(deafenable);
  await a.goto(`${app.server.url}/app/`);
  await a.evaluate(async ([files, prefs]) => {
    localStorage.clear();
    localStorage.setItem("pelnik.welcomed", "1");
    if (prefs) localStorage.setItem("pelnik.prefs", JSON.stringify(prefs));
    const root = await navigator.storage.getDirectory();
    for await (const name of (root as unknown as { keys(): AsyncIterable<string> }).keys()) await root.removeEntry(name, { recursive: true });
    const vault = await root.getDirectoryHandle("vault--1", { create: true });
    for (const [path, text] of Object.entries(files)) {
      const w = await (await vault.getFileHandle(path, { create: true })).createWritable();
      await w.write(text);
      await w.close();
    }
  }, [notes, opts.prefs ?? null] as const);
  await a.reload();
  const b = await app.browser.context.newPage();
  pages.push(b);
  await b.goto(`${app.server.url}/app/`);
  return { a, b, problems: [...pageProblems(a), ...pageProblems(b)] };
}

async function openNote(p: Page, path: string, line: string) {
  await p.locator(`.ft-row[data-path="${path}"]`).click({ timeout: 60_000 });
  await until(`${path} in the editor`, async () => (await editorText(p)).includes(line));
}

const realProblems = (problems: string[]) => problems.filter((p) => !p.includes("Failed to load resource"));

type TestWindow = Window & { __deaf?: boolean; __unheard?: (() => void)[]; __held?: (() => void)[]; __holding?: boolean };

/**
 * Run in a page before the app: what the other tabs post can be kept from
 * the app while `__deaf` is set (the news of a change still on its way) and
 * handed over, in order, once it is cleared (`hear`).
 */
function deafenable() {
  const w = window as TestWindow;
  w.__unheard = [];
  const d = Object.getOwnPropertyDescriptor(BroadcastChannel.prototype, "onmessage")!;
  Object.defineProperty(BroadcastChannel.prototype, "onmessage", {
    configurable: true,
    enumerable: true,
    get() {
      return d.get!.call(this);
    },
    set(fn: unknown) {
      const wrapped =
        typeof fn === "function"
          ? function (this: BroadcastChannel, ev: MessageEvent) {
              if (w.__deaf) w.__unheard!.push(() => fn.call(this, ev));
              else fn.call(this, ev);
            }
          : fn;
      d.set!.call(this, wrapped);
    },
  });
}

const deafen = (p: Page) => p.evaluate(() => void ((window as TestWindow).__deaf = true));
const hear = (p: Page) =>
  p.evaluate(() => {
    const w = window as TestWindow;
    w.__deaf = false;
    for (const f of w.__unheard!.splice(0)) f();
  });

/**
 * Keeps the page's writes of `path` from reaching its storage worker (a write
 * under way, slowed down) until `releaseWrites`.
 */
const holdWrites = (p: Page, path: string) =>
  p.evaluate((target) => {
    const w = window as TestWindow;
    w.__held = [];
    w.__holding = true;
    const post = Worker.prototype.postMessage;
    Worker.prototype.postMessage = function (this: Worker, msg: unknown, ...rest: unknown[]) {
      const ops = (msg as { ops?: { k?: string; path?: string }[] } | null)?.ops;
      if (w.__holding && Array.isArray(ops) && ops.some((o) => o.k === "write" && o.path === target)) {
        w.__held!.push(() => (post as (...a: unknown[]) => void).call(this, msg, ...rest));
        return;
      }
      return (post as (...a: unknown[]) => void).call(this, msg, ...rest);
    } as typeof Worker.prototype.postMessage;
  }, path);
const heldWrites = (p: Page) => p.evaluate(() => (window as TestWindow).__held?.length ?? 0);
const releaseWrites = (p: Page) =>
  p.evaluate(() => {
    const w = window as TestWindow;
    w.__holding = false;
    for (const f of w.__held!.splice(0)) f();
  });
/** Web Locks some tab of the profile waits for. */
const locksWaitedFor = (p: Page) => p.evaluate(async () => (await navigator.locks.query()).pending?.length ?? 0);

test("a note saved in one tab shows its new text in the other, and typing in both at once keeps both", async () => {
  const { a, b, problems } = await twoTabs({ "共享.md": "# 共享\n\nalpha\n\nomega" });
  await openNote(a, "共享.md", "omega");
  await openNote(b, "共享.md", "omega");

  await typeAtEndOf(a, "alpha", " A1");
  await until("A's save on disk", async () => (await storedText(a, "共享.md"))?.includes("alpha A1"));
  // B was not typed in: it shows what A saved.
  await until("A's text in B's editor", async () => (await editorText(b)).includes("alpha A1"), 60_000, () => editorText(b));

  // B types while A types too: neither tab's keys are lost.
  await typeAtEndOf(b, "omega", " B1");
  await typeAtEndOf(a, "alpha A1", " A2");
  const both = (t: string | null) => !!t && t.includes("alpha A1 A2") && t.includes("omega B1");
  await until("both edits on disk", async () => both(await storedText(a, "共享.md")), 60_000, () => storedText(a, "共享.md"));
  await until("both edits in A", async () => both(await editorText(a)), 60_000, () => editorText(a));
  await until("both edits in B", async () => both(await editorText(b)), 60_000, () => editorText(b));
  expect(realProblems(problems)).toEqual([]);
});

test("a note renamed by its heading in one tab moves in the other: its editor, tab and tree follow, and its next save goes to the new name", async () => {
  const OLD = "链接测试.md";
  const NEW = "链接测试（B改标题）.md";
  const { a, b, problems } = await twoTabs({ [OLD]: "# 链接测试\n\nbody", "其他.md": "# 其他\n\nx" });
  await openNote(a, OLD, "body");
  await openNote(b, OLD, "body");

  await typeAtEndOf(b, "链接测试", "（B改标题）");
  await until("the rename on disk", async () => (await storedText(b, NEW)) !== null && (await storedText(b, OLD)) === null);
  // A's tree and tab show the new name without a reload.
  await a.locator(`.ft-row[data-path="${NEW}"]`).waitFor({ timeout: 60_000 });
  await a.locator(`.ft-row[data-path="${OLD}"]`).waitFor({ state: "detached", timeout: 60_000 });
  await until("A's tab renamed", async () => (await a.locator(".tb-tab").allInnerTexts()).some((t) => t.includes("链接测试（B改标题）")));
  await until("the heading in A's editor", async () => (await editorText(a)).includes("# 链接测试（B改标题）"), 60_000, () => editorText(a));

  // A types on: the save lands in the renamed note, the old name stays gone.
  await typeAtEndOf(a, "body", " A-typed");
  await until("A's typing saved", async () => (await storedText(a, NEW))?.includes("body A-typed"), 60_000, () => storedText(a, NEW));
  expect(await storedText(a, OLD)).toBeNull();
  expect(await storedText(a, NEW)).toContain("# 链接测试（B改标题）");
  await until("A's typing in B", async () => (await editorText(b)).includes("body A-typed"), 60_000, () => editorText(b));
  // B types again in the renamed note: still one note.
  await typeAtEndOf(b, "body A-typed", " B-again");
  await until("B's typing saved", async () => (await storedText(b, NEW))?.includes("body A-typed B-again"));
  expect(await storedText(b, OLD)).toBeNull();
  expect(realProblems(problems)).toEqual([]);
});

test("a save under way in one tab while the other renames the note by its heading: the typing lands in the renamed note, the old name stays gone", async () => {
  const OLD = "改名竞赛.md";
  const NEW = "改名竞赛（B）.md";
  const { a, b, problems } = await twoTabs({ [OLD]: "# 改名竞赛\n\nbody" });
  await openNote(a, OLD, "body");
  await openNote(b, OLD, "body");

  // A's save is under way: its write is slowed down on its way to storage.
  await holdWrites(a, OLD);
  await typeAtEndOf(a, "body", " A-typed");
  await until("A's save under way", async () => (await heldWrites(a)) > 0, 60_000);
  // B retitles the note meanwhile: its save and rename go ahead, or wait for A's save.
  await typeAtEndOf(b, "改名竞赛", "（B）");
  await until(
    "B's rename done, or B waiting for A",
    async () => ((await storedText(b, NEW)) !== null && (await storedText(b, OLD)) === null) || (await locksWaitedFor(b)) > 0,
    60_000,
  );
  await releaseWrites(a);

  const both = (t: string | null) => !!t && t.includes("# 改名竞赛（B）") && t.includes("body A-typed");
  await until("both edits in the renamed note", async () => both(await storedText(a, NEW)), 60_000, async () => [await storedText(a, NEW), await storedText(a, OLD)]);
  await until("both edits in A's editor", async () => both(await editorText(a)), 60_000, () => editorText(a));
  await until("both edits in B's editor", async () => both(await editorText(b)), 60_000, () => editorText(b));
  await a.locator(`.ft-row[data-path="${OLD}"]`).waitFor({ state: "detached", timeout: 60_000 });
  await b.locator(`.ft-row[data-path="${OLD}"]`).waitFor({ state: "detached", timeout: 60_000 });
  expect(await storedText(a, OLD)).toBeNull();
  expect(realProblems(problems)).toEqual([]);
});

test("a save that starts after the other tab renamed its note, before the news of it came, goes to the renamed note", async () => {
  const OLD = "迟到的消息.md";
  const NEW = "迟到的消息（B）.md";
  const { a, b, problems } = await twoTabs({ [OLD]: "# 迟到的消息\n\nbody" });
  await openNote(a, OLD, "body");
  await openNote(b, OLD, "body");

  // B renames while A hears nothing of it.
  await deafen(a);
  await typeAtEndOf(b, "迟到的消息", "（B）");
  await until("the rename on disk", async () => (await storedText(b, NEW)) !== null && (await storedText(b, OLD)) === null, 60_000);
  // A, still showing the old name, types: its save finds the note moved.
  await typeAtEndOf(a, "body", " A-typed");
  const both = (t: string | null) => !!t && t.includes("# 迟到的消息（B）") && t.includes("body A-typed");
  await until("A's typing in the renamed note", async () => both(await storedText(a, NEW)), 60_000, async () => [await storedText(a, NEW), await storedText(a, OLD)]);
  expect(await storedText(a, OLD)).toBeNull();
  await until("A's editor on the renamed note", async () => both(await editorText(a)), 60_000, () => editorText(a));

  // The news comes late: nothing moves back, A types on in the renamed note.
  await hear(a);
  await until("A's typing in B's editor", async () => both(await editorText(b)), 60_000, () => editorText(b));
  await typeAtEndOf(a, "body A-typed", " again");
  await until("A's next save", async () => (await storedText(a, NEW))?.includes("body A-typed again"), 60_000, () => storedText(a, NEW));
  await a.locator(`.ft-row[data-path="${OLD}"]`).waitFor({ state: "detached", timeout: 60_000 });
  expect(await storedText(a, OLD)).toBeNull();
  expect(realProblems(problems)).toEqual([]);
});

test("two tabs of one session share its token pair: refreshes in one leave the other signed in, and no retired token is ever presented", async () => {
  const { a, problems } = await twoTabs({ "笔记.md": "# 笔记\n\nx" });
  // the second tab opens once A is signed in
  await pages.pop()!.close();
  const presented: string[] = [];
  app.browser.context.on("request", (r: Request) => {
    if (r.url().endsWith("/api/v1/auth/refresh") && r.method() === "POST") presented.push((JSON.parse(r.postData() ?? "{}") as { refresh_token?: string }).refresh_token ?? "");
  });
  await a.locator(".st-sync", { hasText: "本地模式" }).click();
  await signIn(a, app.server.url, EMAIL, PASSWORD);
  await until("A's first sync", () => synced(a), 120_000);
  const b = await app.browser.context.newPage();
  pages.push(b);
  problems.push(...pageProblems(b));
  await b.goto(`${app.server.url}/app/`);
  await until("B signed in from the stored session", () => synced(b), 120_000, () => b.locator(".st-sync").innerText());

  // The server refuses the next access token a tab sends, as it does once
  // the token has run out: that tab refreshes the session.
  const refuseOnce = async (p: Page) => {
    let left = 1;
    await p.route("**/api/v1/sync/changes**", async (route) => {
      if (left > 0) {
        left--;
        await route.fulfill({ status: 401, contentType: "application/json", body: JSON.stringify({ code: "unauthorized", message: "未登录" }) });
      } else await route.fallback();
    });
    await until("no sync running", async () => !((await p.locator(".st-sync").getAttribute("class")) ?? "").includes("busy"), 120_000);
    await p.locator(".st-sync").click();
    await until("the refused request", async () => left === 0, 120_000);
    await until("a finished sync", () => synced(p), 120_000, () => p.locator(".st-sync").innerText());
    await p.unrouteAll();
  };
  // A rotates twice while B sits on the pair it read at start.
  await refuseOnce(a);
  await refuseOnce(a);
  expect(presented.length).toBe(2);
  // Now B meets a refused token: it must not trade in the pair A retired.
  await refuseOnce(b);
  await refuseOnce(a);
  expect(new Set(presented).size).toBe(presented.length);
  for (const p of [a, b]) {
    await p.locator(".st-sync").click();
    await until("a clean sync", () => synced(p), 120_000, () => p.locator(".st-sync").innerText());
    expect(await p.locator(".toast", { hasText: "登录已过期" }).count()).toBe(0);
  }

  // Signing out in A signs B's view of the account out too, and B's next save keeps it out.
  await a.keyboard.press("Control+,");
  await a.getByRole("button", { name: "退出同步" }).click();
  await a.locator(".st-sync", { hasText: "本地模式" }).waitFor({ timeout: 60_000 });
  await a.keyboard.press("Escape");
  await b.locator(".st-sync", { hasText: "本地模式" }).waitFor({ timeout: 60_000 });
  const files = await b.locator(".ft-row[data-path]").count();
  expect(files).toBeGreaterThan(0);
  expect(await b.evaluate(() => JSON.parse(localStorage.getItem("pelnik.desktop.state.v1") ?? "{}").account ?? null)).toBeNull();
  expect(realProblems(problems)).toEqual([]);
});

/** The highest sync cursor among the stored vault records, as `p` reads local storage now. */
const storedCursor = (p: Page) =>
  p.evaluate(() => {
    const vaults = JSON.parse(localStorage.getItem("pelnik.desktop.state.v1") ?? "{}").vaults ?? {};
    return Math.max(0, ...Object.values(vaults as Record<string, { cursor?: number }>).map((v) => v.cursor ?? 0));
  });

test("a tab whose record of the vault is behind never writes an older sync cursor, and its next run starts where the other tab's ended", async () => {
  // Runs only when asked: each tab's runs are the test's to start.
  const { a, problems } = await twoTabs({ "游标.md": "# 游标\n\nstart" }, { prefs: { autoSync: false } });
  await pages.pop()!.close();
  await a.locator(".st-sync", { hasText: "本地模式" }).click();
  await signIn(a, app.server.url, EMAIL, PASSWORD);
  await syncNow(a);
  const b = await app.browser.context.newPage();
  pages.push(b);
  problems.push(...pageProblems(b));
  await b.goto(`${app.server.url}/app/`);
  await until("B signed in from the stored session", async () => !(await b.locator(".st-sync").innerText()).includes("本地模式"), 120_000);
  await syncNow(b);
  const before = await storedCursor(a);

  // A changes a note and syncs: the stored cursor moves past what B holds.
  await openNote(a, "游标.md", "start");
  await typeAtEndOf(a, "start", " A1");
  await until("A's save", async () => (await storedText(a, "游标.md"))?.includes("start A1"));
  await syncNow(a);
  const ahead = await until("A's cursor stored", async () => {
    const c = await storedCursor(a);
    return c > before ? c : null;
  });

  // From here every cursor B stores is seen by A, and every page B pulls is recorded.
  await a.evaluate(() => {
    const w = window as Window & { __cursors?: number[] };
    w.__cursors = [];
    window.addEventListener("storage", (e) => {
      if (e.key !== "pelnik.desktop.state.v1" || !e.newValue) return;
      const vaults = JSON.parse(e.newValue).vaults ?? {};
      w.__cursors!.push(Math.max(0, ...Object.values(vaults as Record<string, { cursor?: number }>).map((v) => v.cursor ?? 0)));
    });
  });
  const pulledFrom: number[] = [];
  b.on("request", (r: Request) => {
    const u = new URL(r.url());
    if (u.pathname.endsWith("/api/v1/sync/changes") && r.method() === "GET") pulledFrom.push(Number(u.searchParams.get("cursor")));
  });
  // B's run starts with a refused token: B stores the pair it gets, and its record with it.
  let refused = false;
  await b.route("**/api/v1/sync/changes**", async (route) => {
    if (!refused) {
      refused = true;
      await route.fulfill({ status: 401, contentType: "application/json", body: JSON.stringify({ code: "unauthorized", message: "未登录" }) });
    } else await route.fallback();
  });
  await syncNow(b);
  await b.unrouteAll();
  expect(refused).toBe(true);
  // B's last write has reached A.
  await until(
    "B's writes seen in A",
    async () => {
      const seen = await a.evaluate(() => (window as Window & { __cursors?: number[] }).__cursors ?? []);
      return seen.length > 0 && seen[seen.length - 1] === (await storedCursor(a));
    },
    60_000,
  );
  const seen = await a.evaluate(() => (window as Window & { __cursors?: number[] }).__cursors ?? []);
  expect(Math.min(...seen)).toBeGreaterThanOrEqual(ahead);
  expect(pulledFrom.length).toBeGreaterThan(0);
  expect(Math.min(...pulledFrom)).toBeGreaterThanOrEqual(ahead);
  expect(await storedCursor(a)).toBeGreaterThanOrEqual(ahead);
  expect(realProblems(problems)).toEqual([]);
});

test("signing in in one tab signs the other tabs in; signing out and in again reaches them too", async () => {
  const { a, b, problems } = await twoTabs({ "登录.md": "# 登录\n\nx" });
  await b.locator(".st-sync", { hasText: "本地模式" }).waitFor({ timeout: 60_000 });
  const signedIn = async (p: Page) => (await p.locator(".st-sync").innerText()).includes("已同步") && !!(await p.evaluate(() => JSON.parse(localStorage.getItem("pelnik.desktop.state.v1") ?? "{}").account));
  for (const round of [1, 2]) {
    await a.locator(".st-sync", { hasText: "本地模式" }).click();
    await signIn(a, app.server.url, EMAIL, PASSWORD);
    await until(`A's sync (round ${round})`, () => synced(a), 120_000, () => a.locator(".st-sync").innerText());
    // B was left alone: it is signed in as well, and syncs with the new session.
    await until(`B signed in (round ${round})`, () => signedIn(b), 120_000, () => b.locator(".st-sync").innerText());
    await syncNow(b);
    expect(await b.locator(".toast", { hasText: "登录已过期" }).count()).toBe(0);
    await b.locator('.ft-row[data-path="登录.md"]').waitFor({ timeout: 60_000 });

    // Signing out in A signs B out.
    await a.keyboard.press("Control+,");
    await a.getByRole("button", { name: "退出同步" }).click();
    await a.locator(".st-sync", { hasText: "本地模式" }).waitFor({ timeout: 60_000 });
    await a.keyboard.press("Escape");
    await b.locator(".st-sync", { hasText: "本地模式" }).waitFor({ timeout: 60_000 });
    await b.locator('.ft-row[data-path="登录.md"]').waitFor({ timeout: 60_000 });
  }
  expect(realProblems(problems)).toEqual([]);
});
