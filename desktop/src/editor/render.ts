// The one pipeline that turns note Markdown into HTML for display (reading
// view, previews, PDF export). marked parses, DOMPurify sanitises, and every
// later step works on the sanitised DOM: wiki anchors are made only inside
// text nodes outside code and links, and callout titles and code-block heads
// are inserted as text, so no note content is ever spliced into markup.
import DOMPurify from "dompurify";
import { Marked, type MarkedExtension, type Token, type Tokens } from "marked";
import { findWikiLinks } from "./links";
import { fenceStep, type FenceState } from "./livepreview/models";
import { sanitiseInline, sanitiseToFragment, taskBoxPlaceholder } from "./sanitize";

export type WikiHref = (target: string) => string;

const ESCAPES: Record<string, string> = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" };

export function escapeHtml(text: string): string {
  return text.replace(/[&<>"]/g, (c) => ESCAPES[c]);
}

// ---------------------------------------------------------------- front matter

export interface FrontMatter {
  props: [string, string][];
  body: string;
  /** Number of text lines taken by the block (0 without one). */
  lines: number;
}

export function parseFrontMatter(text: string): FrontMatter {
  const m = /^---\r?\n([\s\S]*?\r?\n)?---(?:\r?\n|$)/.exec(text);
  if (!m) return { props: [], body: text, lines: 0 };
  const props: [string, string][] = [];
  for (const raw of (m[1] ?? "").split(/\r?\n/)) {
    const line = raw.replace(/\s+$/, "");
    if (!line) continue;
    const item = /^\s*-\s+(.*)$/.exec(line);
    if (item) {
      const last = props[props.length - 1];
      if (last) last[1] = last[1] ? `${last[1]}, ${item[1]}` : item[1];
      continue;
    }
    const colon = line.indexOf(":");
    if (colon >= 0) props.push([line.slice(0, colon).trim(), line.slice(colon + 1).trim()]);
  }
  const block = m[0];
  const lines = block.split("\n").length - (block.endsWith("\n") ? 1 : 0);
  return { props, body: text.slice(block.length), lines };
}

function propsBlock(props: [string, string][]): string {
  if (props.length === 0) return "";
  const rows = props
    .map(
      ([k, v]) =>
        `<div class="md-prop"><span class="md-prop-key">${escapeHtml(k)}</span><span class="md-prop-val">${escapeHtml(v)}</span></div>`,
    )
    .join("");
  return `<div class="md-props">${rows}</div>`;
}

// ------------------------------------------------------------------ highlight

/**
 * Inline runs (identified by their token list) in which no "==" closer is
 * left after some point: every later attempt in the same run looks at a
 * suffix of the text already searched, so it fails without searching again.
 * Without this, a run of many unclosed "==" would be searched to its end
 * once per marker.
 */
const noCloserBelow = new WeakMap<Token[], number>();

function isSpaceAt(src: string, i: number): boolean {
  return /\s/.test(src[i]);
}

/** "==x==" at the start of `src`, as the lazy pattern ==(\S(?:[\s\S]*?\S)?)== would take it, in linear time per run. */
function highlightToken(src: string, tokens: Token[] | undefined): HighlightToken | undefined {
  if (src.charCodeAt(0) !== 61 || src.charCodeAt(1) !== 61 || src.length < 5 || isSpaceAt(src, 2)) return undefined;
  const below = tokens ? noCloserBelow.get(tokens) : undefined;
  if (below !== undefined && src.length <= below) return undefined;
  for (let j = src.indexOf("==", 3); j >= 0; j = src.indexOf("==", j + 1)) {
    if (!isSpaceAt(src, j - 1)) {
      return { type: "pkHighlight", raw: src.slice(0, j + 2), text: src.slice(2, j) } as HighlightToken;
    }
  }
  if (tokens) noCloserBelow.set(tokens, src.length);
  return undefined;
}

interface HighlightToken extends Tokens.Generic {
  type: "pkHighlight";
  text: string;
}

/** "==text==" as <mark>; the inside is taken as written (the sanitiser runs later). */
export const pkHighlight: MarkedExtension = {
  extensions: [
    {
      name: "pkHighlight",
      level: "inline",
      start(src: string) {
        const i = src.indexOf("==");
        return i < 0 ? undefined : i;
      },
      tokenizer(src: string, tokens: Token[]) {
        return highlightToken(src, tokens);
      },
      renderer(token) {
        return `<mark>${(token as HighlightToken).text}</mark>`;
      },
    },
  ],
};

// ---------------------------------------------------------------- task lines

interface TaskCheckbox extends Tokens.Checkbox {
  sourceLine?: number;
}

/** Lines inside fenced code blocks (0-based), by the fence rule of the editor. */
function fencedLines(lines: string[]): Set<number> {
  const inside = new Set<number>();
  let open: { ch: string; len: number } | null = null;
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (open) {
      inside.add(i);
      const close = /^ {0,3}(`{3,}|~{3,})\s*$/.exec(line);
      if (close && close[1][0] === open.ch && close[1].length >= open.len) open = null;
      continue;
    }
    const m = /^ {0,3}(`{3,}|~{3,})(.*)$/.exec(line);
    if (m && !(m[1][0] === "`" && m[2].includes("`"))) {
      open = { ch: m[1][0], len: m[1].length };
      inside.add(i);
    }
  }
  return inside;
}

const QUOTE_AND_SPACE = /^(?:\s*>)*\s*/;

/**
 * Ties every task checkbox of the token tree to the source line of its list
 * item: items are met in document order and matched, in that order, to the
 * next source line outside fenced code whose text (without indentation and
 * quote marks) begins with the item's first line.
 */
function markTaskLines(md: Marked, tokens: Token[], bodyLines: string[], lineOffset: number) {
  const fenced = fencedLines(bodyLines);
  let cursor = 0;
  md.walkTokens(tokens, (token) => {
    if (token.type !== "list_item") return;
    const item = token as Tokens.ListItem;
    if (!item.task) return;
    const first = item.raw.split("\n", 1)[0].replace(QUOTE_AND_SPACE, "");
    for (let i = cursor; i < bodyLines.length; i++) {
      if (fenced.has(i)) continue;
      if (!bodyLines[i].replace(QUOTE_AND_SPACE, "").startsWith(first)) continue;
      cursor = i + 1;
      const box = findCheckbox(item.tokens);
      if (box) box.sourceLine = i + lineOffset;
      return;
    }
  });
}

function findCheckbox(tokens: Token[] | undefined): TaskCheckbox | null {
  for (const t of tokens ?? []) {
    if (t.type === "checkbox") return t as TaskCheckbox;
    if (t.type === "paragraph" || t.type === "text") {
      const inner = findCheckbox((t as Tokens.Paragraph).tokens);
      if (inner) return inner;
    }
  }
  return null;
}

export { TASK_LINE, setTaskLine } from "./taskLine";

// ------------------------------------------------------------------- parsers

function makeMarked(): Marked {
  const md = new Marked({ async: false });
  md.use(pkHighlight);
  md.use({
    renderer: {
      checkbox(token: Tokens.Checkbox) {
        return taskBoxPlaceholder(token.checked, (token as TaskCheckbox).sourceLine) + " ";
      },
    },
  });
  return md;
}

let shared: Marked | null = null;
function parser(): Marked {
  return (shared ??= makeMarked());
}

// ------------------------------------------------------------------ sanitise

function serialise(frag: DocumentFragment): string {
  const box = frag.ownerDocument.createElement("div");
  box.append(frag);
  return box.innerHTML;
}

/** Elements whose text never becomes a wiki anchor. */
const NO_WIKI = new Set(["CODE", "PRE", "A", "SCRIPT", "STYLE", "TEXTAREA", "TITLE", "KBD", "SAMP"]);

function insideNoWiki(node: Node, root: Node): boolean {
  for (let p = node.parentNode; p && p !== root; p = p.parentNode) {
    if (NO_WIKI.has((p as Element).nodeName)) return true;
  }
  return false;
}

function wikiAnchors(root: DocumentFragment, href: WikiHref) {
  const doc = root.ownerDocument;
  const walker = doc.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const texts: Text[] = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const t = n as Text;
    if (t.data.includes("[[") && !insideNoWiki(t, root)) texts.push(t);
  }
  for (const t of texts) {
    const links = findWikiLinks(t.data);
    if (links.length === 0) continue;
    const parts: Node[] = [];
    let at = 0;
    for (const l of links) {
      if (l.index > at) parts.push(doc.createTextNode(t.data.slice(at, l.index)));
      const a = doc.createElement("a");
      a.className = "wikilink";
      a.setAttribute("data-target", l.target);
      const url = href(l.target);
      if (DOMPurify.isValidAttribute("a", "href", url)) a.setAttribute("href", url);
      a.textContent = l.alias || l.target;
      parts.push(a);
      at = l.index + l.length;
    }
    if (at < t.data.length) parts.push(doc.createTextNode(t.data.slice(at)));
    t.replaceWith(...parts);
  }
}

function firstContent(el: Element): ChildNode | null {
  for (const c of Array.from(el.childNodes)) {
    if (c.nodeType === Node.TEXT_NODE && !(c as Text).data.trim()) continue;
    if (c.nodeType === Node.COMMENT_NODE) continue;
    return c;
  }
  return null;
}

function callouts(root: DocumentFragment) {
  const doc = root.ownerDocument;
  for (const bq of Array.from(root.querySelectorAll("blockquote"))) {
    const p = firstContent(bq);
    if (!p || p.nodeName !== "P") continue;
    const text = firstContent(p as Element);
    if (!text || text.nodeType !== Node.TEXT_NODE) continue;
    const node = text as Text;
    const lead = node.data.match(/^\s*/)![0].length;
    const m = /^\[!([A-Za-z]+)\]/.exec(node.data.slice(lead));
    if (!m) continue;
    bq.classList.add("callout", `callout-${m[1].toLowerCase()}`);
    let rest = node.data.slice(lead + m[0].length);
    const nl = rest.indexOf("\n");
    const title = (nl < 0 ? rest : rest.slice(0, nl)).trim();
    rest = nl < 0 ? "" : rest.slice(nl);
    node.data = rest;
    if (title) {
      const span = doc.createElement("span");
      span.className = "callout-title";
      span.textContent = title;
      p.insertBefore(span, node);
    }
  }
}

function codeFrames(root: DocumentFragment) {
  const doc = root.ownerDocument;
  for (const pre of Array.from(root.querySelectorAll("pre"))) {
    const code = pre.querySelector("code");
    if (!code) continue;
    const cls = Array.from(code.classList).find((c) => c.startsWith("language-"));
    const lang = cls ? cls.slice("language-".length).replace(/[^A-Za-z0-9+#._-]/g, "") : "";
    if (cls) code.classList.remove(cls);
    if (lang) code.classList.add(`language-${lang}`);
    if (code.classList.length === 0) code.removeAttribute("class");
    const frame = doc.createElement("div");
    frame.className = "code-block";
    const head = doc.createElement("div");
    head.className = "code-head";
    const label = doc.createElement("span");
    label.className = "code-lang";
    label.textContent = lang;
    const copy = doc.createElement("button");
    copy.type = "button";
    copy.className = "code-copy";
    copy.title = "复制代码";
    copy.textContent = "复制";
    head.append(label, copy);
    pre.replaceWith(frame);
    frame.append(head, pre);
  }
}

/** The sanitised page of `body` as nodes, with every later pass done. */
function renderBlockNodes(body: string, lineOffset: number, wikiHref?: WikiHref): DocumentFragment {
  const md = parser();
  const tokens = md.lexer(body);
  markTaskLines(md, tokens, body.split(/\r?\n/), lineOffset);
  const html = md.parser(tokens);
  const frag = sanitiseToFragment(html);
  // Each pass walks the page; parts without what it looks for skip it.
  if (wikiHref && body.includes("[[")) wikiAnchors(frag, wikiHref);
  if (html.includes("<blockquote")) callouts(frag);
  if (html.includes("<pre")) codeFrames(frag);
  return frag;
}

function renderBlocks(body: string, lineOffset: number, wikiHref?: WikiHref): string {
  return serialise(renderBlockNodes(body, lineOffset, wikiHref));
}

// ------------------------------------------------------------------- chunks
//
// A long note is cut into runs of whole blocks at blank lines that nothing
// can continue across, and each run is rendered on its own and remembered by
// its text: an edit re-renders only the run it touched, and the reading view
// can show the first runs before the rest are done.

/** Bodies shorter than this are rendered in one piece. */
const CHUNK_MIN_BODY = 64 * 1024;
const CHUNK_TARGET = 16 * 1024;
const CACHE_CHARS = 16_000_000;

/** Constructs whose meaning crosses blank lines: a note holding one is rendered whole. */
const SPANS_BLANK_LINES = /^ {0,3}(?:\[[^\]\n]+\]:|<(?:!--|\?|![A-Za-z]|!\[CDATA\[|pre|script|style|textarea))/im;
const LIST_START = /^(?:[-*+]|\d{1,9}[.)])(?:\s|$)/;

export interface MarkdownPart {
  text: string;
  /** Line number (0-based) of the part's first line in the whole note. */
  line: number;
}

export interface MarkdownParts {
  props: [string, string][];
  parts: MarkdownPart[];
}

/** The front matter and the body cut into parts that render alike alone and together. */
export function markdownParts(text: string): MarkdownParts {
  const { props, body, lines } = parseFrontMatter(text);
  if (body.length < CHUNK_MIN_BODY || SPANS_BLANK_LINES.test(body)) return { props, parts: [{ text: body, line: lines }] };
  const parts: MarkdownPart[] = [];
  let start = 0;
  let startLine = 0;
  let line = 0;
  let fence: FenceState = 0;
  let prevBlank = false;
  for (let at = 0; at < body.length; line++) {
    const nl = body.indexOf("\n", at);
    const end = nl < 0 ? body.length : nl;
    const raw = body.slice(at, end);
    const textLine = raw.endsWith("\r") ? raw.slice(0, -1) : raw;
    if (
      fence === 0 &&
      prevBlank &&
      at - start >= CHUNK_TARGET &&
      textLine.length > 0 &&
      !/^\s/.test(textLine) &&
      !LIST_START.test(textLine)
    ) {
      parts.push({ text: body.slice(start, at), line: startLine + lines });
      start = at;
      startLine = line;
    }
    fence = fenceStep(textLine, fence)[1];
    prevBlank = fence === 0 && !/\S/.test(textLine);
    at = nl < 0 ? body.length : nl + 1;
  }
  parts.push({ text: body.slice(start), line: startLine + lines });
  return { props, parts };
}

const partCache = new WeakMap<WikiHref, Map<string, string>>();
const plainCache = new Map<string, string>();
let cachedChars = 0;

function cacheFor(wikiHref?: WikiHref): Map<string, string> {
  if (!wikiHref) return plainCache;
  let m = partCache.get(wikiHref);
  if (!m) partCache.set(wikiHref, (m = new Map()));
  return m;
}

function remember(cache: Map<string, string>, text: string, html: string) {
  if (cachedChars > CACHE_CHARS) {
    plainCache.clear();
    cache.clear();
    cachedChars = 0;
  }
  cache.set(text, html);
  cachedChars += text.length + html.length;
}

/** One part as HTML; parts of long notes are remembered by their text. */
export function renderPart(part: MarkdownPart, wikiHref?: WikiHref, keep = true): string {
  if (!keep) return renderBlocks(part.text, part.line, wikiHref);
  const cache = cacheFor(wikiHref);
  let html = cache.get(part.text);
  if (html === undefined) remember(cache, part.text, (html = renderBlocks(part.text, 0, wikiHref)));
  if (part.line === 0 || !html.includes("data-task-line")) return html;
  return html.replace(/ data-task-line="(\d+)"/g, (_m, n: string) => ` data-task-line="${Number(n) + part.line}"`);
}

/**
 * Appends one part to `target`, as `renderPart` gives it. A part not yet
 * rendered goes in as the sanitiser's own nodes: serialising them only for
 * the page to parse the HTML again would parse every new part twice.
 */
export function appendPart(target: Element, part: MarkdownPart, wikiHref?: WikiHref, keep = true): void {
  const cache = keep ? cacheFor(wikiHref) : null;
  const html = cache?.get(part.text);
  if (html !== undefined) {
    target.insertAdjacentHTML("beforeend", renderPart(part, wikiHref, keep));
    return;
  }
  // Cached parts are stored as if they began the note; their boxes' lines are shifted on the way out.
  const frag = renderBlockNodes(part.text, cache ? 0 : part.line, wikiHref);
  if (cache) {
    const box = frag.ownerDocument.createElement("div");
    box.append(frag);
    remember(cache, part.text, box.innerHTML);
    for (let n = box.firstChild; n; n = box.firstChild) frag.appendChild(n);
    if (part.line !== 0) {
      for (const el of Array.from(frag.querySelectorAll("[data-task-line]"))) {
        el.setAttribute("data-task-line", String(Number(el.getAttribute("data-task-line")) + part.line));
      }
    }
  }
  target.append(frag);
}

export function propsHtml(props: [string, string][]): string {
  return propsBlock(props);
}

/**
 * Note Markdown to sanitised HTML. With `wikiHref` the wiki links outside
 * code become anchors; without it they stay text (as in printed exports).
 */
export function renderMarkdown(text: string, wikiHref?: WikiHref): string {
  const { props, parts } = markdownParts(text);
  const many = parts.length > 1;
  return propsBlock(props) + parts.map((p) => renderPart(p, wikiHref, many)).join("");
}

/** One table cell's text as sanitised inline HTML. */
export function renderInline(text: string): string {
  if (!text) return "";
  try {
    return sanitiseInline(parser().parseInline(text) as string);
  } catch {
    return sanitiseInline(text);
  }
}

/** The href the reading view gives wiki anchors. */
export function readingWikiHref(target: string): string {
  return "#/wiki/" + encodeURIComponent(target);
}
