// The assistant's runs as the user starts them: which text goes out (the
// selection, the whole note, retrieved passages, the notes changed lately),
// the prompts in between, and what applying a result does to the note.
//
// A run remembers the note it started on. Applying goes back to that note
// through the root's transform (the save pipeline's write), never to
// whichever note happens to be open when the answer arrives.

import {
  actionForId,
  addSavedAction,
  askNoteAction,
  askVaultAction,
  customAction,
  menuCatalogue,
  rewriteMessages,
  vaultContext,
  type AiAction,
  type MenuEntry,
} from "./actions";
import { isAiConfigured, type ChatMessage, type LlmSettings } from "./client";
import { retrieve, totalLength, type Snippet } from "./retrieve";
import { AiRunner, CLOSED_RUN, RANGE_CHANGED, appendResult, replaceRange, type AiRunState, type RunRequest, type StreamFn } from "./runner";
import { addTagsToFrontmatter, parseTags, recapAction, recapContext, recapSelection, startOfToday, startOfWeek, tidy, tidySummary } from "./text-tools";
import type { SelectionAccess } from "../editor/MarkdownEditor";
import type { PromptFn } from "../workspace/dialogs";
import type { ToastFn } from "../workspace/toasts";
import type { Preferences } from "../workspace/preferences";

/** What the runs need from the application. */
export interface AiHost {
  prefs(): Preferences;
  setPrefs(p: Preferences): void;
  openSettings(): void;
  toast: ToastFn;
  prompt: PromptFn;
  /** The note in the main editor. */
  mainNote(): { path: string; text: string } | null;
  /** The main editor's selection hook (it shows `mainNote`), when there is one. */
  selection(): SelectionAccess | null;
  /** The root's transform of a note: flushes its pending save, writes through the back-end, updates open editors. */
  transformNote(path: string, fn: (old: string) => string | null | undefined): Promise<boolean>;
  /** The current text of a note (open editor first, else the content index). */
  noteText(path: string): string | null;
  openPath(path: string): void;
  /** Opens or creates today's daily note; its path when it is open, else null. */
  openDaily(): Promise<string | null>;
  /** The indexed notes with their modification times. */
  notes(): { path: string; mtime: number; content: string }[];
  copy(text: string): Promise<void>;
  /** One non-streamed call (the keyword rewrite of a vault question). */
  chat(s: LlmSettings, messages: ChatMessage[]): Promise<string>;
}

/** The local tidy as the panel shows it: no model, no system prompt. */
export const TIDY_SPEC: AiAction = {
  id: "structure",
  label: "排版整理",
  hint: "纯本地规则，不联网、不花钱：中英文空格 / 标点 / 列表符号 / 标题层级 / 多余空行",
  mode: "replace",
  system: "",
};

/** The tidy shares its id with the built-in "整理成结构"; only the tidy has no prompt. */
export const isTidy = (spec: AiAction | null): boolean => !!spec && spec.id === TIDY_SPEC.id && spec.system === "";

export const TIDY_STALE = "笔记在预览之后又改过了，没有替换。点「重试」按现在的内容重新整理";

const ASK_IDS = new Set(["custom", "ask-note", "ask-vault", "recap-day", "recap-week"]);

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));

function titleOf(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1).replace(/\.(md|markdown)$/i, "");
}

const blank = (s: string | null | undefined) => !s || s.trim() === "";

export class AiController {
  readonly runner: AiRunner;
  private state: AiRunState = CLOSED_RUN;
  private listeners = new Set<() => void>();

  constructor(
    private readonly host: AiHost,
    stream: StreamFn,
  ) {
    this.runner = new AiRunner({
      settings: () => this.host.prefs().ai,
      stream,
      onChange: (s) => {
        this.state = s;
        for (const fn of this.listeners) fn();
      },
    });
  }

  private vault: unknown = undefined;

