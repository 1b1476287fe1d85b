// Two devices of one account edit the same note at once, in Chromium against
// the real server: one device's typing is still waiting to be saved when the
// other device's edit is pulled into the open note. Both edits must survive.
// The two devices are two origins of the same server (127.0.0.1 and
// localhost), so each has its own storage in one browser.
import { expect, test } from "vitest";
import type { Page } from "playwright-core";
import { pageProblems } from "../tests/support/browser";
import { signIn as signInAs } from "./support/devices";
import { serverAndBrowser } from "./support/lifecycle";
import { until } from "./support/wait";

const EMAIL = "owner@example.com";
const PASSWORD = "two-devices-pass-1";

const app = serverAndBrowser({ env: { PELNIK_ADMIN_EMAIL: EMAIL, PELNIK_ADMIN_PASSWORD: PASSWORD } });

const editorText = async (p: Page) => (await p.locator(".cm-content .cm-line").allInnerTexts()).join("\n");

const signIn = (p: Page, base: string) => signInAs(p, base, EMAIL, PASSWORD);

async function idle(p: Page) {
  await until("a finished sync", async () => (await p.locator(".st-sync").innerText()).includes("已同步"));
}

async function typeAtEndOf(p: Page, line: string, text: string) {
  await p.locator(".cm-line", { hasText: line }).click();
  await p.keyboard.press("End");
  await p.keyboard.insertText(text);
}

test("typing while the other device's edit is pulled into the open note keeps both edits", async () => {
  const a = await app.browser.context.newPage();
  const b = await app.browser.context.newPage();
  const problems = [...pageProblems(a), ...pageProblems(b)];
  const baseA = app.server.url;
  const baseB = app.server.url.replace("127.0.0.1", "localhost");

  // Device A writes a note in its local vault, then signs in: the vault is linked and pushed.
  await a.goto(`${baseA}/app/`);
  await a.getByRole("button", { name: /新建空白库/ }).click();
  await a.locator(".cm-content").click();
  await a.keyboard.insertText("# Shared\nline one\nline two\nline three");
  await a.locator(".ft-file", { hasText: "Shared" }).waitFor({ timeout: 90_000 });
  await a.locator(".st-sync", { hasText: "本地模式" }).click();
  await signIn(a, baseA);
  await idle(a);

  // Device B signs in and receives the note.
  await b.goto(`${baseB}/app/`);
  await b.getByRole("button", { name: "已有账号？登录同步" }).click();
  await signIn(b, baseB);
  await b.locator(".ft-file", { hasText: "Shared" }).waitFor({ timeout: 90_000 });
  await b.locator(".ft-file", { hasText: "Shared" }).click();
  await until("the note on B", async () => (await editorText(b)).includes("line three"));

  // B edits the last line and sends it.
  await typeAtEndOf(b, "line three", " B-edit");
  await until("B's edit sent", async () => (await b.locator(".st-sync").innerText()).includes("已同步") && !(await b.locator(".st-sync").getAttribute("class"))!.includes("busy"));
  await b.waitForTimeout(1500);
  await b.locator(".st-sync").click();
  await idle(b);

  // A types on the first line and, before the save is due, pulls B's edit.
  await typeAtEndOf(a, "line one", " A-edit");
  await a.locator(".st-sync").click();

  const both = (t: string) => t.includes("line one A-edit") && t.includes("line three B-edit");
  await until("both edits on A's disk and in its editor", async () => both(await editorText(a)));
  // A's next sync sends the merged text; B receives it.
  await a.waitForTimeout(1000);
  await a.locator(".st-sync").click();
  await idle(a);
  await b.locator(".st-sync").click();
  await until("both edits on B", async () => both(await editorText(b)));
  expect(problems.filter((p) => !p.includes("Failed to load resource"))).toEqual([]);
});
