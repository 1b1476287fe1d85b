// The assistant in the workspace: its settings block, the palette commands,
// the status-bar "AI" menu, the note menu's tidy and AI entries, the editor's
// context-menu entries and selection hook, the result panel below the editor
// pane, and the automatic reading density.

import { useEffect, useRef, useState, useSyncExternalStore, type ReactElement } from "react";
import { aiMenuItems } from "../editor/commands/menu";
import type { SelectionAccess } from "../editor/MarkdownEditor";
import { dailyPath } from "../daily/daily";
import {
  registerCommand,
  registerEditorExtras,
  registerPaneItem,
  registerSettingsSection,
  noteInEditor,
  registerStatusItem,
  registry,
  type HostContext,
} from "../host/registry";
import { SwitchRow } from "../settings/SettingsDialog";
import { applyAppearance } from "../workspace/appearance";
import { Icon } from "../ui/Icon";
import { MenuLayer, type MenuAnchor, type MenuEntry } from "../ui/menus";
import { AiResultPanel } from "./AiResultPanel";
import { chat, isAiConfigured, probe, streamChat } from "./client";
import { AiController, type AiHost } from "./controller";
import { density } from "./text-tools";
import "./ai.css";

// The main editor's selection hook; the editor registers it when it mounts.
let mainSelection: SelectionAccess | null = null;
const exposeSelection = (access: SelectionAccess | null) => {
  mainSelection = access;
};

// The workspace the assistant works in: every entry point binds the current one first.
let current: HostContext | null = null;

/** The application as the assistant sees it, read from the bound workspace at each call. */
function liveHost(): AiHost {
  const c = () => current!;
  const m = () => current!.model;
  return {
    prefs: () => m().prefs,
    setPrefs: (p) => m().setPreferences(p),
    openSettings: () => m().setSettingsOpen(true),
    toast: (msg, kind) => m().ops.toast(msg, kind),
    prompt: (o) => m().ops.prompt(o),
    mainNote: () => m().mainNote,
    selection: () => mainSelection,
    transformNote: (path, fn) => m().ops.transformNote(path, fn),
    noteText: (path) => {
      const model = m();
      if (model.mainNote?.path === path) return model.mainNote.text;
      if (model.splitNote?.path === path) return model.splitNote.text;
      return model.contentIndex.entryOf(path)?.content ?? null;
    },
    openPath: (path) => c().openFile(path),
    openDaily: async () => {
      const ctx = c();
      const cmd = registry.commands.find((x) => x.id === "daily");
      if (!cmd || ctx.model.placeholder) return null;
      await cmd.run(ctx);
      const path = dailyPath(new Date());
      const there = await ctx.model.io.exists(ctx.model.root, path).catch(() => false);
      return there ? path : null;
    },
    notes: () => {
      const model = m();
      return model.contentIndex.docs.map((d) => ({
        path: d.path,
        content: d.content,
        mtime: model.mtimeOf(d.path) ?? model.contentIndex.entryOf(d.path)?.mtime ?? 0,
      }));
    },
    copy: async (text) => {
      if (!navigator.clipboard) throw new Error("no clipboard");
      await navigator.clipboard.writeText(text);
    },
    chat: (s, messages) => chat(s, messages),
  };
}

/** The application's one assistant. */
export const aiController = new AiController(liveHost(), (s, messages, o) => streamChat(s, messages, { onPiece: o.onPiece, signal: o.signal }));

function bind(ctx: HostContext): AiController {
  current = ctx;
  aiController.setVault(ctx.model.placeholder ? null : ctx.model.vault?.id);
  return aiController;
}

/**
 * The assistant for another layout (the phone's): its menu entries, running
 * one by id, the local tidy. The result panel and the reading density come
 * with `PaneItems` of the host.
 */
export function assistantFor(ctx: HostContext) {
  const ai = bind(ctx);
  return {
    actions: ai.menuEntries(),
    run: (id: string) => void bind(ctx).run(id),
    tidy: () => bind(ctx).tidyNote(),
  };
}

// Beside a note in the editor: not while a file viewer or a stage view (the graph) is shown.
const noteShown = noteInEditor;

/** The AI entries for the menus, followed by the local tidy where the menu offers it. */
function aiEntries(ctx: HostContext, withTidy: boolean): MenuEntry[] {
  const ai = bind(ctx);
  const hasSelection = !!mainSelection?.get()?.text.trim();
  const items = aiMenuItems(ai.menuEntries(), hasSelection, (id) => void bind(ctx).run(id));
  if (withTidy) {
    items.push({ type: "sep", id: "s-tidy" });
    items.push({ id: "tidy", label: "整理排版", hint: "本地规则，不联网", run: () => bind(ctx).tidyNote() });
  }
  return items;
}

// ---- palette and note menu

