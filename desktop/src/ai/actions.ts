// What the assistant can be asked to do: the built-in actions with their
// prompts, the actions built on demand (custom instruction, saved action,
// questions about a note or the vault), the menu catalogue, and the pure text
// steps around a run (messages, vault context, answer clean-up).

import type { ChatMessage } from "./client";
import { isValidVaultPath } from "../sync/trash";
import { MAX_AI_ACTIONS, type AiAction as SavedAiAction } from "../workspace/preferences";

export type AiMode = "replace" | "produce";

export interface AiAction {
  id: string;
  label: string;
  hint: string;
  mode: AiMode;
  system: string;
}

export type { SavedAiAction };

export const OUTPUT_RULE =
  "只输出处理后的正文本身，不要任何前言、解释或代码围栏。保持原有的 Markdown 结构（标题层级、列表、表格、代码块、链接）不变。";

const PRODUCE_RULE = "直接输出结果本身，不要前言与解释。";

export const BUILTIN_ACTIONS: readonly AiAction[] = [
  {
    id: "proofread",
    label: "校对",
    hint: "改错别字、病句、标点，不改写风格",
    mode: "replace",
    system:
      "你是中文校对。修正错别字、语法错误、标点误用与明显的重复啰嗦，**不改变作者的语气与措辞风格**，不增删观点。" +
      OUTPUT_RULE,
  },
  {
    id: "polish",
    label: "润色",
    hint: "让它更通顺自然，保留原意",
    mode: "replace",
    system:
      "你是中文编辑。让文字更通顺自然、去掉翻译腔与冗余，保留作者的原意与语气。不要拔高，不要加没有的信息。" +
      OUTPUT_RULE,
  },
  {
    id: "concise",
    label: "精简",
    hint: "砍掉水分，信息一条不少",
    mode: "replace",
    system: "你是中文编辑。在**不丢任何信息**的前提下把文字压短：删重复、删客套、把长句拆短。" + OUTPUT_RULE,
  },
  {
    id: "formal",
    label: "更正式",
    hint: "书面语，适合对外发的材料",
    mode: "replace",
    system: "你是中文编辑。把文字改写为书面、正式的表达，适合对外发布的材料。不改变事实与结论。" + OUTPUT_RULE,
  },
  {
    id: "structure",
    label: "整理成结构",
    hint: "口水话 → 标题、列表、表格",
    mode: "replace",
    system:
      "你是中文编辑。把这段零散的文字整理成结构化的 Markdown：该分点的分点、该做表的做表、该加小标题的加小标题。**不要新增原文没有的信息**。只输出 Markdown 正文本身，不要前言与解释。",
  },
  {
    id: "expand",
    label: "扩写",
    hint: "把要点铺成完整段落",
    mode: "replace",
    system:
      "你是中文编辑。把这段提纲式的要点铺开成完整、连贯的段落，补上必要的过渡与说明。**不要引入原文没有的事实、数字或结论**——展开的是表达，不是内容。" +
      OUTPUT_RULE,
  },
  {
    id: "translate-en",
    label: "译成英文",
    hint: "保持 Markdown 结构",
    mode: "replace",
    system:
      "你是中英译者。把这段内容翻译成自然的英文，保持原有的 Markdown 结构。专有名词、代码、链接地址、行内代码保持原样不译。" +
      OUTPUT_RULE,
  },
  {
    id: "translate-zh",
    label: "译成中文",
    hint: "保持 Markdown 结构",
    mode: "replace",
    system:
      "你是英中译者。把这段内容翻译成自然的中文（不要翻译腔），保持原有的 Markdown 结构。专有名词、代码、链接地址、行内代码保持原样不译。" +
      OUTPUT_RULE,
  },
  {
    id: "summarize",
    label: "写摘要",
    hint: "三到五句，附在文末",
    mode: "produce",
    system: "你是中文编辑。用三到五句话概括这段内容的要点，直接输出摘要本身，不要前言。",
  },
  {
    id: "title",
    label: "起标题",
    hint: "给三个候选",
    mode: "produce",
    system: "你是中文编辑。为这段内容拟三个标题候选，每行一个，不要编号、不要解释、不要引号。",
  },
  {
    id: "todos",
    label: "提取待办",
    hint: "会议记录 → 勾选清单",
    mode: "produce",
    system:
      '从这段内容里找出所有"要做的事"，输出 Markdown 待办清单，每行形如 `- [ ] 事项`。只列文中确实提到的事，**不要发挥**；能看出负责人或时间的就写在事项里。一件都没有就回复"没有找到待办"。',
  },
  {
    id: "tags",
    label: "生成标签",
    hint: "三到五个，附在文末",
    mode: "produce",
    system:
      "为这篇笔记拟 3~5 个标签，用于以后检索。只输出一行，形如 `#标签一 #标签二 #标签三`。标签要具体（用领域词、项目名、方法名），不要「笔记」「记录」「其他」这类没有区分度的词。不要解释。",
  },
];

