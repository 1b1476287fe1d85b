// The root controller in Chromium against the built page: a first run
// creates a note in private origin storage, typing saves it, the heading
// renames it, and a reload reopens it with the typed text.
import { expect, test } from "vitest";
import { pageProblems } from "../tests/support/browser";
import { serverAndBrowser } from "./support/lifecycle";

const app = serverAndBrowser();

test("a new note is saved, renamed by its heading and reopened after a reload", async () => {
  const page = await app.browser.context.newPage();
  const problems = pageProblems(page);

  await page.goto(`${app.server.url}/app/`);
  expect(await page.locator("html").getAttribute("data-theme")).toBe("light");
  expect(await page.locator("html").getAttribute("data-palette")).toBe("paper");
  await page.getByRole("button", { name: /新建空白库/ }).click();
  const editor = page.locator(".cm-content");
  await editor.waitFor();
  await editor.click();
  await page.keyboard.insertText("# Hello world\nbody text");
  await page.locator(".toast", { hasText: "已按标题重命名：untitled.md → Hello world.md" }).waitFor({ timeout: 90_000 });
  await page.locator(".ft-file", { hasText: "Hello world" }).waitFor();

  await page.reload();
  await page.locator(".cm-content", { hasText: "body text" }).waitFor();
  expect(await page.locator(".cm-content .cm-line").allInnerTexts()).toEqual(["# Hello world", "body text"]);
  expect(await page.locator(".ft-file").allInnerTexts()).toEqual(["Hello world"]);
  // A first run stores its default vault; nothing on the page names a secret.
  const state = await page.evaluate(() => localStorage.getItem("pelnik.desktop.state.v1"));
  expect(JSON.parse(state!).vaults["-1"].localPath).toBe("opfs://local");
  expect(problems).toEqual([]);
});

test("signing in to a server that is down or cannot serve the request shows the error, not a blank page", async () => {
  const page = await app.browser.context.newPage();
  const pageErrors: string[] = [];
  page.on("pageerror", (e) => pageErrors.push(e.message));
  const { freePort } = await import("../tests/support/server");
  const downUrl = `http://127.0.0.1:${await freePort()}`;
  for (const url of [downUrl, app.server.url]) {
    await page.goto(`${app.server.url}/app/`);
    // the first test ended the welcome card; the status bar's local-mode item offers sign-in
    await page.locator(".st-sync", { hasText: "本地模式" }).click();
    await page.getByLabel("服务器地址").fill(url);
    await page.getByLabel("账号").fill("me@example.com");
    await page.getByLabel("密码").fill("secret-password-123");
    await page.locator("form.login-card button[type=submit]").click();
    const error = page.locator(".login-error");
    await error.waitFor();
    expect((await error.innerText()).length).toBeGreaterThan(0);
    expect(await page.locator("#root").innerText()).not.toContain("secret-password-123");
  }
  expect(pageErrors).toEqual([]);
});

test("the appearance's font, size, line height and measure reach the editor and the reading view", async () => {
  const page = await app.browser.context.newPage();
  await page.goto(`${app.server.url}/app/`);
  await page.evaluate(() => localStorage.setItem("pelnik.appearance", JSON.stringify({ font: "serif", fontSize: 20, lineHeight: 2, measure: 600 })));
  await page.reload();
  await page.locator(".cm-content").waitFor();
  const style = (sel: string) =>
    page.locator(sel).first().evaluate((el) => {
      const s = getComputedStyle(el);
      return { fontSize: s.fontSize, lineHeight: s.lineHeight, maxWidth: s.maxWidth, serif: /serif/i.test(s.fontFamily) && !/sans-serif$/i.test(s.fontFamily) };
    });
  expect(await style(".cm-content")).toMatchObject({ fontSize: "20px", lineHeight: "40px", maxWidth: "600px", serif: true });
  await page.keyboard.press("Control+e");
  await page.locator(".md-preview").waitFor();
  expect(await style(".md-preview")).toMatchObject({ fontSize: "20px", lineHeight: "40px", maxWidth: "600px", serif: true });
});

test("a note renamed by its heading while typing keeps its pin, its cursor and its undo history", async () => {
  const page = await app.browser.context.newPage();
  await page.goto(`${app.server.url}/app/`);
  await page.evaluate(() => localStorage.setItem("pelnik.welcomed", "1"));
  await page.reload();
  await page.locator(".tb-quick[aria-label='新建笔记']").click();
  const row = page.locator('.ft-row[data-path="untitled.md"]');
  await row.waitFor();
  await row.click({ button: "right" });
  await page.locator(".ctx-item", { hasText: "置顶" }).click();
  await row.locator(".ft-pin").waitFor();
  // The new note's row shows before its editor takes the place of the note
  // shown so far: typing waits for the new, empty note.
  await page.waitForFunction(() => document.querySelector(".cm-content")?.textContent === "", null, { timeout: 30_000 });
  await page.locator(".cm-content").click();
  await page.keyboard.insertText("# Pinned title");
  const renamed = page.locator('.ft-row[data-path="Pinned title.md"]');
  await renamed.waitFor({ timeout: 90_000 });
  await renamed.locator(".ft-pin").waitFor();
  // typing goes on where it was, and undo still reaches text typed before the rename
  await page.keyboard.insertText(" more");
  expect(await page.locator(".cm-content .cm-line").first().innerText()).toBe("# Pinned title more");
  await page.keyboard.press("Control+z");
  await page.keyboard.press("Control+z");
  expect(await page.locator(".cm-content .cm-line").first().innerText()).not.toContain("Pinned title more");
});
