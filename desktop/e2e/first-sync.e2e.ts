// The first sync of a vault of some size, in Chromium against the real
// server: the status bar shows how far the uploads are, no blob is asked
// about (nothing was uploaded before), batches go out while later files are
// still uploading, and once its own echoes are read an idle run sends one
// request. A second device then downloads the vault into its private storage:
// the stamps its writes remembered are the ones its listings give, so its
// next runs, also after a reload, read no file and push nothing.
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { launchBrowser, pageProblems, type RunningBrowser } from "../tests/support/browser";
import { startServer, type RunningServer } from "../tests/support/server";
import { seedBuiltinVault } from "./support/seed";
import { until } from "./support/wait";

const EMAIL = "owner@example.com";
const PASSWORD = "first-sync-pass-1";
const NOTES = 600;

let server: RunningServer;
let browser: RunningBrowser;

beforeAll(async () => {
  server = await startServer({ env: { PELNIK_ADMIN_EMAIL: EMAIL, PELNIK_ADMIN_PASSWORD: PASSWORD } });
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await server?.stop();
});

function apiRequests(p: Page) {
  const log: { at: number; method: string; path: string }[] = [];
  p.on("request", (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith("/api/v1/")) log.push({ at: Date.now(), method: r.method(), path: u.pathname.slice("/api/v1".length) });
  });
  return log;
}

test("a first sync of 600 notes shows its progress, asks about no blob and uploads in batches; an idle run is one request", async () => {
  const p = await browser.context.newPage();
  const problems = pageProblems(p);
  await p.goto(`${server.url}/app/`);
  const notes: Record<string, string> = { "readme.md": "# Readme\n" };
  for (let i = 0; i < NOTES - 1; i++) notes[`bulk/n${String(i).padStart(4, "0")}.md`] = `# Note ${i}\n\n` + `line of note ${i}\n`.repeat(20);
  await seedBuiltinVault(p, notes, "readme.md");

  const requests = apiRequests(p);
  // Batched uploads of 600 notes can end between two glances at the status
  // bar. The pushes wait until an upload figure has been seen (a minute at
  // most, so a missing figure fails below rather than hanging the run).
  let sawProgress!: () => void;
  const progressSeen = new Promise<void>((r) => (sawProgress = r));
  await p.route(/\/api\/v1\/sync\/push$/, async (route) => {
    await Promise.race([progressSeen, new Promise((r) => setTimeout(r, 60_000))]);
    await route.continue();
  });
  await p.locator(".st-sync", { hasText: "本地模式" }).click();
  await p.getByLabel("服务器地址").fill(server.url);
  await p.getByLabel("账号").fill(EMAIL);
  await p.getByLabel("密码").fill(PASSWORD);
  await p.locator("form.login-card button[type=submit]").click();
  await p.locator("form.login-card").waitFor({ state: "detached", timeout: 90_000 });

  // The sync item while the run goes on, as the user would glance at it.
  const labels = new Set<string>();
  await until(
    "the first sync to finish",
    async () => {
      const item = p.locator(".st-sync");
      const text = (await item.innerText()).trim();
      labels.add(text);
      if (/^同步中\s*上传 \d+\/\d+$/.test(text)) sawProgress();
      return text.includes("已同步") && !(await item.getAttribute("class"))!.includes("busy");
    },
    120_000,
  );
  const shown = [...labels].filter((l) => /^同步中\s*上传 \d+\/\d+$/.test(l));
  expect(shown.length, [...labels].join(" | ")).toBeGreaterThan(0);
  expect(shown.every((l) => l.endsWith("/" + NOTES))).toBe(true);

  const blobs = (m: string) => requests.filter((r) => r.method === m && r.path.startsWith("/blobs/"));
  const batches = requests.filter((r) => r.method === "POST" && r.path === "/blobs");
  const pushes = requests.filter((r) => r.method === "POST" && r.path === "/sync/push");
  expect(blobs("HEAD")).toHaveLength(0);
  // The notes go up many to a request.
  expect(blobs("PUT")).toHaveLength(0);
  expect(batches.length).toBeGreaterThan(0);
  expect(batches.length).toBeLessThan(NOTES / 10);
  expect(pushes).toHaveLength(Math.ceil(NOTES / 200));
  // Every push follows an upload that could have carried its blobs.
  expect(pushes[0].at).toBeGreaterThanOrEqual(batches[0].at);

  // The next run reads the vault's own echoes once (its cursor was 0) and
  // downloads nothing; the run after it is the idle run: one request.
  const run = async () => {
    requests.length = 0;
    await p.locator(".st-sync").click();
    await until("the run", async () => requests.length > 0 && !(await p.locator(".st-sync").getAttribute("class"))!.includes("busy"), 120_000);
    await p.waitForTimeout(300);
    return requests.map((r) => r.method + " " + r.path);
  };
  expect(await run()).toEqual(Array(Math.ceil(NOTES / 500) + 1).fill("GET /sync/changes"));
  expect(await run()).toEqual(["GET /sync/changes"]);
  expect(problems.filter((x) => !x.includes("Failed to load resource"))).toEqual([]);
}, 180_000);

