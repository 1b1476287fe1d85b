// The live preview's text models: the fence map, the list model and the
// one-line detectors. Pure functions over line texts; every pattern is linear
// in the line's length (each repetition stops at the next marker character),
// so hostile lines cost no more than reading them.

export type FenceKind = "open" | "body" | "close";

/** Fence state between lines: 0 outside a fence, else char code × 1024 + run length (capped). */
export type FenceState = number;

const OPEN_RE = /^ {0,3}(`{3,}|~{3,})(.*)$/;
const CLOSE_RE = /^ {0,3}(`{3,}|~{3,})[ \t]*$/;

/** Kind codes in compact maps: 0 none, 1 open, 2 body, 3 close. */
export const FENCE_NONE = 0;
export const FENCE_OPEN = 1;
export const FENCE_BODY = 2;
export const FENCE_CLOSE = 3;
export const FENCE_KINDS: (FenceKind | null)[] = [null, "open", "body", "close"];

/** One line of the fence scan: its kind code and the state after it. */
export function fenceStep(text: string, state: FenceState): [number, FenceState] {
  const first = text.charCodeAt(0);
  // Only lines starting with a space, "`" or "~" can open or close.
  const maybe = first === 32 || first === 96 || first === 126;
  if (state === 0) {
    if (!maybe) return [FENCE_NONE, 0];
    const m = OPEN_RE.exec(text);
    if (!m || (m[1][0] === "`" && m[2].includes("`"))) return [FENCE_NONE, 0];
    return [FENCE_OPEN, m[1].charCodeAt(0) * 1024 + Math.min(m[1].length, 1023)];
  }
  if (maybe) {
    const m = CLOSE_RE.exec(text);
    if (m && m[1].charCodeAt(0) === state >> 10 && m[1].length >= (state & 1023)) return [FENCE_CLOSE, 0];
  }
  return [FENCE_BODY, state];
}

/** Line number (1-based) → "open", "body" or "close" for every line inside a fence. */
export function fenceMap(lines: readonly string[]): Map<number, FenceKind> {
  const out = new Map<number, FenceKind>();
  let state: FenceState = 0;
  for (let i = 0; i < lines.length; i++) {
    const [kind, next] = fenceStep(lines[i], state);
    state = next;
    if (kind) out.set(i + 1, FENCE_KINDS[kind]!);
  }
  return out;
}

// ------------------------------------------------------------------- lists

export type ListKind = "ul" | "ol" | "task";

export interface ListEntry {
  level: number;
  kind: ListKind;
  /** Number of leading white-space characters. */
  indent: number;
  /** Offset in the line where the item's text begins. */
  markEnd: number;
  marker: string;
}

const LIST_RE = /^([ \t]*)([-*+]|\d{1,9}[.)])([ \t]+)(\[[ xX]\](?:[ \t]+|$))?/;
/** A list marker with nothing after it but white space still needs a space. */

export interface ListLine {
  indent: string;
  marker: string;
  /** The white space after the marker as counted (1 when five or longer). */
  space: number;
  kind: ListKind;
  markEnd: number;
}

export function parseListLine(text: string): ListLine | null {
  const m = LIST_RE.exec(text);
  if (!m) return null;
  const [, indent, marker, ws, box] = m;
  const space = ws.length >= 5 ? 1 : ws.length;
  const bullet = marker.length === 1 && "-*+".includes(marker);
  const kind: ListKind = box && bullet ? "task" : bullet ? "ul" : "ol";
  const markEnd = kind === "task" ? m[0].length : indent.length + marker.length + space;
  return { indent, marker, space, kind, markEnd };
}

/** Indentation width: a tab advances to the next multiple of four. */
export function indentWidth(text: string): number {
  let w = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c === 9) w = (Math.floor(w / 4) + 1) * 4;
    else if (c === 32 || c === 11 || c === 12 || c === 13 || c === 0xa0 || c === 0x3000) w++;
    else break;
  }
  return w;
}

export function isBlank(text: string): boolean {
  return !/\S/.test(text);
}

export function isHorizontalRule(text: string): boolean {
  const t = text.trim();
  if (t.length < 3) return false;
  return /^(?:-{3,}|\*{3,}|_{3,})$/.test(t.replace(/\s+/g, ""));
}

/**
 * Feeds one line to the list scan: updates `stack` (content columns of the
 * open items) and gives the line's entry, or null.
 */
export function listStep(text: string, stack: number[]): ListEntry | null {
  const item = parseListLine(text);
  const width = indentWidth(item ? item.indent : text);
  while (stack.length && width < stack[stack.length - 1]) stack.pop();
  if (!item || isHorizontalRule(text)) return null;
  const entry: ListEntry = {
    level: stack.length,
    kind: item.kind,
    indent: item.indent.length,
    markEnd: item.markEnd,
    marker: item.marker,
  };
  stack.push(width + item.marker.length + item.space);
  return entry;
}