  /**
   * Tells which vault is active. A run belongs to the vault it started in:
   * when another becomes active the run is cancelled and its panel closed, so
   * a result can never be written into a note of the same path elsewhere.
   */
  setVault(key: unknown): void {
    if (key === this.vault) return;
    const had = this.vault !== undefined;
    this.vault = key;
    if (had && this.state.spec) this.runner.close();
  }

  /** Notes were renamed or moved: the run follows its note. */
  notesMoved(moves: readonly { from: string; to: string }[]): void {
    for (const m of moves) this.runner.moveNote(m.from, m.to);
  }

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  getState = (): AiRunState => this.state;

  /** The AI entries of the menus and the status bar. */
  menuEntries(): MenuEntry[] {
    return menuCatalogue(this.host.prefs().ai.actions);
  }

  private async start(req: RunRequest): Promise<void> {
    const refused = await this.runner.run(req);
    if (refused) {
      this.host.toast(refused, "error");
      this.host.openSettings();
    }
  }

  /** Runs an entry by id; an unknown id does nothing. */
  async run(id: string): Promise<void> {
    if (id === "custom") return this.custom();
    if (id === "ask-note") return this.askNote();
    if (id === "ask-vault") return this.askVault();
    if (id === "recap-day") return this.recap("day");
    if (id === "recap-week") return this.recap("week");
    if (ASK_IDS.has(id)) return;
    const action = actionForId(id, this.host.prefs().ai.actions);
    if (!action) return;
    const note = this.host.mainNote();
    if (!note) return;
    const sel = this.host.selection()?.get() ?? null;
    const selected = sel && !blank(sel.text) ? sel : null;
    // A saved action keeps its own id and label, and the instruction it was built from.
    const saved = id.startsWith("saved:") ? this.host.prefs().ai.actions.find((a) => "saved:" + a.id === id) : undefined;
    const instruction = saved ? saved.instruction : null;
    if (action.mode === "replace") {
      if (!selected) {
        this.host.toast(`「${action.label}」要先选中一段文字——默认不会把整篇笔记发出去`, "error");
        return;
      }
      return this.start({
        spec: action,
        source: selected.text,
        scope: `选中的 ${selected.text.length} 字`,
        range: { from: selected.from, to: selected.to },
        instruction,
        notePath: note.path,
      });
    }
    if (selected) {
      return this.start({ spec: action, source: selected.text, scope: `选中的 ${selected.text.length} 字`, instruction, notePath: note.path });
    }
    if (blank(note.text)) {
      this.host.toast("这篇还是空的", "error");
      return;
    }
    return this.start({ spec: action, source: note.text, scope: "整篇笔记", instruction, notePath: note.path });
  }

  /** The open note and its selected text (none when blank); null, after saying so, when there is nothing to work on. */
  private noteOrSelection() {
    const note = this.host.mainNote();
    if (!note) return null;
    const sel = this.host.selection()?.get() ?? null;
    const selected = sel && !blank(sel.text) ? sel : null;
    if (!selected && blank(note.text)) {
      this.host.toast("这篇还是空的", "error");
      return null;
    }
    return { note, selected };
  }

  private async custom(): Promise<void> {
    const what = this.noteOrSelection();
    if (!what) return;
    const { note, selected } = what;
    const answer = await this.host.prompt({
      title: "让 AI 做什么",
      description: selected
        ? `作用于选中的 ${selected.text.length} 字，结果先给你看对照，不直接写进笔记`
        : "没有选中文字，所以结果会作为新内容附到文末，不会覆盖原文",
      placeholder: "例如：改写成给客户看的口吻，去掉内部黑话",
      okText: "开始",
      validate: (t) => (t.trim().length < 2 ? "说清楚要怎么处理" : null),
    });
    if (answer === null) return;
    const instruction = answer.trim();
    if (selected) {
      return this.start({
        spec: customAction(instruction, "replace"),
        source: selected.text,
        scope: `选中的 ${selected.text.length} 字`,
        range: { from: selected.from, to: selected.to },
        instruction,
        notePath: note.path,
      });
    }
    return this.start({ spec: customAction(instruction, "produce"), source: note.text, scope: "整篇笔记", instruction, notePath: note.path });
  }

