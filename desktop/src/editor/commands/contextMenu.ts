// Building the editor's context menu at a place of the page, and the
// clipboard handlers behind its entries.
import type { EditorView } from "@codemirror/view";
import type { MenuEntry } from "../../ui/menus";
import { insertImageFile, toast, type PasteImage } from "../imageInsert";
import { cellAddress, focusCell, selectFirstHeaderCell, tableOp } from "../table/widget";
import { runCommand } from "./apply";
import { editorMenuItems, type AiMenuAction } from "./menu";
import { clearFormat, externalLink, headingLevel, insertText, snippetCommand, stripMarkdown, wikiLink, type SnippetKind } from "./text";
import { applyFormat } from "./apply";
import { getShell } from "../../sync/shell";

export const COPY_FAILED = "复制失败：系统剪贴板不可用，请用 Ctrl+C";
export const READ_FAILED = "读不到剪贴板内容，请直接用 Ctrl+V 粘贴";

export interface MenuHost {
  view: EditorView;
  mode: "edit" | "read";
  readOnly: boolean;
  /** The rendered page of the read view. */
  page: HTMLElement | null;
  notePath?: string;
  aiActions?: unknown[];
  onAi?: (id: string) => void;
  onTidy?: () => void;
  onPasteImage?: PasteImage;
  canInsertImage: boolean;
  insertImage: () => void;
  openLink: (href: string) => void;
}

async function writeClipboard(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    toast(COPY_FAILED, "error");
    return false;
  }
}

// In the desktop program the page's scripts cannot read the clipboard (a
// running note's frame must not); the menu reads it through the shell, which
// answers the app's own page right after the user's click.
async function readClipboard(): Promise<string | null> {
  try {
    const shell = getShell();
    if (shell) return (await shell.invoke<string | null>("read_clipboard_text", {}, "window")) ?? "";
    return await navigator.clipboard.readText();
  } catch {
    toast(READ_FAILED, "error");
    return null;
  }
}

function isAiAction(a: unknown): a is AiMenuAction {
  return !!a && typeof a === "object" && typeof (a as AiMenuAction).id === "string" && typeof (a as AiMenuAction).label === "string";
}

/** Reads an image from the clipboard and inserts it as a pasted one. */
export async function insertClipboardImage(view: EditorView, notePath: string | undefined, store: PasteImage | undefined) {
  let items: ClipboardItems;
  try {
    const shell = getShell();
    if (shell) {
      const png = await shell.invoke<string | null>("read_clipboard_image", {}, "window");
      if (!png) {
        toast("剪贴板里没有图片", "error");
        return;
      }
      const bytes = Uint8Array.from(atob(png), (c) => c.charCodeAt(0));
      await insertImageFile(view, new File([bytes], "clipboard.png", { type: "image/png" }), notePath, store);
      return;
    }
    items = await navigator.clipboard.read();
  } catch (e) {
    toast(`读不到剪贴板：${e instanceof Error ? e.message : String(e)}`, "error");
    return;
  }
  for (const item of items) {
    const type = item.types.find((t) => t.startsWith("image/"));
    if (!type) continue;
    const blob = await item.getType(type);
    const sub = type.slice(6).split("+")[0] || "png";
    await insertImageFile(view, new File([blob], `clipboard.${sub}`, { type }), notePath, store);
    return;
  }
  toast("剪贴板里没有图片", "error");
}