registerCommand({
  id: "tidy",
  title: "整理排版（本地规则）",
  icon: "text-format",
  menus: ["note"],
  order: 20,
  when: noteShown,
  run: (ctx) => bind(ctx).tidyNote(),
});

registerCommand({
  id: "ai",
  title: "AI 助手",
  icon: "sparkle",
  menus: ["note"],
  order: 21,
  hidden: true,
  when: noteShown,
  submenu: (ctx) => aiEntries(ctx, false),
  run: () => undefined,
});

for (const [id, action, title] of [
  ["ai-proofread", "proofread", "AI 校对选中的文字"],
  ["ai-polish", "polish", "AI 润色选中的文字"],
  ["ai-summary", "summarize", "AI 写摘要"],
  ["ai-custom", "custom", "AI 自定义指令（你说要怎么处理）"],
  ["ai-ask-note", "ask-note", "AI 问这篇笔记"],
  ["ai-ask-vault", "ask-vault", "AI 问整个笔记库（本机先检索，答案标出处）"],
] as const) {
  registerCommand({ id, title, when: noteShown, run: (ctx) => bind(ctx).run(action) });
}

// ---- editor

registerEditorExtras({
  id: "ai",
  props: (ctx) => ({
    aiActions: bind(ctx).menuEntries(),
    onAi: (id: string) => void bind(ctx).run(id),
    onTidy: () => bind(ctx).tidyNote(),
    exposeSelection,
  }),
});

// ---- status bar

function AiStatusItem({ ctx }: { ctx: HostContext }): ReactElement {
  const [anchor, setAnchor] = useState<MenuAnchor | null>(null);
  return (
    <>
      <button
        type="button"
        className="st-item st-ai"
        title="AI：校对、润色、精简、写摘要…（替换类动作要先选中一段文字）"
        onMouseDown={(e) => e.preventDefault()}
        onClick={(e) => {
          const r = e.currentTarget.getBoundingClientRect();
          setAnchor({ x: r.left, y: r.top, flipY: r.top, items: aiEntries(ctx, true) });
        }}
      >
        <Icon name="sparkle" size={14} /> AI
      </button>
      <MenuLayer anchor={anchor} onClose={() => setAnchor(null)} />
    </>
  );
}

registerStatusItem({ id: "ai", order: 10, when: noteShown, render: (ctx) => <AiStatusItem ctx={ctx} /> });

// ---- result panel and reading density

const DENSITY_VARS = ["--fs-body", "--measure", "--lh-body"] as const;

