// Puts notes into the built-in vault's private storage of a page that shows
// the app, marks the welcome card as seen, and reloads, so a test starts in a
// workspace that already holds them.
import type { Page } from "playwright-core";
import { scrollToRow } from "./tree";
import { until } from "./wait";

export async function seedBuiltinVault(page: Page, notes: Record<string, string>, shownPath: string): Promise<void> {
  await page.evaluate(async (files) => {
    localStorage.setItem("pelnik.welcomed", "1");
    const root = await navigator.storage.getDirectory();
    const vault = await root.getDirectoryHandle("vault--1", { create: true });
    for (const [path, text] of Object.entries(files)) {
      const parts = path.split("/");
      let dir = vault;
      for (const p of parts.slice(0, -1)) dir = await dir.getDirectoryHandle(p, { create: true });
      const w = await (await dir.getFileHandle(parts[parts.length - 1], { create: true })).createWritable();
      await w.write(text);
      await w.close();
    }
  }, notes);
  await page.reload();
  // The tree draws the rows in view: the shown note may need a scroll.
  await until(`the row of ${shownPath}`, () => scrollToRow(page, shownPath).then(
    () => true,
    () => false,
  ), 30_000);
}
