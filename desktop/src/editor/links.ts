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

/** Paths to look up for a note link: the path alone for a Markdown name, else with ".md", ".markdown", as is. */
export function notePathCandidates(path: string): string[] {
  return /\.(md|markdown)$/i.test(path) ? [path] : [path + ".md", path + ".markdown", path];
}

export const ATTACHMENTS = "Attachments";

export type AttachMode = "beside" | "subfolder" | "vault";

/** The folder an attachment of the note at `notePath` is stored in. */
export function attachmentFolder(mode: string | null | undefined, notePath: string | null | undefined): string {
  if (!notePath) return ATTACHMENTS;
  const folder = notePath.includes("/") ? notePath.slice(0, notePath.lastIndexOf("/")) : "";
  if (mode === "beside") return folder;
  if (mode === "subfolder") return folder ? `${folder}/${ATTACHMENTS}` : ATTACHMENTS;
  return ATTACHMENTS;
}

/** `folder` + "/" + `name`, or the name alone at the top of the vault. */
export function joinPath(folder: string, name: string): string {
  return folder ? `${folder}/${name}` : name;
}

/** The link from the note at `notePath` to the vault file `targetPath`. */
export function relativeLink(notePath: string, targetPath: string): string {
  const folder = notePath.includes("/") ? notePath.slice(0, notePath.lastIndexOf("/")) : "";
  const from = folder.split("/").filter(Boolean);
  const to = targetPath.split("/").filter(Boolean);
  let common = 0;
  while (common < from.length && common < to.length - 1 && from[common] === to[common]) common++;
  const link = [...from.slice(common).map(() => ".."), ...to.slice(common)].join("/");
  // "c:x.png" would read as a URL scheme; "./" keeps it a vault path.
  return /^[A-Za-z][A-Za-z0-9+.-]*:/.test(link) ? "./" + link : link;
}

/**
 * Escapes what would end or break a Markdown link target, and what
 * `resolveRelative` would otherwise cut or decode: white space and control
 * characters, "(", ")", "<", ">", and "%", "#", "?" — so every file name
 * links back to itself.
 */
export function escapeLinkPath(path: string): string {
  return path.replace(/[\s\u0000-\u001f\u007f()<>%#?]/g, (c) =>
    "%" + c.charCodeAt(0).toString(16).toUpperCase().padStart(2, "0"),
  );
}

/** Anchor id of a heading text: lower case, white space as "-", only letters, digits, "_" and "-". */
export function headingSlug(text: string): string {
  return text
    .trim()
    .toLowerCase()
    .replace(/\s+/g, "-")
    .replace(/[^\p{L}\p{N}_-]/gu, "");
}

/** Schemes a note's link may hand to the system; everything else is never opened. */
const OPENABLE_SCHEMES = new Set(["http:", "https:", "mailto:", "tel:", "obsidian:"]);

/**
 * The URL, trimmed, when the scheme the browser would read in it may be
 * opened; null otherwise. The URL parser drops surrounding control characters and white
 * space and tabs or line breaks inside, so "java\tscript:" is caught too.
 */
export function openableUrl(url: string): string | null {
  const trimmed = String(url).replace(/^[\s\u0000-\u001f\u007f-\u009f]+|[\s\u0000-\u001f\u007f-\u009f]+$/g, "");
  let parsed: URL;
  try {
    parsed = new URL(trimmed);
  } catch {
    return null;
  }
  return OPENABLE_SCHEMES.has(parsed.protocol.toLowerCase()) ? trimmed : null;
}

/**
 * Opens a URL with the system's handler through the shell's opener; without
 * the shell, or when it refuses, in a new browser window. Only http, https,
 * mailto, tel and obsidian addresses are ever opened. Never throws.
 */
export function openExternal(url: string): void {
  const safe = openableUrl(url);
  if (!safe) return;
  const fallback = () => {
    try {
      window.open(safe, "_blank", "noopener,noreferrer");
    } catch {
      // Nothing else to try.
    }
  };
  const shell = (globalThis as { __LARKO_SHELL__?: { invoke(cmd: string, args?: Record<string, unknown>, plugin?: string): Promise<unknown> } }).__LARKO_SHELL__;
  if (!shell) return fallback();
  try {
    void Promise.resolve(shell.invoke("open_url", { url: safe }, "opener")).catch(fallback);
  } catch {
    fallback();
  }
}

/** Scrolls `page` to its first heading whose slug matches the (percent-encoded) anchor. */
export function scrollToAnchor(page: ParentNode, anchor: string): boolean {
  if (!anchor) return false;
  let decoded = anchor;
  try {
    decoded = decodeURIComponent(anchor);
  } catch {
    // keep as written
  }
  const want = headingSlug(decoded);
  for (const h of Array.from(page.querySelectorAll("h1, h2, h3, h4, h5, h6"))) {
    if (headingSlug(h.textContent ?? "") === want) {
      h.scrollIntoView({ behavior: "smooth", block: "start" });
      return true;
    }
  }
  return false;
}

export interface OpenLinkContext {
  notePath?: string | null;
  /** The rendered page, in the read view; anchors do nothing without it. */
  page?: ParentNode | null;
  onOpenPath?: (vaultPath: string) => void;
}

/** The editor's link opener: anchors scroll the read view, external targets go out, the rest opens in the vault. */
export function openLink(target: string, ctx: OpenLinkContext): void {
  const link = classifyLink(target);
  if (link.kind === "anchor") {
    if (ctx.page) scrollToAnchor(ctx.page, link.target);
  } else if (link.kind === "external") openExternal(link.target);
  else ctx.onOpenPath?.(resolveRelative(ctx.notePath, link.target));
}