  private async askNote(): Promise<void> {
    const what = this.noteOrSelection();
    if (!what) return;
    const { note, selected } = what;
    const text = selected ? selected.text : note.text;
    const answer = await this.host.prompt({
      title: "问这篇笔记",
      description: selected ? `只根据选中的 ${text.length} 字回答` : "只根据这篇笔记的内容回答",
      placeholder: "例如：这篇里我最后定的方案是什么？",
      okText: "问",
      validate: (t) => (t.trim().length < 2 ? "问题写清楚一点" : null),
    });
    if (answer === null) return;
    return this.start({
      spec: askNoteAction(answer.trim()),
      source: text,
      scope: selected ? `选中的 ${text.length} 字` : "整篇笔记",
      notePath: note.path,
    });
  }

  private async askVault(): Promise<void> {
    const docs = this.host.notes();
    if (docs.length === 0) {
      this.host.toast("库里还没有可检索的笔记", "error");
      return;
    }
    const answer = await this.host.prompt({
      title: "问整个笔记库",
      description: "先在本机检索，只把最相关的几段（最多 5 篇）发给模型，答案会标出处",
      placeholder: "例如：我之前关于定价的结论是什么？",
      okText: "问",
      validate: (t) => (t.trim().length < 2 ? "问题写清楚一点" : null),
    });
    if (answer === null) return;
    const question = answer.trim();
    let snippets: Snippet[] = retrieve(docs, question);
    const settings = this.host.prefs().ai;
    if (snippets.length === 0 && isAiConfigured(settings)) {
      try {
        const keywords = await this.host.chat({ ...settings, temperature: 0 }, rewriteMessages(question));
        const again = retrieve(docs, question + " " + keywords);
        if (again.length > snippets.length) snippets = again;
      } catch {
        // The rewrite is a second chance only; its failure changes nothing.
      }
    }
    if (snippets.length === 0) {
      this.host.toast("本机检索没找到相关的笔记——换个说法，或者用更具体的词", "error");
      return;
    }
    const titles = snippets.map((s) => titleOf(s.path)).join("、");
    return this.start({
      spec: askVaultAction(question),
      source: vaultContext(snippets),
      scope: `${snippets.length} 篇 · 约 ${totalLength(snippets)} 字：${titles}`,
      notePath: this.host.mainNote()?.path ?? null,
    });
  }

  private async recap(kind: "day" | "week"): Promise<void> {
    const since = kind === "day" ? startOfToday() : startOfWeek();
    const picked = recapSelection(this.host.notes(), since);
    if (picked.length === 0) {
      this.host.toast(kind === "day" ? "今天还没有改动过任何笔记" : "最近七天没有改动过任何笔记", "ok");
      return;
    }
    // The summary goes into today's note, so that note is the run's.
    const daily = await this.host.openDaily();
    if (daily === null) return;
    const text = recapContext(picked);
    return this.start({ spec: recapAction(kind), source: text, scope: `${picked.length} 篇 · 约 ${text.length} 字`, notePath: daily });
  }

  /** The local tidy of the open note (or of `path`, for a retry). */
  tidyNote(path?: string): void {
    const note = this.host.mainNote();
    const target = path ?? note?.path;
    if (!target) return;
    const text = note && note.path === target ? note.text : this.host.noteText(target);
    if (text === null) return;
    const r = tidy(text);
    if (!r.changed) {
      this.host.toast("排版已经很规范，没有要改的", "ok");
      return;
    }
    this.runner.show({ spec: TIDY_SPEC, source: text, scope: tidySummary(r.report) ?? "整篇笔记", notePath: target }, r.text);
  }

  retry(): void {
    const s = this.state;
    if (!s.spec) return;
    if (isTidy(s.spec)) {
      this.tidyNote(s.notePath ?? undefined);
      return;
    }
    void this.runner.retry().then((refused) => {
      if (refused) {
        this.host.toast(refused, "error");
        this.host.openSettings();
      }
    });
  }

