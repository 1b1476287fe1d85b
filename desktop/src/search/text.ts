// Tokens and tags of note texts. Latin script splits into words of a–z, 0–9
// and "_"; Chinese and Japanese runs give overlapping character pairs, so a
// two-character word is found wherever it stands without a dictionary.

export function isCjkCode(c: number): boolean {
  return (c >= 0x3040 && c <= 0x30ff) || (c >= 0x3400 && c <= 0x4dbf) || (c >= 0x4e00 && c <= 0x9fff) || (c >= 0xf900 && c <= 0xfaff);
}

export function isCjk(ch: string): boolean {
  return ch.length > 0 && isCjkCode(ch.charCodeAt(0));
}

export function isWordCode(c: number): boolean {
  return (c >= 97 && c <= 122) || (c >= 48 && c <= 57) || c === 95;
}

/** The tokens of a text in order, duplicates kept. */
export function tokenize(text: string): string[] {
  const s = text.toLowerCase();
  const out: string[] = [];
  const n = s.length;
  let i = 0;
  while (i < n) {
    const c = s.charCodeAt(i);
    if (isCjkCode(c)) {
      let j = i + 1;
      while (j < n && isCjkCode(s.charCodeAt(j))) j++;
      if (j - i === 1) out.push(s[i]);
      else for (let k = i; k + 1 < j; k++) out.push(s.slice(k, k + 2));
      i = j;
    } else if (isWordCode(c)) {
      let j = i + 1;
      while (j < n && isWordCode(s.charCodeAt(j))) j++;
      out.push(s.slice(i, j));
      i = j;
    } else i++;
  }
  return out;
}

export interface QueryTerm {
  term: string;
  /** A lone Chinese or Japanese character: matches the terms it begins. */
  prefix: boolean;
}

export function queryTerms(text: string): QueryTerm[] {
  return tokenize(text).map((term) => ({ term, prefix: term.length === 1 && isCjk(term) }));
}

/** White space as a regular expression's \s sees it. */
export function isSpaceCode(c: number): boolean {
  if (c <= 32) return c === 32 || (c >= 9 && c <= 13);
  return (
    c === 0xa0 || c === 0x1680 || (c >= 0x2000 && c <= 0x200a) || c === 0x2028 || c === 0x2029 || c === 0x202f || c === 0x205f || c === 0x3000 || c === 0xfeff
  );
}

const TAG_STOP = new Set([..."#.,;:!?，。；：！？)）】"].map((ch) => ch.charCodeAt(0)));
const TAG_BEFORE = new Set([..."(（【"].map((ch) => ch.charCodeAt(0)));

function stripQuote(s: string): string {
  let t = s;
  if (t.startsWith("'") || t.startsWith('"')) t = t.slice(1);
  if (t.endsWith("'") || t.endsWith('"')) t = t.slice(0, -1);
  return t;
}

function frontmatterTags(text: string, add: (t: string) => void) {
  if (!text.startsWith("---\n")) return;
  const end = text.indexOf("\n---", 3);
  if (end < 0) return;
  const lines = text.slice(4, Math.max(4, end)).split("\n");
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (!line.startsWith("tags:")) continue;
    const rest = line.slice(5);
    const list = /^\s*\[([^\]]*)\]/.exec(rest);
    if (list) {
      for (const item of list[1].split(",")) {
        const t = stripQuote(item.trim());
        if (t) add(t);
      }
    } else if (rest.trim() === "") {
      for (let j = i + 1; j < lines.length; j++) {
        if (/^[A-Za-z0-9_]+:/.test(lines[j])) break;
        const t = lines[j].replace(/^[-\s]+/, "").trim();
        if (t) add(t);
      }
    }
  }
}

/** The note's tags as written, each once, in order of first finding. */
export function extractTags(text: string): string[] {
  const seen = new Set<string>();
  const add = (t: string) => seen.add(t);
  frontmatterTags(text, add);
  const n = text.length;
  for (let i = text.indexOf("#"); i >= 0 && i < n; i = text.indexOf("#", i + 1)) {
    if (i > 0) {
      const p = text.charCodeAt(i - 1);
      if (!isSpaceCode(p) && !TAG_BEFORE.has(p)) continue;
    }
    let j = i + 1;
    let digitsOnly = true;
    while (j < n) {
      const c = text.charCodeAt(j);
      if (isSpaceCode(c) || TAG_STOP.has(c)) break;
      if (c < 48 || c > 57) digitsOnly = false;
      j++;
    }
    if (j > i + 1 && !digitsOnly) add(text.slice(i + 1, j));
  }
  return [...seen];
}

export interface Doc {
  path: string;
  content: string;
}

/** Tag -> the sorted distinct paths of the notes carrying it; tags compared as written. */
export function tagIndex(docs: readonly Doc[]): Map<string, string[]> {
  const sets = new Map<string, Set<string>>();
  for (const d of docs)
    for (const t of extractTags(d.content)) {
      let s = sets.get(t);
      if (!s) sets.set(t, (s = new Set()));
      s.add(d.path);
    }
  const out = new Map<string, string[]>();
  for (const [t, s] of sets) out.set(t, [...s].sort(codeUnitCompare));
  return out;
}

export function codeUnitCompare(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

export interface ParsedQuery {
  text: string;
  phrase: string | null;
  pathFilter: string | null;
  tagFilter: string | null;
}

export function parseQuery(raw: string): ParsedQuery {
  let q = raw;
  let phrase: string | null = null;
  let pathFilter: string | null = null;
  let tagFilter: string | null = null;
  const ph = /"([^"]+)"/.exec(q);
  if (ph) {
    phrase = ph[1].toLowerCase();
    q = q.slice(0, ph.index) + " " + q.slice(ph.index + ph[0].length);
  }
  const pm = /path:(\S+)/.exec(q);
  if (pm) {
    pathFilter = pm[1].toLowerCase();
    q = q.slice(0, pm.index) + " " + q.slice(pm.index + pm[0].length);
  }
  const tm = /tag:(\S+)/.exec(q);
  if (tm) {
    tagFilter = tm[1].toLowerCase().replace(/^#/, "");
    q = q.slice(0, tm.index) + " " + q.slice(tm.index + tm[0].length);
  }
  return { text: q.trim().toLowerCase(), phrase, pathFilter, tagFilter };
}

export interface HitLine {
  line: number;
  text: string;
}

/** Up to two lines holding a query term or the phrase, from the top. */
export function previewLines(text: string, terms: readonly string[], phrase: string | null): HitLine[] {
  const needles = terms.filter((t) => t.length > 0);
  if (phrase) needles.push(phrase);
  const out: HitLine[] = [];
  if (needles.length === 0) return out;
  let start = 0;
  let no = 1;
  const n = text.length;
  while (start <= n && out.length < 2) {
    let end = text.indexOf("\n", start);
    if (end < 0) end = n;
    const line = text.slice(start, end);
    const low = line.toLowerCase();
    if (needles.some((t) => low.includes(t))) out.push({ line: no, text: line.trim().slice(0, 80) });
    if (end >= n) break;
    start = end + 1;
    no++;
  }
  return out;
}
