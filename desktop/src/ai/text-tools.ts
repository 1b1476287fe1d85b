// Local text tools beside the assistant: tag parsing and frontmatter
// insertion, the rule-based layout tidy with its report, and the reading
// density of a note. All scans are single passes over each line so a long
// line of brackets or angle brackets costs linear time.

export function isCjk(c: number): boolean {
  return (c >= 0x4e00 && c <= 0x9fff) || (c >= 0x3040 && c <= 0x30ff) || (c >= 0x3400 && c <= 0x4dbf);
}

function isAsciiLetter(c: number): boolean {
  return (c >= 65 && c <= 90) || (c >= 97 && c <= 122);
}

function isDigit(c: number): boolean {
  return c >= 48 && c <= 57;
}

function isSpace(ch: string | undefined): boolean {
  return ch === " " || ch === "\t" || ch === "\n" || ch === "\r" || ch === "\f" || ch === "\v";
}

// ---------------------------------------------------------------------------
// Tags

const TAG_STOP = new Set(["#", ",", "，", "、"]);

function normaliseTag(piece: string): string {
  let t = piece.trim();
  let i = 0;
  while (i < t.length && t[i] === "#") i++;
  return t.slice(i).trim();
}

function dedupe(tags: string[]): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const t of tags) {
    const k = t.toLowerCase();
    if (t === "" || seen.has(k)) continue;
    seen.add(k);
    out.push(t);
  }
  return out;
}

/** The tag names in an answer: "#name" words, else the comma or line separated pieces. */
export function parseTags(answer: string): string[] {
  const found: string[] = [];
  let i = 0;
  while (i < answer.length) {
    if (answer[i] !== "#") {
      i++;
      continue;
    }
    let j = i + 1;
    while (j < answer.length && !isSpace(answer[j]) && !TAG_STOP.has(answer[j])) j++;
    if (j > i + 1) found.push(answer.slice(i + 1, j));
    i = j;
  }
  const pieces = found.length > 0 ? found : splitAny(answer, ["\n", ",", "，", "、"]);
  return dedupe(pieces.map(normaliseTag));
}

function splitAny(text: string, seps: string[]): string[] {
  const out: string[] = [];
  let start = 0;
  for (let i = 0; i < text.length; i++) {
    if (seps.includes(text[i])) {
      out.push(text.slice(start, i));
      start = i + 1;
    }
  }
  out.push(text.slice(start));
  return out;
}

function unquote(entry: string): string {
  let t = entry.trim();
  if (t.startsWith('"') || t.startsWith("'")) t = t.slice(1);
  if (t.endsWith('"') || t.endsWith("'")) t = t.slice(0, -1);
  return normaliseTag(t);
}

/** Writes tags into the note's frontmatter; `added` lists the tags that were new. */
export function addTagsToFrontmatter(note: string, tags: string[]): { content: string; added: string[] } {
  const wanted = dedupe(tags.map(normaliseTag));
  if (wanted.length === 0) return { content: note, added: [] };
  const fm = findFrontmatter(note);
  if (!fm) {
    let start = 0;
    // Leading empty lines go; the frontmatter must be the first line.
    for (;;) {
      if (note.startsWith("\r\n", start)) start += 2;
      else if (note[start] === "\n") start += 1;
      else break;
    }
    const eol = note.includes("\r\n") ? "\r\n" : "\n";
    const head = ["---", "tags: [" + wanted.join(", ") + "]", "---", ""].join(eol) + eol;
    return { content: head + note.slice(start), added: wanted };
  }
  const { lines, eol } = fm; // lines between the two "---" lines
  const idx = lines.findIndex((l) => /^tags:/.test(l));
  let newLines: string[];
  let added: string[];
  if (idx < 0) {
    added = wanted;
    newLines = [...lines, "tags: [" + wanted.join(", ") + "]"];
  } else {
    const rest = lines[idx].slice(5).trim();
    if (rest.startsWith("[") && rest.endsWith("]")) {
      const existing = dedupe(splitAny(rest.slice(1, -1), [","]).map(unquote));
      const have = new Set(existing.map((t) => t.toLowerCase()));
      added = wanted.filter((t) => !have.has(t.toLowerCase()));
      if (added.length === 0) return { content: note, added: [] };
      newLines = [...lines];
      newLines[idx] = "tags: [" + [...existing, ...added].join(", ") + "]";
    } else if (rest === "") {
      let end = idx + 1;
      const items: string[] = [];
      let indent = "  ";
      while (end < lines.length) {
        const m = /^(\s*)-(?:\s+(.*))?$/.exec(lines[end]);
        if (!m) break;
        if (items.length === 0) indent = m[1];
        items.push(unquote(m[2] ?? ""));
        end++;
      }
      const have = new Set(items.map((t) => t.toLowerCase()));
      added = wanted.filter((t) => !have.has(t.toLowerCase()));
      if (added.length === 0) return { content: note, added: [] };
      newLines = [...lines.slice(0, end), ...added.map((t) => indent + "- " + t), ...lines.slice(end)];
    } else {
      // A scalar "tags: x" is rewritten as a list that keeps it.
      const existing = dedupe(splitAny(rest, [","]).map(unquote));
      const have = new Set(existing.map((t) => t.toLowerCase()));
      added = wanted.filter((t) => !have.has(t.toLowerCase()));
      if (added.length === 0) return { content: note, added: [] };
      newLines = [...lines];
      newLines[idx] = "tags: [" + [...existing, ...added].join(", ") + "]";
    }
  }
  const content = ["---", ...newLines, "---"].join(eol) + fm.after;
  return { content, added };
}

