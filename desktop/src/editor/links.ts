// Link rules the editor and the reading view need: reading wiki links, a
// note's title, classifying and resolving relative link targets, and the
// relative, escaped link written for a stored attachment. Pure functions.

/** One wiki link: "[[target|alias]]"; the target holds no "]" or "|". */
export const WIKI_LINK_SOURCE = String.raw`\[\[([^\]|]+)(?:\|([^\]]*))?\]\]`;

export interface WikiLink {
  /** Offset of "[[" in the text. */
  index: number;
  /** Length of the whole "[[...]]". */
  length: number;
  target: string;
  alias: string | null;
}

/** Every wiki link of `text`, in order; targets and aliases trimmed, empty targets skipped. */
export function findWikiLinks(text: string): WikiLink[] {
  const out: WikiLink[] = [];
  const re = new RegExp(WIKI_LINK_SOURCE, "g");
  for (let m = re.exec(text); m; m = re.exec(text)) {
    const target = m[1].trim();
    if (!target) continue;
    const alias = m[2] === undefined ? null : m[2].trim();
    out.push({ index: m.index, length: m[0].length, target, alias });
  }
  return out;
}

/** The distinct wiki targets of a text in the order of their first appearance. */
export function wikiTargets(text: string): string[] {
  const seen = new Set<string>();
  for (const l of findWikiLinks(text)) seen.add(l.target);
  return [...seen];
}

/** Last path segment without a final ".md" or ".markdown" (any case). */
export function noteTitle(path: string): string {
  const name = path.slice(path.lastIndexOf("/") + 1);
  return name.replace(/\.(md|markdown)$/i, "");
}

export type LinkKind = "anchor" | "external" | "note" | "asset";

export function classifyLink(text: string): { kind: LinkKind; target: string } {
  const t = text.trim();
  if (!t) return { kind: "anchor", target: "" };
  if (t.startsWith("#")) return { kind: "anchor", target: t.slice(1) };
  if (t.startsWith("//")) return { kind: "external", target: "https:" + t };
  if (/^(https?:|mailto:|tel:)/i.test(t) || /^[A-Za-z][A-Za-z0-9+.-]*:/.test(t)) {
    return { kind: "external", target: t };
  }
  const cut = t.search(/[?#]/);
  const rest = cut < 0 ? t : t.slice(0, cut);
  if (!rest) return { kind: "anchor", target: t.slice(1) };
  const last = rest.slice(rest.lastIndexOf("/") + 1);
  const ext = /\.([A-Za-z0-9]+)$/.exec(last);
  if (ext && !/^(md|markdown)$/i.test(ext[1])) return { kind: "asset", target: rest };
  return { kind: "note", target: rest };
}

function decodeOrKeep(s: string): string {
  try {
    return decodeURIComponent(s);
  } catch {
    return s;
  }
}

/** Vault path of `target` as written in the note at `notePath`. */
export function resolveRelative(notePath: string | null | undefined, target: string): string {
  const cut = target.search(/[?#]/);
  let t = decodeOrKeep(cut < 0 ? target : target.slice(0, cut));
  let base = "";
  if (!t.startsWith("/") && notePath && notePath.includes("/")) {
    base = notePath.slice(0, notePath.lastIndexOf("/"));
  }
  t = t.replace(/^\/+/, "");
  const kept: string[] = [];
  for (const seg of [...base.split("/"), ...t.split("/")]) {
    if (seg === "" || seg === ".") continue;
    if (seg === "..") kept.pop();
    else kept.push(seg);
  }
  return kept.join("/");
}

/** The link from the note at `notePath` to the vault file `targetPath`. */
export function relativeLink(notePath: string, targetPath: string): string {
  const folder = notePath.includes("/") ? notePath.slice(0, notePath.lastIndexOf("/")) : "";
  const from = folder.split("/").filter(Boolean);
  const to = targetPath.split("/").filter(Boolean);
  let common = 0;
  while (common < from.length && common < to.length - 1 && from[common] === to[common]) common++;
  return [...from.slice(common).map(() => ".."), ...to.slice(common)].join("/");
}

/** Escapes the characters that would end or break a Markdown link target. */
export function escapeLinkPath(path: string): string {
  return path.replace(/[ ()<>]/g, (c) => "%" + c.charCodeAt(0).toString(16).toUpperCase().padStart(2, "0"));
}

/** Anchor id of a heading text: lower case, white space as "-", only letters, digits, "_" and "-". */
export function headingSlug(text: string): string {
  return text
    .trim()
    .toLowerCase()
    .replace(/\s+/g, "-")
    .replace(/[^\p{L}\p{N}_-]/gu, "");
}

/** Opens a URL outside the page; a javascript: URL is never opened. */
export function openExternal(url: string): void {
  if (/^\s*javascript:/i.test(url)) return;
  try {
    window.open(url, "_blank", "noopener,noreferrer");
  } catch {
    // Nothing else to try.
  }
}
