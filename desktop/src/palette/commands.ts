// The palette's command list and its keyboard shortcuts. A command shows
// only when its condition holds and its feature is there to run it: either an
// action the workspace hands in, or a command a feature registered under the
// same id. Commands of other features follow the listed ones.

import { useEffect, useRef } from "react";
import type { PaletteState } from "../host/services";
import type { PaletteCommand, PaletteMode } from "./fuzzy";


type Cond = (s: PaletteState) => boolean;
const always: Cond = () => true;
const vault: Cond = (s) => s.vaultActive;
const note: Cond = (s) => s.noteOpen;

/** The listed commands in their order: id, label (by state) and condition. */
export const LISTED: readonly { id: string; label: (s: PaletteState) => string; when: Cond }[] = [
  { id: "new-note", label: () => "新建笔记", when: always },
  { id: "new-folder", label: () => "新建文件夹", when: always },
  { id: "import-obsidian", label: () => "从 Obsidian 导入", when: always },
  { id: "daily", label: () => "打开今日笔记", when: always },
  { id: "graph", label: () => "打开图谱视图", when: always },
  { id: "sync-status", label: () => "同步状态（哪些还没上去）", when: vault },
  { id: "split", label: (s) => (s.splitOpen ? "关闭左右分栏" : "左右分栏（当前笔记的实时预览）"), when: always },
  { id: "from-template", label: () => "从模板新建笔记", when: always },
  { id: "toggle-theme", label: (s) => (s.theme === "light" ? "切换到深色主题" : "切换到浅色主题"), when: always },
  { id: "add-device", label: () => "添加设备（配对码）", when: (s) => s.signedIn },
  { id: "settings", label: () => "设置", when: always },
  { id: "trash", label: () => "打开回收站", when: vault },
  { id: "tags", label: () => "打开标签面板", when: vault },
  { id: "tidy", label: () => "整理排版（本地规则，不联网）", when: note },
  { id: "history", label: () => "查看文件历史（找回误改的内容）", when: note },
  { id: "ai-proofread", label: () => "AI 校对选中的文字", when: note },
  { id: "ai-polish", label: () => "AI 润色选中的文字", when: note },
  { id: "ai-summary", label: () => "AI 写摘要", when: note },
  { id: "ai-custom", label: () => "AI 自定义指令（你说要怎么处理）", when: note },
  { id: "ai-ask-note", label: () => "AI 问这篇笔记", when: note },
  { id: "ai-ask-vault", label: () => "AI 问整个笔记库（本机先检索，答案标出处）", when: note },
  { id: "check-update", label: (s) => "检查更新（当前 v" + (s.version ?? "") + "）", when: (s) => s.version !== null },
];

const LISTED_IDS = new Set(LISTED.map((c) => c.id));

/**
 * The palette's commands: the listed ones whose condition holds and that have
 * something to run (`actions` first, else a registered command of that id),
 * then every other registered command.
 */
export function paletteCommands(state: PaletteState, actions: Partial<Record<string, () => void>>, registered: readonly PaletteCommand[] = []): PaletteCommand[] {
  const byId = new Map(registered.map((c) => [c.id, c]));
  const out: PaletteCommand[] = [];
  for (const c of LISTED) {
    if (!c.when(state)) continue;
    const run = actions[c.id] ?? byId.get(c.id)?.run;
    if (run) out.push({ id: c.id, label: c.label(state), run });
  }
  for (const c of registered) if (!LISTED_IDS.has(c.id)) out.push(c);
  return out;
}

const MODE_KEYS: Record<string, PaletteMode> = { k: "search", o: "switcher", p: "commands" };

/** Ctrl/Cmd + K, O, P open the palette's modes (with a vault); Ctrl/Cmd + "," the settings. */
export function paletteKeyAction(e: Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey">, vaultActive: boolean): PaletteMode | "settings" | null {
  if (!(e.ctrlKey || e.metaKey)) return null;
  const k = e.key.toLowerCase();
  if (k === ",") return "settings";
  const mode = MODE_KEYS[k];
  return mode && vaultActive ? mode : null;
}

export function usePaletteKeys(vaultActive: boolean, open: (m: PaletteMode) => void, openSettings: () => void): void {
  const live = useRef({ vaultActive, open, openSettings });
  live.current = { vaultActive, open, openSettings };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const a = paletteKeyAction(e, live.current.vaultActive);
      if (!a) return;
      e.preventDefault();
      if (a === "settings") live.current.openSettings();
      else live.current.open(a);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
}