function findFrontmatter(note: string): { lines: string[]; eol: string; after: string } | null {
  const eol = note.startsWith("---\r\n") ? "\r\n" : note.startsWith("---\n") ? "\n" : null;
  if (!eol) return null;
  const body = note.slice(3 + eol.length);
  const lines: string[] = [];
  let pos = 0;
  while (pos <= body.length) {
    const nl = body.indexOf("\n", pos);
    const raw = nl < 0 ? body.slice(pos) : body.slice(pos, nl);
    const line = raw.endsWith("\r") ? raw.slice(0, -1) : raw;
    if (line === "---") {
      // The line break after the closing line belongs to the frontmatter.
      const after = nl < 0 ? "" : body.slice(nl - (raw.endsWith("\r") ? 1 : 0));
      return { lines, eol, after };
    }
    if (nl < 0) return null;
    lines.push(line);
    pos = nl + 1;
  }
  return null;
}

// ---------------------------------------------------------------------------
// Tidy

export interface TidyReport {
  spaced: number;
  punctuation: number;
  listMarkers: number;
  blankLines: number;
  trailing: number;
  headings: number;
}

function isFenceLine(line: string): string | null {
  let i = 0;
  while (line[i] === " " || line[i] === "\t") i++;
  if (line.startsWith("```", i)) return "`";
  if (line.startsWith("~~~", i)) return "~";
  return null;
}

function isBlank(line: string): boolean {
  return line.trim() === "";
}

function isIndentedCode(line: string): boolean {
  return (line.startsWith("\t") || line.startsWith("    ")) && !isBlank(line);
}

function isDashLine(line: string): boolean {
  return line.trimEnd() === "---";
}

function isTableDelimiter(line: string): boolean {
  const t = line.trim();
  if (t.length < 2 || t[0] !== "|" || t[t.length - 1] !== "|" || !t.includes("-")) return false;
  for (const ch of t) if (!(ch === "|" || ch === ":" || ch === "-" || ch === " " || ch === "\t")) return false;
  return true;
}

/** "* * *" and "***" are rules, not list items; rewriting them would change meaning. */
function isThematicBreak(line: string): boolean {
  let n = 0;
  for (const ch of line) {
    if (ch === "*" || ch === "-" || ch === "_") n++;
    else if (ch !== " " && ch !== "\t") return false;
  }
  return n >= 3;
}

function stripTrailing(line: string): string {
  let end = line.length;
  while (end > 0 && (line[end - 1] === " " || line[end - 1] === "\t")) end--;
  const run = line.slice(end);
  if (run === "  ") return line; // a hard line break
  return line.slice(0, end);
}

/**
 * Splits a line into pieces, marking the protected ones: inline code, links
 * and images, HTML tags and web addresses. The "next occurrence" searches
 * are cached so that a line of thousands of "[" or "<" stays linear.
 */
