// Two devices of one account in Chromium against the real server: the phone
// edits offline, the desktop's edit reaches the server first, the phone comes
// back and its push conflicts, so the phone's text becomes the head and the
// desktop's lives in the conflict copy. On the desktop, "保留我的" must keep
// the desktop's own text. The two devices are two origins of one server.
import { expect, test } from "vitest";
import type { Page } from "playwright-core";
import { signIn as signInAs } from "./support/devices";
import { serverAndBrowser } from "./support/lifecycle";
import { until } from "./support/wait";

const EMAIL = "owner@example.com";
const PASSWORD = "conflict-devices-1";

const app = serverAndBrowser({ env: { PELNIK_ADMIN_EMAIL: EMAIL, PELNIK_ADMIN_PASSWORD: PASSWORD } });

const editorText = async (p: Page) => (await p.locator(".cm-content .cm-line").allInnerTexts()).join("\n");

const signIn = (p: Page, base: string) => signInAs(p, base, EMAIL, PASSWORD);

async function syncNow(p: Page) {
  await until("no sync running", async () => !((await p.locator(".st-sync").getAttribute("class")) ?? "").includes("busy"), 120_000);
  await p.locator(".st-sync").click();
  await until("a finished sync", async () => (await p.locator(".st-sync").innerText()).includes("已同步"), 120_000);
}

async function typeAtEndOf(p: Page, line: string, text: string) {
  await p.locator(".cm-line", { hasText: line }).click();
  await p.keyboard.press("End");
  await p.keyboard.insertText(text);
}

test("the desktop's 保留我的 keeps the desktop's text when the phone wrote the conflict copy", async () => {
  const desk = await app.browser.context.newPage();
  const phone = await app.browser.context.newPage();
  const baseD = app.server.url;
  const baseP = app.server.url.replace("127.0.0.1", "localhost");

  await desk.goto(`${baseD}/app/`);
  await desk.getByRole("button", { name: /新建空白库/ }).click();
  await desk.locator(".cm-content").click();
  await desk.keyboard.insertText("# Shared\nline one\nline two\nline three");
  await desk.locator(".ft-file", { hasText: "Shared" }).waitFor({ timeout: 90_000 });
  await desk.locator(".st-sync", { hasText: "本地模式" }).click();
  await signIn(desk, baseD);
  await syncNow(desk);

  await phone.goto(`${baseP}/app/`);
  await phone.getByRole("button", { name: "已有账号？登录同步" }).click();
  await signIn(phone, baseP);
  await phone.locator(".ft-file", { hasText: "Shared" }).waitFor({ timeout: 90_000 });
  await phone.locator(".ft-file", { hasText: "Shared" }).click();
  await until("the note on the phone", async () => (await editorText(phone)).includes("line three"));

  // The phone loses the network and edits lines two and three.
  await phone.route(`${baseP}/api/**`, (r) => r.abort());
  await typeAtEndOf(phone, "line two", " phone");
  await typeAtEndOf(phone, "line three", " phone");
  await until("the phone's edit saved", async () =>
    phone.evaluate(async () => {
      const vault = await (await navigator.storage.getDirectory()).getDirectoryHandle("vault--1").catch(() => null);
      if (!vault) return false;
      for await (const [, h] of (vault as unknown as { entries(): AsyncIterable<[string, FileSystemHandle]> }).entries()) {
        if (h.kind === "file" && (await (await (h as FileSystemFileHandle).getFile()).text()).includes("line three phone")) return true;
      }
      return false;
    }).catch(() => false),
  );

  // The desktop edits lines one and two; its save reaches the server.
  await typeAtEndOf(desk, "line one", " desktop");
  await typeAtEndOf(desk, "line two", " desktop");
  await desk.waitForTimeout(1500);
  await syncNow(desk);

  // The phone comes back: its push conflicts and writes the copy, the next run sends it.
  // (A reload starts the automatic sync; the failed runs left the status item opening the status panel.)
  await phone.unroute(`${baseP}/api/**`);
  await phone.reload();
  await phone.locator(".ft-file", { hasText: "conflict" }).waitFor({ timeout: 60_000 });
  await syncNow(phone);

  // The desktop receives the phone's text and the copy.
  await syncNow(desk);
  await until("the phone's text on the desktop", async () => (await editorText(desk)).includes("line three phone"), 120_000);
  await desk.locator(".st-conflict").click();
  const row = desk.locator(".conflict-row");
  await expect.poll(async () => row.innerText(), { timeout: 90_000 }).toContain("笔记里现在是那台设备的版本");
  await row.getByRole("button", { name: "保留我的" }).click();
  await desk.locator(".toast", { hasText: "已保留我的版本" }).waitFor({ timeout: 90_000 });
  const mine = "# Shared\nline one desktop\nline two desktop\nline three";
  await until("the desktop's own text", async () => (await editorText(desk)) === mine, 120_000);
  // The copy leaves the tree with the listing that follows the removal.
  await until("the copy gone from the tree", async () => (await desk.locator(".ft-file", { hasText: "conflict" }).count()) === 0, 120_000);

  // The phone gets the kept text.
  await syncNow(desk);
  await syncNow(phone);
  await until("the kept text on the phone", async () => (await editorText(phone)) === mine, 120_000);
}, 300_000);