/** While the preference is on and a note is open, the note's density sets the reading variables. */
function useAutoDensity(ctx: HostContext) {
  const { model } = ctx;
  const on = model.prefs.autoDensity && !!model.mainNote;
  const text = on ? model.mainNote!.text : null;
  const applied = useRef(false);
  useEffect(() => {
    const root = document.documentElement;
    if (text !== null) {
      const d = density(text);
      root.style.setProperty(DENSITY_VARS[0], d.fontSize + "px");
      root.style.setProperty(DENSITY_VARS[1], d.measure + "px");
      root.style.setProperty(DENSITY_VARS[2], String(d.lineHeight));
      root.style.setProperty("--auto-density", d.tier);
      applied.current = true;
    } else if (applied.current) {
      applied.current = false;
      root.style.removeProperty("--auto-density");
      applyAppearance(model.appearance);
    }
  }, [text, model.appearance]);
  useEffect(
    () => () => {
      if (!applied.current) return;
      applied.current = false;
      document.documentElement.style.removeProperty("--auto-density");
      applyAppearance(model.appearance);
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );
}

function AiPane({ ctx }: { ctx: HostContext }): ReactElement | null {
  const ai = bind(ctx);
  const s = useSyncExternalStore(ai.subscribe, ai.getState);
  useAutoDensity(ctx);
  // A heading edit may rename the note while its answer streams in.
  const onMoves = ctx.model.ops?.onMoves;
  useEffect(() => onMoves?.((moves) => aiController.notesMoved(moves)), [onMoves]);
  // So may the user: the editor keeps its identity when its note is renamed or moved.
  const shown = useRef<{ key: string; path: string } | null>(null);
  const { mainKey, mainNote } = ctx.model;
  useEffect(() => {
    const was = shown.current;
    const now = mainNote ? { key: mainKey, path: mainNote.path } : null;
    if (was && now && was.key === now.key && was.path !== now.path) aiController.notesMoved([{ from: was.path, to: now.path }]);
    shown.current = now;
  }, [mainKey, mainNote]);
  if (!s.spec) return null;
  return (
    <AiResultPanel
      spec={s.spec}
      source={s.source}
      result={s.result}
      busy={s.busy}
      error={s.error}
      scope={s.scope}
      onApply={() => void bind(ctx).apply()}
      onRetry={() => bind(ctx).retry()}
      onCopy={() => void bind(ctx).copy()}
      onOpenNote={(p) => bind(ctx).openCited(p)}
      onSaveAction={ai.canSave() ? () => void bind(ctx).saveAsAction() : undefined}
      onClose={() => ai.close()}
    />
  );
}

registerPaneItem({ id: "ai-result", render: (ctx) => <AiPane ctx={ctx} /> });

// ---- settings

function AiSettings({ ctx }: { ctx: HostContext }): ReactElement {
  const { model } = ctx;
  const prefs = model.prefs;
  const ai = prefs.ai;
  const [test, setTest] = useState<{ busy: boolean; ok?: boolean; text?: string }>({ busy: false });
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );
  const setAi = (patch: Partial<typeof ai>) => model.setPreferences({ ...prefs, ai: { ...ai, ...patch } });
  const runTest = async () => {
    if (!isAiConfigured(ai)) {
      setTest({ busy: false, ok: false, text: "接口地址与模型名都要填" });
      return;
    }
    setTest({ busy: true });
    try {
      const answer = await probe({ ...ai, temperature: 0 });
      if (alive.current) setTest({ busy: false, ok: true, text: "通了，模型回：" + Array.from(answer).slice(0, 20).join("") });
    } catch (e) {
      if (alive.current) setTest({ busy: false, ok: false, text: e instanceof Error ? e.message : String(e) });
    }
  };
  const field = (label: string, hint: string, input: ReactElement) => (
    <div className="set-row">
      <div className="set-label">
        <div className="set-name">{label}</div>
        <div className="set-hint">{hint}</div>
      </div>
      <div className="set-control">{input}</div>
    </div>
  );
  return (
    <div className="ai-settings">
      <div className="set-note">
        任何 <b>OpenAI 兼容</b>接口都能用：官方、中转、或本机跑的 Ollama / LM Studio。 Key 只存在这台设备上，<b>不会随笔记同步</b>。 校对 / 润色这类动作默认
        <b>只发送你选中的那段文字</b>，结果先给对照预览， 点「应用」才写进笔记。
      </div>
      {field(
        "接口地址",
        "填厂商给的接口地址（DeepSeek / OpenAI / 硅基流动…），写不写 /v1 都认； 本机 Ollama 填 http://localhost:11434/v1",
        <input
          type="text"
          className="set-input"
          aria-label="接口地址"
          placeholder="https://api.deepseek.com/v1"
          spellCheck={false}
          value={ai.baseUrl}
          onChange={(e) => setAi({ baseUrl: e.target.value })}
        />,
      )}
      {field(
        "API Key",
        "本机跑的模型通常不需要，可以留空",
        <input
          type="password"
          className="set-input"
          aria-label="API Key"
          placeholder="sk-…"
          autoComplete="off"
          spellCheck={false}
          value={ai.apiKey}
          onChange={(e) => setAi({ apiKey: e.target.value })}
        />,
      )}
      {field(
        "模型",
        "厂商文档里那个模型名，例：deepseek-chat / gpt-4o-mini / qwen2.5:7b",
        <input
          type="text"
          className="set-input"
          aria-label="模型"
          placeholder="deepseek-chat"
          spellCheck={false}
          value={ai.model}
          onChange={(e) => setAi({ model: e.target.value })}
        />,
      )}
      <div className="set-row">
        <div className="set-label">
          {test.text ? (
            <div className={"ai-test " + (test.ok ? "ok" : "fail")} role="status">
              {test.text}
            </div>
          ) : null}
        </div>
        <div className="set-control">
          <button type="button" className="btn" disabled={test.busy} onClick={() => void runTest()}>
            {test.busy ? "测试中…" : "测试连通性"}
          </button>
        </div>
      </div>
      <SwitchRow
        label="按内容自动调整阅读密度"
        hint="代码表格多就收紧字号、放宽行宽；短句清单多就字大行疏。纯本地规则（不调模型），同一篇每次结果一样"
        checked={prefs.autoDensity}
        onChange={(v) => model.setPreferences({ ...prefs, autoDensity: v })}
      />
      {ai.actions.length > 0 ? (
        <div className="ai-saved" aria-label="存下的动作">
          {ai.actions.map((a) => (
            <div key={a.id} className="set-row">
              <div className="set-label">
                <div className="set-name">{a.label}</div>
                <div className="set-hint">{a.instruction}</div>
              </div>
              <div className="set-control">
                <button
                  type="button"
                  className="btn"
                  aria-label={"删除动作 " + a.label}
                  onClick={() => setAi({ actions: ai.actions.filter((x) => x.id !== a.id) })}
                >
                  删除
                </button>
              </div>
            </div>
          ))}
        </div>
      ) : null}
    </div>
  );
}

registerSettingsSection({ id: "ai", title: "AI", render: (ctx) => <AiSettings ctx={ctx} /> });