export function protectedSplit(line: string): { text: string; protect: boolean }[] {
  const out: { text: string; protect: boolean }[] = [];
  const next = new Map<string, number>();
  const nextOf = (s: string, from: number): number => {
    const cached = next.get(s);
    if (cached !== undefined && (cached === -1 || cached >= from)) return cached;
    const at = line.indexOf(s, from);
    next.set(s, at);
    return at;
  };
  let textStart = 0;
  let i = 0;
  const protect = (end: number) => {
    if (i > textStart) out.push({ text: line.slice(textStart, i), protect: false });
    out.push({ text: line.slice(i, end), protect: true });
    i = textStart = end;
  };
  while (i < line.length) {
    const ch = line[i];
    if (ch === "`") {
      let n = 1;
      while (line[i + n] === "`") n++;
      const run = "`".repeat(n);
      const close = n === 1 ? nextOf("`", i + 1) : line.indexOf(run, i + n);
      if (close >= 0) {
        protect(close + n);
        continue;
      }
      i += n;
      continue;
    }
    if (ch === "[" || (ch === "!" && line[i + 1] === "[")) {
      const open = ch === "!" ? i + 1 : i;
      const mid = nextOf("](", open + 1);
      if (mid >= 0 && nextOf("]", open + 1) === mid) {
        const close = nextOf(")", mid + 2);
        if (close >= 0) {
          protect(close + 1);
          continue;
        }
      }
      i++;
      continue;
    }
    if (ch === "<") {
      const c = line.charCodeAt(i + 1);
      if (isAsciiLetter(c) || line[i + 1] === "/" || line[i + 1] === "!") {
        const close = nextOf(">", i + 1);
        const lt = nextOf("<", i + 1);
        if (close >= 0 && (lt < 0 || close < lt)) {
          protect(close + 1);
          continue;
        }
      }
      i++;
      continue;
    }
    if (ch === "h" && (line.startsWith("http://", i) || line.startsWith("https://", i))) {
      let j = i;
      while (j < line.length && !isSpace(line[j])) j++;
      protect(j);
      continue;
    }
    i++;
  }
  if (textStart < line.length) out.push({ text: line.slice(textStart), protect: false });
  return out;
}

const FULL_WIDTH: Record<string, string> = { ",": "，", ";": "；", ":": "：", "!": "！", "?": "？" };
const SPACE_AFTER_CJK = new Set(["@", "#", "$", "%", "^", "&", "*"]);
const SPACE_BEFORE_CJK = new Set(["!", "?", ".", ",", ";", ":", "%", ")", "]", "}"]);

function tidyPiece(piece: string, report: TidyReport): string {
  let s = "";
  for (let k = 0; k < piece.length; k++) {
    const ch = piece[k];
    const prevCjk = k > 0 && isCjk(piece.charCodeAt(k - 1));
    if (prevCjk && ch in FULL_WIDTH) {
      if (k + 1 === piece.length || isCjk(piece.charCodeAt(k + 1))) {
        s += FULL_WIDTH[ch];
        report.punctuation++;
        continue;
      }
    }
    if (prevCjk && ch === "." && (k + 1 === piece.length || isSpace(piece[k + 1]))) {
      s += "。";
      report.punctuation++;
      continue;
    }
    s += ch;
  }
  let out = "";
  let spaced = false;
  // A "*" run after an odd number of runs closes emphasis: "**粗 **" would break it.
  let starRuns = 0;
  for (let k = 0; k < s.length; k++) {
    if (k > 0) {
      const a = s.charCodeAt(k - 1);
      const b = s.charCodeAt(k);
      const aWord = isAsciiLetter(a) || isDigit(a);
      const bWord = isAsciiLetter(b) || isDigit(b);
      if (
        (isCjk(a) && (bWord || (SPACE_AFTER_CJK.has(s[k]) && !(s[k] === "*" && starRuns % 2 === 1)))) ||
        ((aWord || SPACE_BEFORE_CJK.has(s[k - 1])) && isCjk(b))
      ) {
        out += " ";
        spaced = true;
      }
    }
    if (s[k] === "*" && s[k - 1] !== "*") starRuns++;
    out += s[k];
  }
  if (spaced) report.spaced++;
  return out;
}

