// Names of stored attachments: the day's date, the file's own name, and a
// counter when that place is taken.

import { attachmentFolder, joinPath } from "../editor/links";

/** The UTC date as eight digits, e.g. "20261213". */
export function utcDay(now: Date = new Date()): string {
  const y = String(now.getUTCFullYear()).padStart(4, "0");
  const m = String(now.getUTCMonth() + 1).padStart(2, "0");
  const d = String(now.getUTCDate()).padStart(2, "0");
  return y + m + d;
}

/** "20261213-" + the file's name with "\" and "/" turned into "_". */
export function attachmentName(fileName: string, now: Date = new Date()): string {
  return `${utcDay(now)}-${fileName.replace(/[\\/]/g, "_")}`;
}

/** Where the first choice for `fileName` lies for the note at `notePath`. */
export function attachmentPath(mode: string | null | undefined, notePath: string | null | undefined, fileName: string, now?: Date): string {
  return joinPath(attachmentFolder(mode, notePath), attachmentName(fileName, now));
}

// The extension: the last "." followed by letters and digits only.
const EXT = /\.[\p{L}\p{N}]+$/u;

/** `path` with "-n" before its extension, or at its end when it has none. */
export function numberedPath(path: string, n: number): string {
  const slash = path.lastIndexOf("/");
  const name = path.slice(slash + 1);
  const ext = EXT.exec(name);
  // A name that is only an extension (".gitignore") has no stem to number.
  const cut = ext && ext.index > 0 ? ext.index : name.length;
  return path.slice(0, slash + 1) + name.slice(0, cut) + "-" + n + name.slice(cut);
}

/** How many numbered names are tried before giving up. */
export const MAX_TRIES = 10_000;

/**
 * The first of `path`, `path` numbered 1, 2, … that `exists` says is free.
 * A failing check counts as taken (writing over a file that could not be
 * checked could lose it); after `MAX_TRIES` names the search gives up.
 */
export async function collisionFreePath(path: string, exists: (p: string) => Promise<boolean>, maxTries = MAX_TRIES): Promise<string> {
  for (let n = 0; n <= maxTries; n++) {
    const candidate = n === 0 ? path : numberedPath(path, n);
    let taken: boolean;
    try {
      taken = await exists(candidate);
    } catch {
      taken = true;
    }
    if (!taken) return candidate;
  }
  throw new Error(`找不到空闲的文件名：${path}`);
}

/** The content type of an image by its extension. */
export function imageMime(path: string): string {
  const dot = path.lastIndexOf(".");
  const ext = dot >= 0 ? path.slice(dot + 1).toLowerCase() : "";
  switch (ext) {
    case "svg":
      return "image/svg+xml";
    case "jpg":
      return "image/jpeg";
    default:
      return "image/" + ext;
  }
}
