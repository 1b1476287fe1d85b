// What a phone says when a sync ends is true at that moment: the toast that
// reports a pull of many notes comes once the drawer counts them, not while
// it still shows the listing from before the pull.
import { expect, test } from "vitest";
import type { Page } from "playwright-core";
import { openDevice, signIn } from "./support/devices";
import { serverAndBrowser } from "./support/lifecycle";
import { seedBuiltinVault } from "./support/seed";
import { until } from "./support/wait";

const EMAIL = "owner@example.com";
const PASSWORD = "phone-counts-1";
const app = serverAndBrowser({ env: { PELNIK_ADMIN_EMAIL: EMAIL, PELNIK_ADMIN_PASSWORD: PASSWORD } });

const N = 1200;
const name = (i: number) => `d${i % 3}/n${String(i).padStart(4, "0")}.md`;

/** Records every sync toast with the drawer's count line as it stood when the toast appeared. */
const watchToasts = (page: Page) =>
  page.evaluate(() => {
    const seen: { toast: string; count: string }[] = [];
    (window as unknown as { __toasts: typeof seen }).__toasts = seen;
    new MutationObserver(() => {
      const t = document.querySelector(".m-sync-toast:not(.m-sync-progress)");
      const text = t?.textContent ?? "";
      if (text && seen.at(-1)?.toast !== text) seen.push({ toast: text, count: document.querySelector(".m-count")?.textContent ?? "" });
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
const toasts = (page: Page) => page.evaluate(() => (window as unknown as { __toasts: { toast: string; count: string }[] }).__toasts);

async function signInOnPhone(page: Page) {
  await page.getByRole("tab", { name: "邮箱密码" }).tap();
  await signIn(page, app.server.url, EMAIL, PASSWORD);
}

test("phone: the toast after a pull of many notes comes with the drawer counting them", async () => {
  const a = await openDevice(app.server.url, { phone: true });
  const b = await openDevice(app.server.url.replace("127.0.0.1", "localhost"), { phone: true });
  try {
    const notes: Record<string, string> = {};
    for (let i = 0; i < N; i++) notes[name(i)] = `# n${i}\n\nnote ${i}\n`;
    await seedBuiltinVault(a.page, notes, name(0));
    await a.page.locator(".m-shell").waitFor();
    await watchToasts(a.page);
    await a.page.getByRole("button", { name: "登录后同步" }).tap();
    await signInOnPhone(a.page);
    // Every note up: the sync that pushed them says so.
    await until("the push reported", async () => (await toasts(a.page)).some((t) => t.toast.includes("↑" + N)), 240_000, () => toasts(a.page));

    // The second phone signs in and pulls them all.
    await b.page.evaluate(() => localStorage.removeItem("pelnik.welcomed"));
    await b.page.reload();
    await b.page.getByRole("button", { name: "已有账号？登录同步" }).tap();
    await signInOnPhone(b.page);
    await b.page.locator(".m-shell").waitFor();
    await watchToasts(b.page);
    const pulled = await until(
      "the pull reported",
      async () => (await toasts(b.page)).find((t) => t.toast.includes("↓" + N)),
      240_000,
      () => toasts(b.page),
    );
    expect(pulled.count).toBe(`${N} 个文件，3 个文件夹`);
  } finally {
    await a.browser.close();
    await b.browser.close();
  }
});
