// Text commands: pure functions of the whole text and the main selection
// giving the new text and selection. The editor applies a result as one
// change (one undo step).

export interface TextSel {
  text: string;
  from: number;
  to: number;
}

type Cmd = (s: TextSel) => TextSel;

function replace(s: TextSel, from: number, to: number, insert: string, selFrom: number, selTo: number): TextSel {
  return { text: s.text.slice(0, from) + insert + s.text.slice(to), from: selFrom, to: selTo };
}

/** Start of the line holding `from` and end of the line holding `to`. */
export function lineBlock(text: string, from: number, to: number): { start: number; end: number } {
  const start = text.lastIndexOf("\n", from - 1) + 1;
  const nl = text.indexOf("\n", to);
  return { start, end: nl < 0 ? text.length : nl };
}

/** Rewrites the selection's line block line by line; the block ends up selected. */
function mapBlock(s: TextSel, fn: (lines: string[]) => string[]): TextSel {
  const { start, end } = lineBlock(s.text, s.from, s.to);
  const block = fn(s.text.slice(start, end).split("\n")).join("\n");
  return replace(s, start, end, block, start, start + block.length);
}

const blank = (l: string) => !/\S/.test(l);

export function wrapToggle(m: string): Cmd {
  return (s) => {
    const sel = s.text.slice(s.from, s.to);
    if (sel.length >= 2 * m.length && sel.startsWith(m) && sel.endsWith(m)) {
      const inner = sel.slice(m.length, sel.length - m.length);
      return replace(s, s.from, s.to, inner, s.from, s.from + inner.length);
    }
    if (s.text.slice(s.from - m.length, s.from) === m && s.from >= m.length && s.text.slice(s.to, s.to + m.length) === m) {
      const from = s.from - m.length;
      return replace(s, from, s.to + m.length, sel, from, from + sel.length);
    }
    return replace(s, s.from, s.to, m + sel + m, s.from + m.length, s.to + m.length);
  };
}

export function linePrefixToggle(p: string): Cmd {
  return (s) =>
    mapBlock(s, (lines) =>
      lines.every((l) => l.startsWith(p) || blank(l))
        ? lines.map((l) => (l.startsWith(p) ? l.slice(p.length) : l))
        : lines.map((l) => (blank(l) || l.startsWith(p) ? l : p + l)),
    );
}

