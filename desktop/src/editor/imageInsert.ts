// Putting images into the text: a pasted or dropped file is stored by the
// owner and linked relative to the note; failures are toasts and leave the
// text unchanged.
import type { EditorView } from "@codemirror/view";
import { escapeLinkPath, relativeLink } from "./links";

export type ToastKind = "ok" | "error" | "info";

export function toast(msg: string, kind: ToastKind = "info"): void {
  window.dispatchEvent(new CustomEvent("pelnik-toast", { detail: { msg, kind } }));
}

/** The first image file of clipboard or drop data, or null. */
export function imageFileOf(data: DataTransfer | null | undefined): File | null {
  if (!data) return null;
  for (const f of Array.from(data.files ?? [])) {
    if (f.type.startsWith("image/")) return f;
  }
  for (const item of Array.from(data.items ?? [])) {
    if (item.kind === "file" && item.type.startsWith("image/")) {
      const f = item.getAsFile();
      if (f) return f;
    }
  }
  return null;
}

export type PasteImage = (file: File, notePath: string) => Promise<string | null | undefined>;

/** Stores `file` through `store` and inserts its link at `pos` (default: the selection start). */
export async function insertImageFile(
  view: EditorView,
  file: File,
  notePath: string | undefined,
  store: PasteImage | undefined,
  pos?: number,
): Promise<void> {
  if (!store) return toast("这个视图不支持插入图片", "error");
  if (!file.type.startsWith("image/")) {
    return toast(`剪贴板里的不是图片（${file.type || "未知类型"}）`, "error");
  }
  if (!notePath) return toast("先打开或新建一篇笔记，图片才知道该存到哪", "error");
  try {
    const stored = await store(file, notePath);
    if (!stored) return toast("图片没能存进笔记库（可能是没有写入权限）", "error");
    const text = `![](${escapeLinkPath(relativeLink(notePath, stored))})`;
    const at = Math.min(pos ?? view.state.selection.main.from, view.state.doc.length);
    view.dispatch({
      changes: { from: at, insert: text },
      selection: { anchor: at + text.length },
      scrollIntoView: true,
      userEvent: "input.paste",
    });
    view.focus();
  } catch (err) {
    toast(`插入图片失败：${err instanceof Error ? err.message : String(err)}`, "error");
  }
}

/** The stored file's name without its last extension. */
function baseName(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1).replace(/\.[A-Za-z0-9]+$/, "");
}

/** Lets the owner pick and store an image, then replaces the selection by its link. */
export async function insertImageFromDialog(
  view: EditorView,
  notePath: string | undefined,
  pick: ((notePath: string) => Promise<string | null | undefined>) | undefined,
): Promise<void> {
  if (!pick || !notePath) return;
  try {
    const stored = await pick(notePath);
    if (!stored) return;
    const text = `![${baseName(stored)}](${escapeLinkPath(relativeLink(notePath, stored))})`;
    const { from, to } = view.state.selection.main;
    view.dispatch({
      changes: { from, to, insert: text },
      selection: { anchor: from + text.length },
      scrollIntoView: true,
    });
  } catch (err) {
    toast(`插入图片失败：${err instanceof Error ? err.message : String(err)}`, "error");
  }
}