/** List entries by line number (1-based), fenced and blank lines skipped. */
export function listModel(lines: readonly string[], fences: Map<number, FenceKind>): Map<number, ListEntry> {
  const out = new Map<number, ListEntry>();
  const stack: number[] = [];
  for (let i = 0; i < lines.length; i++) {
    if (fences.has(i + 1) || isBlank(lines[i])) continue;
    const e = listStep(lines[i], stack);
    if (e) out.set(i + 1, e);
  }
  return out;
}

/** Marker column in em: 1.6 for bullets and tasks, plus 0.6 per number character beyond two. */
export function markerColumn(e: ListEntry): number {
  return e.kind === "ol" ? 1.6 + 0.6 * Math.max(0, e.marker.length - 2) : 1.6;
}

// --------------------------------------------------------------- detectors

const TABLE_RE = /^\s*\|.*\|\s*$/;
export function isTableLine(text: string): boolean {
  return TABLE_RE.test(text) && text.trim().length > 1;
}
export function isDelimiterLine(text: string): boolean {
  return isTableLine(text) && /^[\s|:-]*$/.test(text) && text.includes("-");
}

export function headingLevel(text: string): number {
  const m = /^(#{1,6})\s/.exec(text);
  return m ? m[1].length : 0;
}

export interface QuoteInfo {
  /** Length of the prefix to hide (through the callout tag). */
  prefix: number;
  callout: string | null;
}
export function quoteInfo(text: string): QuoteInfo | null {
  const q = /^\s*>\s?/.exec(text);
  if (!q) return null;
  const c = /^\[!([A-Za-z]+)\]\s?/.exec(text.slice(q[0].length));
  return c ? { prefix: q[0].length + c[0].length, callout: c[1].toLowerCase() } : { prefix: q[0].length, callout: null };
}

export function isFootnoteDef(text: string): boolean {
  return /^\s*\[\^[^\]]+\]:/.test(text);
}

/** Task line: box position (at "[") and whether it is ticked. */
export function taskBox(text: string): { at: number; checked: boolean } | null {
  const m = /^(\s*[-*+]\s+)\[([ xX])\]/.exec(text);
  return m ? { at: m[1].length, checked: m[2] !== " " } : null;
}

export interface Span {
  from: number;
  to: number;
}

export type InlineKind = "bold" | "strike" | "mark" | "code" | "italic";
export interface InlineMatch extends Span {
  kind: InlineKind;
  /** Marker length on each side. */
  marker: number;
}