/** No heading → "#" → "##" → "###" → none; levels 4 to 6 go to none too. */
export const headingCycle: Cmd = (s) =>
  mapBlock(s, (lines) =>
    lines.map((l) => {
      const m = /^(#{1,6})\s+/.exec(l);
      if (!m) return "# " + l;
      if (m[1].length >= 3) return l.slice(m[0].length);
      return "#" + l;
    }),
  );

const NUMBER = /^\d+\.\s+/;
export const numberingToggle: Cmd = (s) =>
  mapBlock(s, (lines) =>
    lines.every((l) => /^\d+\.\s/.test(l) || blank(l))
      ? lines.map((l) => l.replace(NUMBER, ""))
      : lines.map((l, i) => (blank(l) ? l : `${i + 1}. ${l.replace(NUMBER, "")}`)),
  );

const TASK_PREFIX = /^-\s\[[ xX]\]\s/;
export const taskToggle: Cmd = (s) =>
  mapBlock(s, (lines) =>
    lines.every((l) => TASK_PREFIX.test(l) || blank(l))
      ? lines.map((l) => l.replace(TASK_PREFIX, ""))
      : lines.map((l) => (blank(l) ? l : "- [ ] " + l.replace(TASK_PREFIX, "").replace(/^-\s/, ""))),
  );

export const externalLink: Cmd = (s) => {
  const label = s.text.slice(s.from, s.to) || "链接文字";
  const insert = `[${label}](https://)`;
  const at = s.from + label.length + 3;
  return replace(s, s.from, s.to, insert, at, at + "https://".length);
};

export function headingLevel(n: number): Cmd {
  const marks = n > 0 ? "#".repeat(Math.min(6, n)) + " " : "";
  return (s) => mapBlock(s, (lines) => lines.map((l) => marks + l.replace(/^#{1,6}\s+/, "")));
}

export function insertBlock(snippet: string, caret?: number | null): Cmd {
  return (s) => {
    const lead = s.from === 0 || s.text[s.from - 1] === "\n" ? "" : "\n";
    const at = s.from + lead.length + (caret ?? snippet.length);
    return replace(s, s.from, s.to, lead + snippet, at, at);
  };
}

export function insertText(t: string): Cmd {
  return (s) => replace(s, s.from, s.to, t, s.from + t.length, s.from + t.length);
}

export const wikiLink: Cmd = (s) =>
  replace(s, s.from, s.to, `[[${s.text.slice(s.from, s.to)}]]`, s.from + 2, s.to + 2);

function cleanMarkdown(text: string, titles: boolean): string {
  const title = titles ? String.raw`(?:\s+"[^"\n]*")?` : "";
  return text
    .replace(new RegExp(String.raw`!\[([^\]\n]*)\]\([^)\s]*${title}\)`, "g"), "$1")
    .replace(new RegExp(String.raw`\[([^\]\n]*)\]\([^)\s]*${title}\)`, "g"), "$1")
    .replace(/\*\*([^*\n]+)\*\*/g, "$1")
    .replace(/~~([^~\n]+)~~/g, "$1")
    .replace(/==([^=\n]+)==/g, "$1")
    .replace(/`([^`\n]+)`/g, "$1")
    .replace(/\*([^*\n]+)\*/g, "$1")
    .replace(/^[ \t]*(?:#{1,6}[ \t]+|>[ \t]?|[-*+][ \t]+\[[ xX]\][ \t]+|[-*+][ \t]+|\d+\.[ \t]+)/gm, "");
}

export const clearFormat: Cmd = (s) => {
  if (s.from === s.to) return s;
  const clean = cleanMarkdown(s.text.slice(s.from, s.to), true);
  return replace(s, s.from, s.to, clean, s.from, s.from + clean.length);
};

/** Markdown to plain text, for paste as plain text. */
export function stripMarkdown(text: string): string {
  return cleanMarkdown(text, false);
}

// ----------------------------------------------------------------- snippets

export type SnippetKind = "table" | "hr" | "codeblock" | "callout" | "date" | "time";

const pad = (n: number) => String(n).padStart(2, "0");

export function snippet(kind: SnippetKind, now: Date = new Date()): { text: string; caret: number | null } {
  switch (kind) {
    case "table":
      return { text: "| 列 1 | 列 2 |\n| --- | --- |\n|  |  |\n", caret: 2 };
    case "hr":
      return { text: "\n---\n\n", caret: null };
    case "codeblock":
      return { text: "```\n\n```\n", caret: 4 };
    case "callout": {
      // The caret goes after "> " on the second line.
      const first = "> [!note] 提示\n";
      return { text: first + "> \n", caret: first.length + 2 };
    }
    case "date":
      return { text: `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`, caret: null };
    case "time":
      return { text: `${pad(now.getHours())}:${pad(now.getMinutes())}`, caret: null };
  }
}

/** The command that inserts a snippet: date and time as text, the others as blocks. */
export function snippetCommand(kind: SnippetKind, now?: Date): Cmd {
  const s = snippet(kind, now);
  return kind === "date" || kind === "time" ? insertText(s.text) : insertBlock(s.text, s.caret);
}

// ---------------------------------------------------------- format actions

export interface FormatAction {
  key: string;
  icon: string;
  title: string;
  run: Cmd;
}

export const formatActions: FormatAction[] = [
  { key: "b", icon: "bold", title: "加粗", run: wrapToggle("**") },
  { key: "i", icon: "italic", title: "斜体", run: wrapToggle("*") },
  { key: "h", icon: "heading", title: "标题（循环 #/##/###）", run: headingCycle },
  { key: "ul", icon: "list-ul", title: "无序列表", run: linePrefixToggle("- ") },
  { key: "ol", icon: "list-ol", title: "有序列表", run: numberingToggle },
  { key: "task", icon: "task", title: "任务列表", run: taskToggle },
  { key: "q", icon: "quote", title: "引用", run: linePrefixToggle("> ") },
  { key: "code", icon: "code", title: "行内代码", run: wrapToggle("`") },
  { key: "link", icon: "link", title: "插入链接", run: externalLink },
  { key: "strike", icon: "strikethrough", title: "删除线", run: wrapToggle("~~") },
  { key: "mark", icon: "highlight", title: "高亮", run: wrapToggle("==") },
];