export function tidy(input: string): { text: string; report: TidyReport; changed: boolean } {
  const report: TidyReport = { spaced: 0, punctuation: 0, listMarkers: 0, blankLines: 0, trailing: 0, headings: 0 };
  // CR LF notes are tidied as LF and written back with CR LF.
  const crlf = input.includes("\r\n");
  const lines = (crlf ? input.split("\r\n").join("\n") : input).split("\n");
  const out: string[] = [];
  let i = 0;
  if (lines.length > 1 && isDashLine(lines[0])) {
    let end = 1;
    while (end < lines.length && !isDashLine(lines[end])) end++;
    // An unclosed frontmatter is left entirely alone rather than guessed at.
    const stop = end < lines.length ? end + 1 : lines.length;
    for (; i < stop; i++) out.push(lines[i]);
  }
  let fence: string | null = null;
  let inBlankRun = false;
  let prevHeading = 0;
  for (; i < lines.length; i++) {
    const line = lines[i];
    const f = isFenceLine(line);
    if (fence !== null) {
      out.push(line);
      if (f === fence) fence = null;
      inBlankRun = false;
      continue;
    }
    if (f !== null) {
      fence = f;
      out.push(line);
      inBlankRun = false;
      continue;
    }
    if (isIndentedCode(line)) {
      out.push(line);
      inBlankRun = false;
      continue;
    }
    if (isBlank(line)) {
      if (inBlankRun) {
        report.blankLines++;
        continue;
      }
      inBlankRun = true;
      if (line !== "") report.trailing++;
      out.push("");
      continue;
    }
    inBlankRun = false;
    let l = stripTrailing(line);
    if (l !== line) report.trailing++;
    if (isTableDelimiter(l)) {
      out.push(l);
      continue;
    }
    const lm = /^([ \t]*)[*+]([ \t])/.exec(l);
    if (lm && !isThematicBreak(l)) {
      l = lm[1] + "-" + l.slice(lm[1].length + 1);
      report.listMarkers++;
    }
    let hashes = 0;
    while (hashes < 7 && l[hashes] === "#") hashes++;
    if (hashes >= 1 && hashes <= 6 && isSpace(l[hashes])) {
      let level = hashes;
      if (prevHeading > 0 && level > prevHeading + 1) {
        level = prevHeading + 1;
        l = "#".repeat(level) + l.slice(hashes);
        report.headings++;
      }
      prevHeading = level;
    }
    out.push(
      protectedSplit(l)
        .map((p) => (p.protect ? p.text : tidyPiece(p.text, report)))
        .join(""),
    );
  }
  let text = out.join("\n");
  let end = text.length;
  while (end > 0 && text[end - 1] === "\n") end--;
  text = text.slice(0, end) + "\n";
  if (input === "") text = "";
  if (crlf) text = text.split("\n").join("\r\n");
  return { text, report, changed: text !== input };
}

export function tidySummary(r: TidyReport): string | null {
  const parts: string[] = [];
  if (r.spaced) parts.push("中英文之间补空格 " + r.spaced + " 处");
  if (r.punctuation) parts.push("标点规范 " + r.punctuation + " 处");
  if (r.listMarkers) parts.push("列表符号统一 " + r.listMarkers + " 处");
  if (r.headings) parts.push("标题层级 " + r.headings + " 处");
  if (r.blankLines) parts.push("多余空行 " + r.blankLines + " 行");
  if (r.trailing) parts.push("行尾空白 " + r.trailing + " 处");
  return parts.length ? parts.join(" · ") : null;
}

// ---------------------------------------------------------------------------
// Density

export type DensityTier = "compact" | "normal" | "relaxed";

export const DENSITY_TIERS: Record<DensityTier, { fontSize: number; measure: number; lineHeight: number }> = {
  compact: { fontSize: 14, measure: 820, lineHeight: 1.6 },
  normal: { fontSize: 15, measure: 720, lineHeight: 1.75 },
  relaxed: { fontSize: 16, measure: 660, lineHeight: 1.9 },
};

export interface DensityStats {
  lines: number;
  denseRatio: number;
  avgLineLen: number;
  listRatio: number;
  cjkRatio: number;
}

function isListLine(line: string): boolean {
  let i = 0;
  while (line[i] === " " || line[i] === "\t") i++;
  const ch = line[i];
  if (ch === "-" || ch === "*" || ch === "+") return isSpace(line[i + 1]);
  const start = i;
  while (isDigit(line.charCodeAt(i))) i++;
  return i > start && line[i] === "." && isSpace(line[i + 1]);
}