/** The menu entries for a right-click on `target`. */
export function contextMenuFor(host: MenuHost, target: Element, at: { x: number; y: number }): MenuEntry[] {
  const { view } = host;
  const edit = host.mode === "edit";
  const cellEl = edit ? target.closest<HTMLElement>(".cm-live-tbl th, .cm-live-tbl td") : null;
  const cell = cellEl ? cellAddress(view, cellEl) : null;
  const winSel = target.ownerDocument.getSelection();
  let savedRange: Range | null = null;
  if (cellEl && winSel && winSel.rangeCount > 0 && cellEl.contains(winSel.getRangeAt(0).startContainer)) {
    savedRange = winSel.getRangeAt(0).cloneRange();
  }
  if (edit && !cell && view.state.selection.main.empty) {
    const pos = view.posAtCoords(at);
    if (pos !== null) view.dispatch({ selection: { anchor: pos } });
  }
  const link = target.closest("[data-href], a[href]");
  const linkHref = link ? (link.getAttribute("data-href") ?? link.getAttribute("href")) : null;
  const img = target.closest("img");
  const imageSrc = img ? (img.getAttribute("data-src") ?? img.getAttribute("src")) : null;
  const hasSelection = cell
    ? !!savedRange && !savedRange.collapsed
    : host.mode === "read"
      ? !!winSel && !winSel.isCollapsed
      : !view.state.selection.main.empty;
  const readOnly = host.mode === "read" || host.readOnly;

  const restoreCell = () => {
    if (!cellEl) return;
    cellEl.focus();
    const sel = cellEl.ownerDocument.getSelection();
    if (!sel) return;
    sel.removeAllRanges();
    if (savedRange) sel.addRange(savedRange);
    else {
      const r = cellEl.ownerDocument.createRange();
      r.selectNodeContents(cellEl);
      r.collapse(false);
      sel.addRange(r);
    }
  };
  const selectedText = () => {
    if (cell) return savedRange?.toString() ?? "";
    if (host.mode === "read") return winSel?.toString() ?? "";
    const { from, to } = view.state.selection.main;
    return view.state.sliceDoc(from, to);
  };

  return editorMenuItems(
    {
      hasSelection,
      linkHref,
      imageSrc,
      canInsertImage: host.canInsertImage,
      readOnly,
      aiActions: (host.aiActions ?? []).filter(isAiAction),
      tableCell: cell,
    },
    {
      tableOp: cell ? (op) => tableOp(view, cell, op) : undefined,
      ai: host.onAi,
      tidy: host.onTidy,
      format: (key) => applyFormat(view, key),
      heading: (n) => runCommand(view, headingLevel(n)),
      insertBlock: (kind: SnippetKind) => {
        runCommand(view, snippetCommand(kind));
        if (kind === "table") selectFirstHeaderCell(view, view.state.selection.main.head - 2);
      },
      insertImage: host.insertImage,
      insertClipboardImage: () => void insertClipboardImage(view, host.notePath, host.onPasteImage),
      link: () => runCommand(view, wikiLink),
      externalLink: () => runCommand(view, externalLink),
      clearFormat: () => runCommand(view, clearFormat),
      cut: () => {
        const text = selectedText();
        if (!text) return;
        void writeClipboard(text).then((ok) => {
          if (!ok) return;
          if (cell) {
            restoreCell();
            cellEl!.ownerDocument.execCommand("delete");
          } else {
            const { from, to } = view.state.selection.main;
            view.dispatch({ changes: { from, to }, selection: { anchor: from }, userEvent: "delete.cut" });
            view.focus();
          }
        });
      },
      copy: () => {
        const text = selectedText();
        if (text) void writeClipboard(text);
      },
      paste: () =>
        void readClipboard().then((text) => {
          if (text === null) return;
          if (cell) {
            restoreCell();
            cellEl!.ownerDocument.execCommand("insertText", false, text.replace(/\r?\n/g, " "));
          } else runCommand(view, insertText(text));
        }),
      pastePlain: () =>
        void readClipboard().then((text) => {
          if (text !== null) runCommand(view, insertText(stripMarkdown(text)));
        }),
      selectAll: () => {
        if (cell && cellEl) {
          focusCell(view, { ...cell, caret: "all" });
        } else if (host.mode === "read" && host.page) {
          const r = host.page.ownerDocument.createRange();
          r.selectNodeContents(host.page);
          winSel?.removeAllRanges();
          winSel?.addRange(r);
        } else {
          view.dispatch({ selection: { anchor: 0, head: view.state.doc.length } });
          view.focus();
        }
      },
      openLink: host.openLink,
      copyToClipboard: (text) => void writeClipboard(text),
    },
  );
}
