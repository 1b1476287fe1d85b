// A note's name is its file name; its first-level heading can act as its
// title. These rules tie the two together: the outline, the title read from
// the first heading, safe file names, "untitled" names and heading rewrites.

export interface OutlineItem {
  level: number;
  text: string;
  /** UTF-16 offset of the first character of the heading's line. */
  offset: number;
}

const FENCE = /^\s*(```|~~~)/;
const HEADING = /^(#{1,6})\s+(.*)$/;
const TITLE_LINE = /^#\s+\S/;

function headingText(rest: string): string {
  // Closing run of "#" with the white space around it, then trailing blanks.
  return rest.replace(/\s*#+\s*$/, "").replace(/\s+$/, "");
}

export function outlineOf(text: string): OutlineItem[] {
  const out: OutlineItem[] = [];
  let inFence = false;
  let offset = 0;
  for (const line of text.split("\n")) {
    if (FENCE.test(line)) inFence = !inFence;
    else if (!inFence) {
      const m = HEADING.exec(line);
      if (m && m[2].trim() !== "") {
        const t = headingText(m[2]);
        if (t !== "") out.push({ level: m[1].length, text: t, offset });
      }
    }
    offset += line.length + 1;
  }
  return out;
}

/** Index of the title line, or -1: the first "# " line before any ordinary text. */
function titleLineIndex(lines: string[]): number {
  let inFence = false;
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (FENCE.test(line)) {
      inFence = !inFence;
      continue;
    }
    if (inFence) continue;
    if (TITLE_LINE.test(line)) return i;
    if (line.trim() === "" || line.startsWith("#")) continue;
    return -1;
  }
  return -1;
}

function cleanTitle(raw: string): string {
  return raw
    .replace(/\s+$/, "")
    .replace(/\[\[([^\]]*?)\]\]/g, (_m, inner: string) => {
      const bar = inner.indexOf("|");
      return bar >= 0 ? inner.slice(bar + 1) : "";
    })
    .replace(/[*_`~]/g, "")
    .replace(/\s+/g, " ")
    .trim();
}

/** The title from the note's first-level heading, or null when it has none. */
export function titleFromHeading(text: string): string | null {
  const lines = text.split("\n");
  const i = titleLineIndex(lines);
  if (i < 0) return null;
  return cleanTitle(lines[i].replace(/^#\s+/, ""));
}

export function safeFileName(text: string, fallback = "untitled"): string {
  let s = text.replace(/[\\"/:*?<>|#^[\]]/g, "");
  s = s.replace(/\s+/g, " ");
  s = s.replace(/^[\s.]+|[\s.]+$/g, "");
  s = s.slice(0, 80).trim();
  return s === "" ? fallback : s;
}

export function parentFolder(path: string): string {
  const i = path.lastIndexOf("/");
  return i < 0 ? "" : path.slice(0, i);
}

export function fileName(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1);
}

/** The path the note would have under that title (always ".md"). */
export function titledPath(path: string, title: string): string {
  const folder = parentFolder(path);
  return (folder ? folder + "/" : "") + safeFileName(title) + ".md";
}

export function untitledName(base: string, existing: readonly string[]): string {
  const taken = new Set(existing);
  if (!taken.has(base + ".md")) return base + ".md";
  for (let n = 1; ; n++) if (!taken.has(`${base} ${n}.md`)) return `${base} ${n}.md`;
}

/** The path of a new note in `folder` ("" for the vault root). */
export function newNotePath(folder: string, notes: readonly string[]): string {
  const prefix = folder ? folder + "/" : "";
  const names = notes.filter((p) => p.startsWith(prefix)).map((p) => p.slice(prefix.length));
  return prefix + untitledName("untitled", names);
}

export function setHeadingTitle(text: string, title: string): string {
  const lines = text.split("\n");
  const i = titleLineIndex(lines);
  if (i < 0) return text;
  lines[i] = "# " + title;
  return lines.join("\n");
}

/** A note's title from its path: the last segment without ".md" or ".markdown". */
export function pathTitle(path: string): string {
  return fileName(path).replace(/\.(md|markdown)$/i, "");
}

/**
 * The notes' titles for "[[" completion, made when first asked for: a large
 * vault's listing changes (a rename, a start's listing landing) must not map
 * every note to its title in the render that follows.
 */
export function lazyNoteTitles(files: readonly string[]): () => { title: string; path: string }[] {
  let made: { title: string; path: string }[] | null = null;
  return () => (made ??= files.map((p) => ({ title: pathTitle(p), path: p })));
}

export function headingMatchesName(nameTitle: string, text: string): boolean {
  if (text === "") return false;
  const t = titleFromHeading(text);
  if (t === null) return false;
  return safeFileName(t).toLowerCase() === safeFileName(nameTitle).toLowerCase();
}