/** Cuts to `n` code points followed by "…" when longer. */
export function cutHint(text: string, n: number): string {
  const chars = Array.from(text);
  return chars.length > n ? chars.slice(0, n).join("") + "…" : text;
}

export function customAction(instruction: string, mode: AiMode): AiAction {
  return {
    id: "custom",
    label: "自定义指令",
    hint: cutHint(instruction, 24),
    mode,
    system:
      "你是中文写作助手。按用户的要求处理下面这段内容。用户的要求是：「" +
      instruction +
      "」。" +
      (mode === "replace" ? OUTPUT_RULE : PRODUCE_RULE),
  };
}

export function savedAction(saved: SavedAiAction): AiAction {
  return { ...customAction(saved.instruction, saved.mode), id: "saved:" + saved.id, label: saved.label };
}

export function askNoteAction(question: string): AiAction {
  return {
    id: "ask-note",
    label: "问这篇笔记",
    hint: cutHint(question, 24),
    mode: "produce",
    system:
      "根据用户给出的笔记内容回答这个问题：「" +
      question +
      '」。只依据给出的内容回答，**不要用你自己的知识补充**。笔记里没有写到的，就直说"这篇笔记里没有提到"。回答简明，需要时可以引用原文里的原句。',
  };
}

export function askVaultAction(question: string): AiAction {
  return {
    id: "ask-vault",
    label: "问整个笔记库",
    hint: cutHint(question, 24),
    mode: "produce",
    system:
      "根据用户给出的若干篇笔记片段回答这个问题：「" +
      question +
      '」。每一段前面有 `【出处：路径】`。**只依据这些片段回答**，不要用你自己的知识补充。答案里凡是有依据的地方，都要在句末标出处，写成 `[[路径]]`（去掉 .md 后缀）。片段里找不到答案就直说"这些笔记里没有提到"，并说明你查到的最接近的是哪几篇。',
  };
}

export function runMessages(action: AiAction, text: string): ChatMessage[] {
  return [
    { role: "system", content: action.system },
    { role: "user", content: text },
  ];
}

export const REWRITE_SYSTEM =
  "把用户的问题改写成用于全文检索的关键词。输出 5~10 个词，用空格分隔，只输出这一行。包含同义词与相关说法（例如「降价」也给出「打折」「定价」「折扣」）。不要解释，不要标点。";

export function rewriteMessages(question: string): ChatMessage[] {
  return [
    { role: "system", content: REWRITE_SYSTEM },
    { role: "user", content: question },
  ];
}

export interface ContextSnippet {
  path: string;
  text: string;
}

export function vaultContext(snippets: readonly ContextSnippet[]): string {
  return snippets.map((s) => "【出处：" + s.path + "】\n" + s.text).join("\n\n---\n\n");
}

/** Trims, and unwraps an answer that is one fenced code block as a whole. */
export function cleanAnswer(answer: string): string {
  const t = answer.trim();
  if (!t.startsWith("```") || !t.endsWith("```") || t.length < 8) return t;
  // Opening fence: three backticks, optional ASCII letters, a line feed.
  let i = 3;
  while (i < t.length && isAsciiLetter(t.charCodeAt(i))) i++;
  if (t[i] !== "\n") return t;
  const contentStart = i + 1;
  const closing = t.length - 3;
  if (closing < contentStart || t[closing - 1] !== "\n") return t;
  const content = t.slice(contentStart, closing - 1);
  // A fence line inside means the answer is more than one block.
  if (hasFenceLine(content)) return t;
  return content.trim();
}

function isAsciiLetter(c: number): boolean {
  return (c >= 65 && c <= 90) || (c >= 97 && c <= 122);
}

function hasFenceLine(text: string): boolean {
  for (const line of text.split("\n")) if (line.trimStart().startsWith("```")) return true;
  return false;
}

export type MenuGroup = "edit" | "make" | "saved" | "ask";

export interface MenuEntry {
  id: string;
  label: string;
  hint: string;
  group: MenuGroup;
  needsSelection: boolean;
}

