// "新建笔记" clicked in the browser right after the page loads, while the
// built-in vault (a large one, so its listing takes a while) is still being
// listed: the note is made and opened, next to the note of the same name
// that the listing has not shown yet, which keeps its text.
import { expect, test } from "vitest";
import { pageProblems } from "../tests/support/browser";
import { serverAndBrowser } from "./support/lifecycle";
import { storedText } from "./support/stored";

const app = serverAndBrowser();

test("a note made before the vault's listing arrived neither vanishes nor overwrites", async () => {
  const page = await app.browser.context.newPage();
  const problems = pageProblems(page);
  await page.goto(`${app.server.url}/app/`);
  await page.getByRole("heading", { name: "欢迎使用 Larko Note" }).waitFor();
  await page.evaluate(async () => {
    localStorage.setItem("pelnik.welcomed", "1");
    const root = await navigator.storage.getDirectory();
    const vault = await root.getDirectoryHandle("vault--1", { create: true });
    const put = async (dir: FileSystemDirectoryHandle, name: string, text: string) => {
      const w = await (await dir.getFileHandle(name, { create: true })).createWritable();
      await w.write(text);
      await w.close();
    };
    await put(vault, "untitled.md", "# untitled\n\nkept as it was\n");
    for (let d = 0; d < 30; d++) {
      const dir = await vault.getDirectoryHandle("d" + d, { create: true });
      await Promise.all(Array.from({ length: 50 }, (_, i) => put(dir, `n${i}.md`, "note " + i)));
    }
  });
  await page.reload();
  const button = page.getByRole("button", { name: "新建笔记", exact: true });
  await button.waitFor();
  await button.click();

  await page.locator(".tb-tab.on", { hasText: "untitled 1" }).waitFor({ timeout: 90_000 });
  await page.locator('.ft-row[data-path="untitled 1.md"]').waitFor();
  await page.locator(".cm-content").click();
  await page.keyboard.insertText("early words");
  const read = (path: string) => storedText(page, path);
  await expect.poll(() => read("untitled 1.md"), { timeout: 90_000 }).toContain("early words");
  expect(await read("untitled.md")).toBe("# untitled\n\nkept as it was\n");
  expect(problems).toEqual([]);
  await page.close();
});
