// Export of the open note to PDF: the note rendered by the sanitising
// reading pipeline into a print-only container, then either the desktop
// shell's direct export or the web view's print panel.

import { escapeHtml, renderMarkdown } from "../editor/render";
import { resolveImages } from "../editor/ReadingView";
import type { ResolveImage } from "../editor/imageCache";
import type { LarkoShell } from "../sync/shell";
import { bridgeErrorText } from "../sync/shell";
import { headingMatchesName, pathTitle } from "../views/titles";
import type { ToastFn } from "../workspace/toasts";

export interface PdfExportDeps {
  shell: LarkoShell | null;
  toast: ToastFn;
  resolveImage?: ResolveImage;
  print?: () => void;
  frames?: () => Promise<void>;
}

function twoFrames(): Promise<void> {
  return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
}

/** The HTML of the printed note: its title as first heading unless the note starts with it. */
export function printHtml(path: string, text: string): string {
  const title = pathTitle(path);
  const body = renderMarkdown(text);
  return headingMatchesName(title, text) ? body : `<h1>${escapeHtml(title)}</h1>` + body;
}

export async function exportPdf(note: { path: string; text: string } | null, deps: PdfExportDeps): Promise<void> {
  if (!note) return;
  const print = deps.print ?? (() => window.print());
  const openPanel = () => {
    try {
      print();
    } catch (e) {
      deps.toast(`导出失败：${bridgeErrorText(e)}`, "error");
    }
  };
  const doc = document.createElement("div");
  doc.id = "print-doc";
  doc.className = "md-preview print-doc";
  // renderMarkdown sanitises; the title is escaped.
  doc.innerHTML = printHtml(note.path, note.text);
  document.body.appendChild(doc);
  const rootEl = document.documentElement;
  rootEl.classList.add("printing");
  try {
    try {
      await resolveImages(doc, note.path, deps.resolveImage);
      // Pictures are printed only once their bytes are decoded.
      await Promise.all(Array.from(doc.querySelectorAll("img")).map((img) => img.decode?.().catch(() => undefined)));
      await (deps.frames ?? twoFrames)();
      const shell = deps.shell;
      if (!shell) {
        openPanel();
        return;
      }
      const supported = await shell.invoke<boolean>("export_pdf_supported");
      if (!supported) {
        deps.toast("这个平台还没有原生导出，已打开打印面板（在里面选「另存为 PDF」）", "ok");
        openPanel();
        return;
      }
      const path = await shell.invoke<string | null>(
        "save",
        { title: "导出为 PDF", defaultPath: pathTitle(note.path) + ".pdf", filters: [{ name: "PDF", extensions: ["pdf"] }] },
        "dialog",
      );
      if (!path) return;
      await shell.invoke("export_pdf", { path });
      deps.toast(`已导出 PDF：${path}`, "ok");
    } catch (e) {
      deps.toast(`导出 PDF 失败：${bridgeErrorText(e)}；已改用打印面板`, "error");
      openPanel();
    }
  } finally {
    rootEl.classList.remove("printing");
    doc.remove();
  }
}
