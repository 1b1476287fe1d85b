// Attachments, Obsidian import and daily notes as a user meets them in a
// browser vault: a pasted screenshot is stored beside the note and shown, and
// so is a picture picked through the status bar; an
// Obsidian folder (offered through the browser's directory picker) is
// imported without touching an existing note, and a linked note opens;
// today's note opens twice as the same note.
import { expect, test } from "vitest";
import type { Page } from "playwright-core";
import { pageProblems } from "../tests/support/browser";
import { serverAndBrowser } from "./support/lifecycle";

const app = serverAndBrowser();

const row = (page: Page, path: string) => page.locator(`.ft-row[data-path="${path}"]`);
const toast = (page: Page, text: string) => page.locator(".toast", { hasText: text }).first().waitFor({ timeout: 90_000 });

// A 1×1 PNG.
const PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

test("paste an image, import an Obsidian folder, open today's note twice", async () => {
  // The browser's directory picker cannot be driven headless: the page gets
  // one that answers with a folder of its private storage holding the source.
  await app.browser.context.addInitScript(() => {
    (window as unknown as { showDirectoryPicker: () => Promise<FileSystemDirectoryHandle> }).showDirectoryPicker = async () => {
      const top = await navigator.storage.getDirectory();
      const src = await top.getDirectoryHandle("obsidian-source", { create: true });
      const put = async (dir: FileSystemDirectoryHandle, path: string, text: string) => {
        const parts = path.split("/");
        for (const p of parts.slice(0, -1)) dir = await dir.getDirectoryHandle(p, { create: true });
        const w = await (await dir.getFileHandle(parts.at(-1)!, { create: true })).createWritable();
        await w.write(text);
        await w.close();
      };
      await put(src, ".obsidian/app.json", "{}");
      await put(src, ".obsidian/hidden.md", "hidden");
      await put(src, "Projects/Plan.md", "# Plan\n\nSee [[Ideas]].\n");
      await put(src, "Ideas.md", "# Ideas\n\nfrom obsidian\n");
      await put(src, "Welcome.md", "theirs\n");
      await put(src, "board.canvas", "{}");
      return src;
    };
  });
  const page = await app.browser.context.newPage();
  const problems = pageProblems(page);
  await page.goto(`${app.server.url}/app/`);
  await page.getByRole("button", { name: /新建空白库/ }).click();
  const editor = page.locator(".cm-content");
  await editor.click();
  await page.keyboard.insertText("# Welcome\n\nmine\n");
  await row(page, "Welcome.md").waitFor();

  // A pasted screenshot: stored beside the note under the day's name, linked and shown.
  await editor.click();
  await page.keyboard.press("Control+End");
  await page.evaluate((b64) => {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const dt = new DataTransfer();
    dt.items.add(new File([bytes], "shot.png", { type: "image/png" }));
    document.querySelector(".cm-content")!.dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
  }, PNG);
  const day = new Date().toISOString().slice(0, 10).replace(/-/g, "");
  await row(page, `${day}-shot.png`).waitFor();
  // Off the image's line the preview shows the picture read from the vault.
  await page.keyboard.press("Enter");
  await page.keyboard.insertText("after");
  await page.locator(`.cm-content img[src^="blob:"]`).first().waitFor({ timeout: 90_000 });

  // The status bar's insert-image item: the picked picture is stored and linked at the cursor.
  await page.keyboard.press("Enter");
  const chooser = page.waitForEvent("filechooser");
  await page.locator(".status-bar .st-image").click();
  await (await chooser).setFiles({ name: "picked.png", mimeType: "image/png", buffer: Buffer.from(PNG, "base64") });
  await row(page, `${day}-picked.png`).waitFor();
  await page.locator(".cm-content", { hasText: `${day}-picked.png` }).waitFor();

  // Import: the existing different note is kept, the imported one goes beside it.
  await page.locator('button[title="切换笔记库 / 绑定文件夹"]').click();
  await page.getByText("从 Obsidian 导入…").click();
  await toast(page, "已从 Obsidian 导入 3 个笔记，相同的跳过 0 个，同名另存 1 个");
  await row(page, "Projects/Plan.md").waitFor();
  await row(page, "Welcome-1.md").waitFor();
  expect(await page.locator(".ft-row[data-path$='.canvas'], .ft-row[data-path^='.obsidian']").count()).toBe(0);
  await row(page, "Projects/Plan.md").click();
  await page.locator(".cm-content", { hasText: "See" }).waitFor();
  await row(page, "Welcome.md").click();
  await page.locator(".cm-content", { hasText: "mine" }).waitFor();

  // Today's note: created once, opened again as the same note.
  await page.getByRole("button", { name: "今日日记", exact: true }).click();
  const now = new Date();
  const p2 = (n: number) => String(n).padStart(2, "0");
  const daily = `日记/${now.getFullYear()}-${p2(now.getMonth() + 1)}-${p2(now.getDate())}.md`;
  await row(page, daily).waitFor();
  await page.locator(".cm-content", { hasText: "待办" }).waitFor();
  await page.locator(".cm-content").click();
  await page.keyboard.press("Control+End");
  // Leaving the note at once: the text waits for its save, and must be there on return.
  await page.keyboard.insertText("today's line");
  await row(page, "Welcome.md").click();
  await page.locator(".cm-content", { hasText: "mine" }).waitFor();
  await page.getByRole("button", { name: "今日日记", exact: true }).click();
  await page.locator(".cm-content", { hasText: "today's line" }).waitFor();
  expect(await page.locator(`.ft-row[data-path^="日记/"]`).count()).toBe(1);

  expect(problems).toEqual([]);
});