test("a second device downloads the vault into private storage; its next runs, also after a reload, read no file and push nothing", async () => {
  // The vault the test above uploaded. Another origin of the same server:
  // a private storage of its own, as another device's.
  const b = await browser.context.newPage();
  const problems = pageProblems(b);
  const requests = apiRequests(b);
  await b.goto(`${server.url.replace("127.0.0.1", "localhost")}/app/`);
  await b.getByRole("button", { name: "已有账号？登录同步" }).click();
  await b.getByLabel("服务器地址").fill(server.url.replace("127.0.0.1", "localhost"));
  await b.getByLabel("账号").fill(EMAIL);
  await b.getByLabel("密码").fill(PASSWORD);
  await b.locator("form.login-card button[type=submit]").click();
  await b.locator("form.login-card").waitFor({ state: "detached", timeout: 90_000 });
  const quiet = async () => {
    const item = b.locator(".st-sync");
    return (await item.innerText()).includes("已同步") && !(await item.getAttribute("class"))!.includes("busy");
  };
  await until("B's download", async () => requests.some((r) => r.path === "/blobs/fetch") && (await quiet()), 120_000);
  expect(requests.filter((r) => r.method === "POST" && (r.path === "/sync/push" || r.path === "/blobs"))).toEqual([]);

  // A run as the user starts it. The page counts the files its scans read
  // since the table was set (at the reload below: from the page's start on).
  const spans = () => b.evaluate(() => (globalThis as { __LARKO_SPANS__?: Record<string, { n: number; items: number }> }).__LARKO_SPANS__ ?? {});
  const run = async (fresh: boolean) => {
    if (fresh) await b.evaluate(() => ((globalThis as { __LARKO_SPANS__?: object }).__LARKO_SPANS__ = {}));
    const before = (await spans())["sync.run"]?.n ?? 0;
    requests.length = 0;
    await b.locator(".st-sync").click();
    await until("the run", async () => ((await spans())["sync.run"]?.n ?? 0) > before && (await quiet()), 120_000);
    return { read: (await spans())["scan.read"]?.items ?? 0, sent: requests.filter((r) => r.method !== "GET").map((r) => r.method + " " + r.path) };
  };
  expect(await run(true)).toEqual({ read: 0, sent: [] });
  // The scan memo is kept with the vault: the runs after a reload list every
  // stamp afresh, and each matches what the download's write remembered.
  await b.addInitScript(() => ((globalThis as { __LARKO_SPANS__?: object }).__LARKO_SPANS__ = {}));
  await b.reload();
  await until("B open again", quiet, 120_000);
  expect(await run(false)).toEqual({ read: 0, sent: [] });
  expect(problems.filter((x) => !x.includes("Failed to load resource"))).toEqual([]);
}, 300_000);
