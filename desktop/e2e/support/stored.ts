// A note's bytes as the page's private storage holds them, read from the
// test's side while the app may be saving that very note.
import type { Page } from "playwright-core";

/**
 * The text of `path` in the private-storage folder `dir`, or null when there
 * is no such file. A save that replaces the file between taking its snapshot
 * and reading it makes the read fail (as not readable, or not found when the
 * new file was moved over the name); a fresh snapshot then reads the whole
 * new text.
 */
export function storedText(page: Page, path: string, dir = "vault--1"): Promise<string | null> {
  return page.evaluate(
    async ([p, d]) => {
      for (let attempt = 0; ; attempt++) {
        let file: File;
        try {
          let at = await (await navigator.storage.getDirectory()).getDirectoryHandle(d);
          const parts = p.split("/");
          for (const part of parts.slice(0, -1)) at = await at.getDirectoryHandle(part);
          file = await (await at.getFileHandle(parts[parts.length - 1])).getFile();
        } catch (e) {
          if ((e as DOMException).name === "NotFoundError") return null;
          throw e;
        }
        try {
          return await file.text();
        } catch (e) {
          // Unreadable, or gone when a new file was moved over the name.
          const name = (e as DOMException).name;
          if ((name !== "NotReadableError" && name !== "NotFoundError") || attempt >= 50) throw e;
          await new Promise((r) => setTimeout(r, 20));
        }
      }
    },
    [path, dir] as const,
  );
}
