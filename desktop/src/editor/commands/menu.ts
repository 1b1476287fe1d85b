// The editor's context menu as data: the full menu of a writable editor,
// the short one of the read view, and the one of a table cell.
import type { MenuEntry, MenuItem } from "../../ui/menus";
import { tableMenuItems, type TableCellAddress, type TableOpName } from "../table/model";
import type { SnippetKind } from "./text";

export interface AiMenuAction {
  id: string;
  label: string;
  hint?: string;
  group?: string;
  needsSelection?: boolean;
}

export interface MenuContext {
  hasSelection: boolean;
  linkHref?: string | null;
  imageSrc?: string | null;
  canInsertImage: boolean;
  readOnly: boolean;
  aiActions?: AiMenuAction[] | null;
  tableCell?: TableCellAddress | null;
}

export interface MenuHandlers {
  tableOp?: (op: TableOpName) => void;
  ai?: (actionId: string) => void;
  tidy?: () => void;
  format: (key: string) => void;
  heading: (level: number) => void;
  insertBlock: (kind: SnippetKind) => void;
  insertImage: () => void;
  insertClipboardImage: () => void;
  link: () => void;
  externalLink: () => void;
  clearFormat: () => void;
  cut: () => void;
  copy: () => void;
  paste: () => void;
  pastePlain: () => void;
  selectAll: () => void;
  openLink: (href: string) => void;
  copyToClipboard: (text: string) => void;
}

const sep = (id: string): MenuEntry => ({ type: "sep", id });

export function aiMenuItems(actions: AiMenuAction[], hasSelection: boolean, run: (id: string) => void): MenuEntry[] {
  const out: MenuEntry[] = [];
  actions.forEach((a, i) => {
    if (i > 0 && (a.group ?? "") !== (actions[i - 1].group ?? "")) out.push(sep(`s-ai-${a.group || "x"}`));
    out.push({ id: `ai-${a.id}`, label: a.label, hint: a.hint, disabled: !!a.needsSelection && !hasSelection, run: () => run(a.id) });
  });
  return out;
}

export function editorMenuItems(ctx: MenuContext, h: MenuHandlers): MenuEntry[] {
  const out: MenuEntry[] = [];
  const noSel = !ctx.hasSelection;
  const linkEntries = () => {
    if (!ctx.linkHref) return;
    const href = ctx.linkHref;
    out.push(
      { id: "open-link", label: "打开链接", icon: "external-link", run: () => h.openLink(href) },
      { id: "copy-link", label: "复制链接地址", icon: "copy", run: () => h.copyToClipboard(href) },
      sep("s-link"),
    );
  };
  const cut: MenuItem = { id: "cut", label: "剪切", icon: "cut", shortcut: "Ctrl+X", disabled: noSel, run: h.cut };
  const copy: MenuItem = { id: "copy", label: "复制", icon: "copy", shortcut: "Ctrl+C", disabled: noSel, run: h.copy };
  const paste: MenuItem = { id: "paste", label: "粘贴", icon: "paste", shortcut: "Ctrl+V", run: h.paste };

  if (ctx.tableCell && !ctx.readOnly) {
    out.push(...(tableMenuItems(ctx.tableCell, (op) => h.tableOp?.(op)) as MenuEntry[]));
    linkEntries();
    out.push(cut, copy, paste, { id: "select-all", label: "全选本格", icon: "select-all", shortcut: "Ctrl+A", run: h.selectAll });
    return out;
  }

  linkEntries();
  if (ctx.imageSrc) {
    const src = ctx.imageSrc;
    out.push({ id: "copy-img-path", label: "复制图片路径", icon: "copy", run: () => h.copyToClipboard(src) }, sep("s-img"));
  }
  if (!ctx.readOnly && ctx.aiActions?.length && h.ai) {
    const ai = h.ai;
    out.push({ id: "ai", label: "AI 助手", icon: "sparkle", submenu: aiMenuItems(ctx.aiActions, ctx.hasSelection, ai) });
    if (h.tidy) out.push({ id: "tidy", label: "整理排版（本地规则）", icon: "text-format", run: h.tidy });
    out.push(sep("s-ai"));
  }
  if (!ctx.readOnly) {
    const f = (id: string, label: string, icon: string, shortcut?: string): MenuItem => ({ id, label, icon, shortcut, run: () => h.format(id) });
    const block = (id: SnippetKind, label: string, icon: string): MenuItem => ({ id, label, icon, run: () => h.insertBlock(id) });
    out.push(
      { id: "link", label: "新增链接", icon: "link-plus", run: h.link },
      { id: "ext-link", label: "新增外部链接", icon: "external-link", run: h.externalLink },
      sep("s1"),
      {
        id: "text-format",
        label: "文本格式",
        icon: "text-format",
        submenu: [
          f("b", "加粗", "bold", "Ctrl+B"),
          f("i", "斜体", "italic", "Ctrl+I"),
          f("strike", "删除线", "strikethrough"),
          f("mark", "高亮", "highlight"),
          f("code", "行内代码", "code"),
          sep("s-tf"),
          { id: "clear", label: "清除格式", icon: "clear-format", disabled: noSel, run: h.clearFormat },
        ],
      },
      {
        id: "para",
        label: "段落设置",
        icon: "paragraph",
        submenu: [
          { id: "p", label: "正文", icon: "paragraph", run: () => h.heading(0) },
          ...[1, 2, 3, 4, 5, 6].map((n): MenuItem => ({ id: `h${n}`, label: `标题 ${n}`, icon: "heading", run: () => h.heading(n) })),
          sep("s-para"),
          { id: "quote", label: "引用", icon: "quote", run: () => h.format("q") },
          { id: "ul", label: "无序列表", icon: "list-ul", run: () => h.format("ul") },
          { id: "ol", label: "有序列表", icon: "list-ol", run: () => h.format("ol") },
          { id: "task", label: "任务列表", icon: "task", run: () => h.format("task") },
          block("codeblock", "代码块", "code-block"),
        ],
      },
      {
        id: "insert",
        label: "插入",
        icon: "insert",
        submenu: [
          { id: "image", label: "图片…", icon: "image", disabled: !ctx.canInsertImage, run: h.insertImage },
          { id: "clip-image", label: "剪贴板里的图片", icon: "paste", disabled: !ctx.canInsertImage, run: h.insertClipboardImage },
          block("table", "表格", "table"),
          block("hr", "分隔线", "minus"),
          block("callout", "标注", "callout"),
          sep("s-ins"),
          block("date", "当前日期", "calendar"),
          block("time", "当前时间", "calendar"),
        ],
      },
      sep("s2"),
      cut,
    );
  }
  out.push(copy);
  if (!ctx.readOnly) {
    out.push(paste, { id: "paste-plain", label: "以纯文本形式粘贴", icon: "paste-text", shortcut: "Ctrl+Shift+V", run: h.pastePlain });
  }
  out.push({ id: "select-all", label: "全选", icon: "select-all", shortcut: "Ctrl+A", run: h.selectAll });
  return out;
}
