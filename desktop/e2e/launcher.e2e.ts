// The launcher bridge in Chromium against the built page, as on an Android
// phone: the page gets an Android user agent and a stand-in for the shell's
// command bridge. A home-screen action opens its note instead of the last
// one, the vault's notes are published, and a later "launch" event opens
// the next action's note, which the phone's note menu then pins to the home
// screen.
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { launchBrowser, pageProblems, type RunningBrowser } from "../tests/support/browser";
import { startServer, type RunningServer } from "../tests/support/server";

let server: RunningServer;
let browser: RunningBrowser;

beforeAll(async () => {
  server = await startServer();
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await server?.stop();
});

declare global {
  interface Window {
    __launcher: { calls: { cmd: string; args: Record<string, unknown> }[]; emit(event: string): void; next: Record<string, unknown> | null };
  }
}

// Runs before the page's scripts on every load.
function fakeAndroidShell() {
  Object.defineProperty(navigator, "userAgent", { get: () => "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 Chrome/126 Mobile Safari/537.36" });
  const handlers = new Map<string, (p: unknown) => void>();
  const state = {
    calls: [] as { cmd: string; args: Record<string, unknown> }[],
    next: JSON.parse(sessionStorage.getItem("launch") ?? "null") as Record<string, unknown> | null,
    emit: (event: string) => handlers.get(event)?.({}),
  };
  window.__launcher = state;
  (window as unknown as { __LARKO_SHELL__: unknown }).__LARKO_SHELL__ = {
    os: "android",
    async invoke(cmd: string, args: Record<string, unknown> = {}, plugin?: string) {
      if (plugin !== "pelnik-launcher") return null;
      state.calls.push({ cmd, args });
      if (cmd === "take_launch_action") {
        const action = state.next;
        state.next = null;
        sessionStorage.removeItem("launch");
        return { action: action && { ...action, at: Date.now() } };
      }
      if (cmd === "bound_notes" || cmd === "take_pending_toggles") return [];
      if (cmd === "pin_note_widget") return { mode: "bound", count: 1 };
      return null;
    },
    async listen(event: string, handler: (p: unknown) => void) {
      handlers.set(event, handler);
      return () => handlers.delete(event);
    },
  };
}

/** Whether the open note's text is on screen, in whichever editor the layout uses. */
const shows = (page: Page, text: string) =>
  page.evaluate((t) => {
    const editors = [...document.querySelectorAll<HTMLElement>(".cm-content, textarea")];
    return editors.some((e) => (e instanceof HTMLTextAreaElement ? e.value : e.innerText).includes(t));
  }, text);

const sentTo = (page: Page, cmd: string) => page.evaluate((c) => window.__launcher.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);

test("a home-screen action opens its note, and the vault's notes go out to the launcher", async () => {
  const context = browser.context;
  await context.addInitScript(fakeAndroidShell);
  const page = await context.newPage();
  const problems = pageProblems(page);
  await page.goto(`${server.url}/app/`);
  await page.evaluate(async () => {
    localStorage.setItem("pelnik.welcomed", "1");
    localStorage.setItem("pelnik.lastOpen.-1", "a.md");
    const root = await navigator.storage.getDirectory();
    const vault = await root.getDirectoryHandle("vault--1", { create: true });
    for (const [name, text] of [["a.md", "AAA last open"], ["b.md", "BBB from the home screen"], ["c.md", "CCC by event"]]) {
      const w = await (await vault.getFileHandle(name, { create: true })).createWritable();
      await w.write(text);
      await w.close();
    }
    sessionStorage.setItem("launch", JSON.stringify({ kind: "open", vaultId: -1, path: "b.md" }));
  });
  await page.reload();

  await expect.poll(() => shows(page, "BBB from the home screen"), { timeout: 90_000 }).toBe(true);
  expect(await page.evaluate(() => localStorage.getItem("pelnik.lastOpen.-1"))).toBe("b.md");
  expect(await shows(page, "AAA last open")).toBe(false);
  await expect
    .poll(async () => ((await sentTo(page, "set_note_list"))[0]?.list as { items?: { path: string }[] } | undefined)?.items?.map((i) => i.path).sort(), { timeout: 90_000 })
    .toEqual(["a.md", "b.md", "c.md"]);
  expect((await sentTo(page, "set_note_snapshot")).some((a) => (a.snapshot as { path: string; recent: boolean }).path === "b.md")).toBe(true);
  expect(await sentTo(page, "set_todo_live")).toEqual([{ live: true }]);

  // The phone says another action waits.
  await page.evaluate(() => {
    window.__launcher.next = { kind: "open", vaultId: -1, path: "c.md" };
    window.__launcher.emit("plugin:pelnik-launcher:launch");
  });
  await expect.poll(() => shows(page, "CCC by event"), { timeout: 90_000 }).toBe(true);
  expect(await page.evaluate(() => localStorage.getItem("pelnik.lastOpen.-1"))).toBe("c.md");
  // The phone layout's recent list feeds the home-screen shortcuts, newest first.
  await expect
    .poll(async () => ((await sentTo(page, "set_shortcuts")).at(-1)?.shortcuts as { kind: string; path: string }[] | undefined)?.map((x) => x.path || x.kind), { timeout: 90_000 })
    .toEqual(["new", "daily", "c.md", "b.md"]);

  // The phone's note menu pins the open note to the home screen.
  await page.getByRole("button", { name: "更多" }).first().click();
  await page.locator(".m-sheet2-item", { hasText: "添加到桌面" }).click();
  await page.locator(".toast", { hasText: "已显示在桌面上的 1 张笔记卡片里" }).waitFor();
  expect(await sentTo(page, "pin_note_widget")).toEqual([
    { snapshot: expect.objectContaining({ vaultId: -1, path: "c.md", preview: "CCC by event", recent: false }) },
  ]);
  expect(problems).toEqual([]);
  await page.close();
});