const ASK_ENTRIES: readonly MenuEntry[] = [
  { id: "custom", label: "自定义指令…", hint: "你说要怎么处理", group: "ask", needsSelection: false },
  { id: "ask-note", label: "问这篇笔记…", hint: "答案只来自这一篇", group: "ask", needsSelection: false },
  { id: "ask-vault", label: "问整个笔记库…", hint: "本机先检索，答案标出处", group: "ask", needsSelection: false },
  { id: "recap-day", label: "今天写了什么", hint: "按今天改过的笔记写小结", group: "ask", needsSelection: false },
  { id: "recap-week", label: "本周写了什么", hint: "最近七天的小结", group: "ask", needsSelection: false },
];

export function menuCatalogue(saved: readonly SavedAiAction[]): MenuEntry[] {
  return [
    ...BUILTIN_ACTIONS.map((a) => ({
      id: a.id,
      label: a.label,
      hint: a.hint,
      group: (a.mode === "replace" ? "edit" : "make") as MenuGroup,
      needsSelection: a.mode === "replace",
    })),
    ...saved.map((s) => ({
      id: "saved:" + s.id,
      label: s.label,
      hint: cutHint(s.instruction, 20),
      group: "saved" as MenuGroup,
      needsSelection: s.mode === "replace",
    })),
    ...ASK_ENTRIES,
  ];
}

/** The action a menu id stands for, for the ids that need no further input. */
export function actionForId(id: string, saved: readonly SavedAiAction[]): AiAction | null {
  const b = BUILTIN_ACTIONS.find((a) => a.id === id);
  if (b) return b;
  if (id.startsWith("saved:")) {
    const s = saved.find((x) => "saved:" + x.id === id);
    return s ? savedAction(s) : null;
  }
  return null;
}

export const ACTIONS_FULL_MESSAGE = "已经存了 " + MAX_AI_ACTIONS + " 个动作，先删掉不用的再存";

/**
 * Adds a saved action. A full list refuses rather than dropping the oldest, so
 * nothing the user saved disappears behind their back.
 */
export function addSavedAction(
  list: readonly SavedAiAction[],
  entry: { label: string; instruction: string; mode: AiMode },
  now: number = Date.now(),
): { ok: true; list: SavedAiAction[]; action: SavedAiAction } | { ok: false; message: string } {
  if (list.length >= MAX_AI_ACTIONS) return { ok: false, message: ACTIONS_FULL_MESSAGE };
  const label = entry.label.trim();
  const instruction = entry.instruction.trim();
  if (label === "" || instruction === "") return { ok: false, message: "名称和指令都要填" };
  let id = "a" + now.toString(36);
  // Two saves within one millisecond must not share an id.
  while (list.some((x) => x.id === id)) id = "a" + (++now).toString(36);
  const action: SavedAiAction = { id, label, instruction, mode: entry.mode };
  return { ok: true, list: [...list, action], action };
}

export type AnswerPart = { kind: "text"; text: string } | { kind: "cite"; target: string; path: string | null };

/**
 * Splits an answer into text and "[[target]]" citations in one pass. `path`
 * is the note the citation may open: the target (with ".md" added when it has
 * no extension) only when it passes the vault-path rule, so an answer from the
 * model can never steer the app outside the vault.
 */
export function splitCitations(answer: string): AnswerPart[] {
  const parts: AnswerPart[] = [];
  let pos = 0;
  let textStart = 0;
  while (pos < answer.length) {
    const open = answer.indexOf("[[", pos);
    if (open < 0) break;
    const close = answer.indexOf("]]", open + 2);
    if (close < 0) break; // no closing anywhere later: the rest is text
    const inner = answer.slice(open + 2, close);
    const nl = inner.indexOf("\n");
    const reopen = inner.lastIndexOf("[[");
    if (nl >= 0 || reopen >= 0 || inner.trim() === "") {
      // Not a citation; resume right after the obstacle so the scan stays linear.
      pos = reopen >= 0 ? open + 2 + reopen : nl >= 0 ? open + 2 + nl + 1 : close + 2;
      continue;
    }
    if (open > textStart) parts.push({ kind: "text", text: answer.slice(textStart, open) });
    const target = inner.trim();
    parts.push({ kind: "cite", target, path: citationPath(target) });
    pos = textStart = close + 2;
  }
  if (textStart < answer.length) parts.push({ kind: "text", text: answer.slice(textStart) });
  return parts;
}

/** The vault path a citation target names, or null when it is not a safe vault path. */
export function citationPath(target: string): string | null {
  // "[[note|alias]]" and "[[note#heading]]" open the note itself.
  let t = target;
  for (const sep of ["|", "#"]) {
    const i = t.indexOf(sep);
    if (i >= 0) t = t.slice(0, i);
  }
  t = t.trim();
  const last = t.slice(t.lastIndexOf("/") + 1);
  const path = last.includes(".") ? t : t + ".md";
  return isValidVaultPath(path) ? path : null;
}