const INLINE_RE = /\*\*([^*]+)\*\*|~~([^~\n]+)~~|==([^=\n]+)==|`([^`]+)`|\*([^*\n]+)\*/g;
const INLINE_KINDS: InlineKind[] = ["bold", "strike", "mark", "code", "italic"];

export function inlineMatches(text: string): InlineMatch[] {
  const out: InlineMatch[] = [];
  INLINE_RE.lastIndex = 0;
  for (let m = INLINE_RE.exec(text); m; m = INLINE_RE.exec(text)) {
    let g = 1;
    while (m[g] === undefined) g++;
    out.push({ from: m.index, to: m.index + m[0].length, kind: INLINE_KINDS[g - 1], marker: g <= 3 ? 2 : 1 });
  }
  return out;
}

const URL_RE = /https?:\/\/[^\s<>"']+/g;
const URL_TRAIL = ".,;:!?、。，；：！？）】」』";
export function bareUrls(text: string): (Span & { url: string })[] {
  const out: (Span & { url: string })[] = [];
  URL_RE.lastIndex = 0;
  for (let m = URL_RE.exec(text); m; m = URL_RE.exec(text)) {
    const before = text[m.index - 1];
    if (before === "(" || before === "<") continue;
    let url = m[0];
    let open = 0;
    let close = 0;
    for (const c of url) {
      if (c === "(") open++;
      else if (c === ")") close++;
    }
    for (;;) {
      const last = url[url.length - 1];
      if (URL_TRAIL.includes(last)) url = url.slice(0, -1);
      else if (last === ")" && close > open) {
        url = url.slice(0, -1);
        close--;
      } else break;
    }
    if (url.length > 8) out.push({ from: m.index, to: m.index + url.length, url });
  }
  return out;
}

export interface ImageMatch extends Span {
  src: string;
  alt: string;
  alone: boolean;
}
export interface LinkMatch extends Span {
  text: Span;
  target: string;
}

/**
 * First position at or after `i` holding one of a set of characters; the
 * last answer is remembered, so asking for growing positions costs one pass
 * over the text however many candidates share a stop.
 */
class Stops {
  private from = -1;
  private at = -1;
  constructor(
    private readonly text: string,
    private readonly stop: (c: number) => boolean,
  ) {}
  find(i: number): number {
    if (i >= this.from && i <= this.at) return this.at;
    let j = i;
    while (j < this.text.length && !this.stop(this.text.charCodeAt(j))) j++;
    this.from = i;
    this.at = j;
    return j;
  }
}

const isSpace = (c: number) =>
  c === 32 || (c >= 9 && c <= 13) || c === 0xa0 || c === 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
  c === 0x2028 || c === 0x2029 || c === 0x202f || c === 0x205f || c === 0x3000 || c === 0xfeff;
const CLOSE_PAREN = 41;
const OPEN_BRACKET = 91;
const CLOSE_BRACKET = 93;
const PIPE = 124;
const NEWLINE = 10;
const TITLE_RE = /\s+"[^"\n]*"\)/y;

/** End (after ")") of a link destination that starts at `at`, or -1. */
function destinationEnd(text: string, at: number, dest: Stops, title: { q: number; end: number }): number {
  const q = dest.find(at);
  if (q === at || q >= text.length) return -1;
  if (text.charCodeAt(q) === CLOSE_PAREN) return q + 1;
  // Candidates that share a destination's end come one after another (the
  // ends only grow along the line), so remembering the last title answer is
  // enough: a map of every answer costs more than the scan once it is large.
  if (title.q !== q) {
    TITLE_RE.lastIndex = q;
    title.q = q;
    title.end = TITLE_RE.test(text) ? TITLE_RE.lastIndex : -1;
  }
  return title.end;
}

/** "[text](target "title")" outside images and wiki links; one pass over the line. */
export function linkMatches(text: string): LinkMatch[] {
  const out: LinkMatch[] = [];
  const dest = new Stops(text, (c) => c === CLOSE_PAREN || isSpace(c));
  const title = { q: -1, end: -1 };
  let pos = 0;
  for (;;) {
    const k = text.indexOf("](", pos);
    if (k < 0) break;
    // The match starts at the first "[" after the last "]" or line break before k.
    let start = -1;
    for (let i = pos; i < k; i++) {
      const c = text.charCodeAt(i);
      if (c === CLOSE_BRACKET || c === NEWLINE) start = -1;
      else if (c === OPEN_BRACKET && start < 0) start = i;
    }
    const end = start < 0 ? -1 : destinationEnd(text, k + 2, dest, title);
    if (end < 0) {
      pos = k + 1;
      continue;
    }
    const before = text[start - 1];
    if (before !== "!" && before !== "[") {
      out.push({ from: start, to: end, text: { from: start + 1, to: k }, target: text.slice(k + 2, dest.find(k + 2)) });
    }
    pos = end;
  }
  return out;
}

export interface ImageMatch extends Span {
  src: string;
  alt: string;
  alone: boolean;
}

/** Embeds "![[target|size]]" and images "![alt](source "title")"; one pass over the line. */
export function imageMatches(text: string): ImageMatch[] {
  const out: ImageMatch[] = [];
  const trimmed = text.trim();
  const dest = new Stops(text, (c) => c === CLOSE_PAREN || isSpace(c));
  const embedEnd = new Stops(text, (c) => c === CLOSE_BRACKET || c === PIPE || c === NEWLINE);
  const bracket = new Stops(text, (c) => c === CLOSE_BRACKET);
  const altEnd = new Stops(text, (c) => c === CLOSE_BRACKET || c === NEWLINE);
  const title = { q: -1, end: -1 };
  let pos = 0;
  for (;;) {
    const i = text.indexOf("![", pos);
    if (i < 0) break;
    let found: ImageMatch | null = null;
    if (text.charCodeAt(i + 2) === OPEN_BRACKET) {
      const s = embedEnd.find(i + 3);
      let end = -1;
      if (s > i + 3 && s < text.length) {
        if (text.charCodeAt(s) === PIPE) {
          const t = bracket.find(s + 1);
          if (text.charCodeAt(t + 1) === CLOSE_BRACKET) end = t + 2;
        } else if (text.charCodeAt(s) === CLOSE_BRACKET && text.charCodeAt(s + 1) === CLOSE_BRACKET) end = s + 2;
      }
      if (end > 0) {
        const target = text.slice(i + 3, s);
        found = { from: i, to: end, src: target, alt: target, alone: false };
      }
    }
    if (!found) {
      const a = altEnd.find(i + 2);
      if (text.charCodeAt(a) === CLOSE_BRACKET && text.charCodeAt(a + 1) === 40) {
        const end = destinationEnd(text, a + 2, dest, title);
        if (end > 0) found = { from: i, to: end, src: text.slice(a + 2, dest.find(a + 2)), alt: text.slice(i + 2, a), alone: false };
      }
    }
    if (!found) {
      pos = i + 1;
      continue;
    }
    found.alone = trimmed === text.slice(found.from, found.to).trim();
    out.push(found);
    pos = found.to;
  }
  return out;
}

/** Footnote references "[^label]" not followed by ":". */
export function footnoteRefs(text: string): Span[] {
  const out: Span[] = [];
  const label = new Stops(text, (c) => c === CLOSE_BRACKET || isSpace(c));
  let pos = 0;
  for (;;) {
    const i = text.indexOf("[^", pos);
    if (i < 0) break;
    const s = label.find(i + 2);
    if (s > i + 2 && text.charCodeAt(s) === CLOSE_BRACKET && text[s + 1] !== ":") {
      out.push({ from: i, to: s + 1 });
      pos = s + 1;
    } else pos = i + 1;
  }
  return out;
}
