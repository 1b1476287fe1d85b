// Daily notes (one per local calendar day in "日记") and new notes from the
// templates kept in "Templates". Neither ever replaces an existing note.

import { isValidVaultPath } from "../sync/trash";
import type { VaultIO } from "../sync/vault-io";
import type { PromptFn } from "../workspace/dialogs";
import type { ToastFn } from "../workspace/toasts";

export const DAILY_FOLDER = "日记";
export const TEMPLATE_FOLDER = "Templates";
export const SAMPLE_TEMPLATE_PATH = "Templates/会议.md";

const two = (n: number) => String(n).padStart(2, "0");

/** The local date as "YYYY-MM-DD". */
export function localDate(now: Date): string {
  return `${String(now.getFullYear()).padStart(4, "0")}-${two(now.getMonth() + 1)}-${two(now.getDate())}`;
}

/** The local time as "HH:MM" (hours 0 to 23). */
export function localTime(now: Date): string {
  return `${two(now.getHours())}:${two(now.getMinutes())}`;
}

/** Today's daily note: "日记/YYYY-MM-DD.md" in the device's time zone. */
export function dailyPath(now: Date): string {
  return `${DAILY_FOLDER}/${localDate(now)}.md`;
}

/** Replaces every {{date}}, {{time}} and {{title}}. */
export function applyTemplate(text: string, now: Date, title: string): string {
  const vars: Record<string, string> = { date: localDate(now), time: localTime(now), title };
  return text.replace(/\{\{(date|time|title)\}\}/g, (_, k: string) => vars[k]);
}

export const DAILY_TEXT = "# {{date}}\n\n## 待办\n- [ ] \n\n## 记录\n\n";
export const SAMPLE_TEMPLATE = "# {{title}}\n\n- 时间：{{date}} {{time}}\n- 参会：\n\n## 议题\n\n## 结论\n";

const NOTE_EXT = /\.(md|markdown)$/i;

/** The vault's templates in note-list order. */
export function templatesOf(notes: readonly string[]): string[] {
  return notes.filter((p) => p.startsWith(TEMPLATE_FOLDER + "/") && NOTE_EXT.test(p));
}

/** A template's title: its file name without ".md" or ".markdown". */
export function templateTitle(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1).replace(NOTE_EXT, "");
}

/** The new note's path from the prompt's answer: trimmed, no trailing "/", ".md" unless it ends so. */
export function pathFromAnswer(answer: string): string {
  const p = answer.trim().replace(/\/+$/, "");
  return p.endsWith(".md") ? p : p + ".md";
}

/** The title of the note at `path` (last segment without ".md"). */
export function noteTitleOf(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1).replace(/\.md$/, "");
}

/** The template named like the new note, else the first. */
export function chooseTemplate(templates: readonly string[], title: string): string | undefined {
  return templates.find((t) => templateTitle(t) === title) ?? templates[0];
}

export interface DailyDeps {
  io: VaultIO;
  /** The active vault's location; null while none is active. */
  root: string | null;
  notes(): readonly string[];
  refreshFiles(): Promise<void>;
  openNote(path: string): Promise<void>;
  sync(): Promise<void>;
  prompt: PromptFn;
  toast: ToastFn;
  now?(): Date;
}

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));

/** Opens today's note, creating it from the "日记" template or the built-in text. */
export async function openDaily(d: DailyDeps): Promise<void> {
  if (d.root === null) return;
  const root = d.root;
  const now = d.now?.() ?? new Date();
  const path = dailyPath(now);
  try {
    // The disk decides, not the listing: a stale list must not blank a note.
    if (await d.io.exists(root, path)) {
      await d.openNote(path);
      return;
    }
    let text = DAILY_TEXT;
    if (templatesOf(d.notes()).some((t) => templateTitle(t) === DAILY_FOLDER)) {
      try {
        text = await d.io.read(root, `${TEMPLATE_FOLDER}/${DAILY_FOLDER}.md`);
      } catch {
        text = DAILY_TEXT;
      }
    }
    await d.io.write(root, path, applyTemplate(text, now, localDate(now)));
    await d.refreshFiles();
    await d.openNote(path);
    void d.sync();
  } catch (e) {
    d.toast(`打开日记失败：${errText(e)}`, "error");
  }
}

/** Asks for a name and creates the note from the matching template. */
export async function newFromTemplate(d: DailyDeps): Promise<void> {
  if (d.root === null) return;
  const root = d.root;
  try {
    const templates = templatesOf(d.notes());
    if (templates.length === 0) {
      // Never over an existing sample (the listing may lag the disk).
      if (!(await d.io.exists(root, SAMPLE_TEMPLATE_PATH))) await d.io.write(root, SAMPLE_TEMPLATE_PATH, SAMPLE_TEMPLATE);
      await d.refreshFiles();
      d.toast("已创建 Templates/会议.md 示例模板，编辑后即可使用", "ok");
      void d.sync();
      return;
    }
    const answer = await d.prompt({
      title: "从模板新建",
      description: "可用模板：" + templates.map(templateTitle).join("、") + "。输入新笔记名（可含目录）",
      placeholder: "例：会议/产品周会",
      okText: "创建",
      validate: (v: string) => (v.trim() ? null : "请输入名称"),
    });
    if (answer == null) return;
    const path = pathFromAnswer(answer);
    if (!isValidVaultPath(path) || path.startsWith(".") || path.includes("/.")) {
      d.toast(`创建失败：不是有效的库内路径：${path}`, "error");
      return;
    }
    if (await d.io.exists(root, path)) {
      d.toast(`「${path}」已经存在，已打开它`, "info");
      await d.openNote(path);
      return;
    }
    const now = d.now?.() ?? new Date();
    const title = noteTitleOf(path);
    const template = chooseTemplate(templates, title)!;
    const text = await d.io.read(root, template);
    await d.io.write(root, path, applyTemplate(text, now, title));
    await d.refreshFiles();
    await d.openNote(path);
    void d.sync();
  } catch (e) {
    d.toast(`创建失败：${errText(e)}`, "error");
  }
}