export function densityStats(note: string): DensityStats {
  let lines = 0;
  let dense = 0;
  let total = 0;
  let list = 0;
  let cjk = 0;
  let letters = 0;
  let inFence = false;
  for (const line of note.split("\n")) {
    if (isFenceLine(line) !== null) {
      inFence = !inFence;
      lines++;
      dense++;
      continue;
    }
    if (isBlank(line)) continue;
    lines++;
    total += line.length;
    const lead = line.trimStart();
    if (inFence || lead.startsWith("|") || /^(\t| {4})\S/.test(line)) {
      dense++;
      continue;
    }
    if (isListLine(line)) list++;
    for (let k = 0; k < line.length; k++) {
      const c = line.charCodeAt(k);
      if (isCjk(c)) cjk++;
      else if (isAsciiLetter(c)) letters++;
    }
  }
  if (lines === 0) return { lines: 0, denseRatio: 0, avgLineLen: 0, listRatio: 0, cjkRatio: 0 };
  return {
    lines,
    denseRatio: dense / lines,
    avgLineLen: total / lines,
    listRatio: list / lines,
    cjkRatio: cjk + letters === 0 ? 0 : cjk / (cjk + letters),
  };
}

export function density(note: string): { tier: DensityTier; fontSize: number; measure: number; lineHeight: number } {
  const s = densityStats(note);
  let tier: DensityTier = "normal";
  if (s.lines >= 8) {
    if (s.denseRatio >= 0.25) tier = "compact";
    else if (s.avgLineLen <= 28 && s.listRatio >= 0.3) tier = "relaxed";
  }
  return { tier, ...DENSITY_TIERS[tier] };
}

// ---------------------------------------------------------------------------
// Recap

export const RECAP_MAX_NOTES = 12;
const RECAP_PER_NOTE = 700;
const RECAP_TOTAL = 6000;
const RECAP_MIN = 120;
const DAY_MS = 86_400_000;

export function startOfToday(now: Date = new Date()): number {
  return new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
}

export function startOfWeek(now: Date = new Date()): number {
  return startOfToday(now) - 6 * DAY_MS;
}

function withoutFrontmatter(text: string): string {
  const fm = findFrontmatter(text);
  if (!fm) return text;
  const nl = fm.after.indexOf("\n");
  return nl < 0 ? "" : fm.after.slice(nl + 1);
}

function cutAt(text: string, allowance: number): string {
  let cut = text.slice(0, allowance);
  const nl = cut.lastIndexOf("\n");
  if (nl > allowance / 2) cut = cut.slice(0, nl);
  return cut;
}

export function recapSelection(
  notes: readonly { path: string; mtime: number; content: string }[],
  since: number,
): { path: string; text: string }[] {
  const picked = notes
    .filter((n) => n.mtime >= since && !n.path.startsWith("日记/") && n.content.trim() !== "")
    .sort((a, b) => b.mtime - a.mtime)
    .slice(0, RECAP_MAX_NOTES);
  const out: { path: string; text: string }[] = [];
  let total = 0;
  for (const n of picked) {
    const allowance = Math.min(RECAP_PER_NOTE, RECAP_TOTAL - total);
    if (allowance < RECAP_MIN) break;
    let text = withoutFrontmatter(n.content).trim();
    if (text.length > allowance) text = cutAt(text, allowance) + "…";
    if (text === "") continue;
    out.push({ path: n.path, text });
    total += text.length;
  }
  return out;
}

export function recapContext(selection: readonly { path: string; text: string }[]): string {
  return selection.map((s) => "【" + s.path + "】\n" + s.text).join("\n\n---\n\n");
}

export function recapAction(kind: "day" | "week"): { id: string; label: string; hint: string; mode: "produce"; system: string } {
  const p = kind === "day" ? "今天" : "最近一周";
  return {
    id: kind === "day" ? "recap-day" : "recap-week",
    label: kind === "day" ? "今天写了什么" : "本周写了什么",
    hint: "按改动过的笔记summarize成日记",
    mode: "produce",
    system:
      "下面是用户" + p + "改动过的若干篇笔记片段，每段前面有【路径】。请写一段" + p +
      "的小结：先用一两句话说" + p +
      "主要在做什么，再分点列出各篇的进展。每一点结尾用 `[[路径]]` 标出是哪一篇（去掉 .md 后缀）。**只根据给出的片段写**，不要发挥、不要评价、不要鼓励的话。直接输出正文，不要前言。",
  };
}