  async apply(): Promise<void> {
    const s = this.state;
    const path = s.notePath;
    if (!s.spec || blank(s.result) || !path || s.busy) return;
    const spec = s.spec;
    const result = s.result;
    try {
      if (isTidy(spec)) {
        // Only over the text that was previewed: edits made since must not be lost.
        let stale = false;
        await this.host.transformNote(path, (old) => {
          if (old !== s.source) {
            stale = true;
            return null;
          }
          return result;
        });
        if (stale) {
          this.host.toast(TIDY_STALE, "error");
          return;
        }
        this.runner.close();
        this.host.toast("排版已整理", "ok");
        return;
      }
      if (spec.mode === "replace" && s.range) {
        const range = s.range;
        let done = false;
        const open = this.host.mainNote();
        const hook = open && open.path === path ? this.host.selection() : null;
        if (hook) {
          // In the editor: one undoable change, only over the text that was sent.
          done = hook.replace(range.from, range.to, result, s.source);
        } else {
          await this.host.transformNote(path, (old) => {
            const r = replaceRange(old, range, s.source, result);
            done = r.ok;
            return r.ok ? r.text : null;
          });
        }
        if (!done) {
          this.host.toast(RANGE_CHANGED, "error");
          return;
        }
        this.runner.close();
        this.host.toast(`已应用「${spec.label}」（Ctrl+Z 可撤销）`, "ok");
        return;
      }
      if (spec.id === "tags") {
        let added: string[] = [];
        await this.host.transformNote(path, (old) => {
          const r = addTagsToFrontmatter(old, parseTags(result));
          added = r.added;
          return r.added.length ? r.content : null;
        });
        this.runner.close();
        this.host.toast(added.length ? "已写入 frontmatter：" + added.map((t) => "#" + t).join(" ") : "这些标签这篇已经都有了", "ok");
        return;
      }
      await this.host.transformNote(path, (old) => appendResult(old, result));
      this.runner.close();
      this.host.toast(`已插入「${spec.label}」的结果到文末`, "ok");
    } catch (e) {
      // The panel stays so the result can still be copied.
      this.host.toast(`保存失败：${errText(e)}`, "error");
    }
  }

  async copy(): Promise<void> {
    const text = this.state.result;
    if (blank(text)) return;
    try {
      await this.host.copy(text);
      this.host.toast("结果已复制", "ok");
    } catch {
      this.host.toast("复制失败：系统剪贴板不可用，请用 Ctrl+C", "error");
    }
  }

  /** `path` already passed the vault-path rule (the panel checks citations). */
  openCited(path: string): void {
    this.host.openPath(path);
  }

  /** Whether the shown run can be saved as an action (a custom instruction). */
  canSave(): boolean {
    return this.state.spec?.id === "custom" && !!this.state.instruction;
  }

  async saveAsAction(): Promise<void> {
    const s = this.state;
    if (!s.spec || s.spec.id !== "custom" || !s.instruction) return;
    const instruction = s.instruction;
    const mode = s.spec.mode;
    const initial = Array.from(s.spec.hint.replace(/…$/, "")).slice(0, 12).join("");
    const answer = await this.host.prompt({
      title: "存为动作",
      description: "存下来之后，它会和内置动作并排出现在 AI 菜单里",
      placeholder: "给它起个短名字，比如「客户口吻」",
      initial,
      okText: "存",
      validate: (t) => (t.trim() === "" ? "起个名字" : null),
    });
    if (answer === null) return;
    const prefs = this.host.prefs();
    const r = addSavedAction(prefs.ai.actions, { label: answer, instruction, mode });
    if (!r.ok) {
      this.host.toast(r.message, "error");
      return;
    }
    this.host.setPrefs({ ...prefs, ai: { ...prefs.ai, actions: r.list } });
    this.host.toast(`已存为动作「${r.action.label}」`, "ok");
  }

  close(): void {
    this.runner.close();
  }
}
