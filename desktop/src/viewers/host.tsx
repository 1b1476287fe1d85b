// Shows a vault file that is not a note in its viewer: ".base" tables, HTML
// notes, PDFs and pictures. The file is read once when it is opened; the
// addresses made for its bytes are let go when the viewer closes.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { HostContext } from "../host/registry";
import { getShell } from "../sync/shell";
import * as N from "../workspace/noteOps";
import { errText } from "../workspace/errors";
import { openWithSystem } from "../attachments/service";
import { imageObjectUrl } from "../attachments/imageBlob";
import { BaseView } from "./base/BaseView";
import type { ListedFile } from "./base/base";
import { HtmlNoteView } from "./html/HtmlNoteView";
import { PdfViewer } from "./pdf/PdfViewer";
import { ImageViewer } from "./image/ImageViewer";

export type ViewerKind = "base" | "html" | "pdf" | "image";

export type OpenViewer =
  | { kind: "base"; path: string; text: string }
  | { kind: "html"; path: string; html: string }
  | { kind: "pdf"; path: string; url: string }
  | { kind: "image"; path: string; url: string };

const IMAGE_TYPES: Record<string, string> = {
  png: "image/png",
  jpg: "image/jpeg",
  jpeg: "image/jpeg",
  gif: "image/gif",
  webp: "image/webp",
  bmp: "image/bmp",
  svg: "image/svg+xml",
  avif: "image/avif",
};

export function viewerKind(path: string): ViewerKind | null {
  const ext = /\.([^./]+)$/.exec(path)?.[1]?.toLowerCase() ?? "";
  if (ext === "base") return "base";
  if (ext === "html" || ext === "htm") return "html";
  if (ext === "pdf") return "pdf";
  return Object.prototype.hasOwnProperty.call(IMAGE_TYPES, ext) ? "image" : null;
}

export function imageType(path: string): string {
  const ext = /\.([^./]+)$/.exec(path)?.[1]?.toLowerCase() ?? "";
  return IMAGE_TYPES[ext] ?? "image/" + ext;
}

/** The extensions the viewers take, lower case. */
export const VIEWER_EXTENSIONS = ["base", "html", "htm", "pdf", ...Object.keys(IMAGE_TYPES)];

function objectUrl(bytes: Uint8Array, type: string): string {
  return imageObjectUrl(bytes, type);
}

/** The system opener for a file of a folder vault inside the desktop shell, or none. */
function externalOpener(ctx: HostContext): ((path: string) => void) | undefined {
  const m = ctx.model;
  const root = m.placeholder ? null : m.root;
  if (!getShell() || !N.isFolderVault(root)) return undefined;
  return (path) => {
    const name = path.slice(path.lastIndexOf("/") + 1);
    openWithSystem(root.replace(/\/+$/, "") + "/" + path).then(
      (r) => {
        if (r === "obsidian") m.ops.toast(`「${name}」是 Obsidian 自己的格式，已交给 Obsidian 打开`, "ok");
        else if (r === "revealed") m.ops.toast(`系统里没有能打开「${name}」的程序，已在文件夹中定位`, "ok");
      },
      (e) => m.ops.toast(`无法打开：${errText(e)}`, "error"),
    );
  };
}

export function VaultFileViewer({ ctx, path, close }: { ctx: HostContext; path: string; close(): void }) {
  const kind = viewerKind(path);
  const [open, setOpen] = useState<OpenViewer | null>(null);
  const ctxRef = useRef(ctx);
  ctxRef.current = ctx;
  const assetUrls = useRef(new Map<string, string>());
  const m = ctx.model;
  const root = m.placeholder ? null : m.root;

  useEffect(() => {
    let gone = false;
    let made: string | null = null;
    const { ops } = ctxRef.current.model;
    void (async () => {
      if (!kind) return close();
      if (root === null) {
        if (kind === "image") ops.toast(`打不开这张图片：${path}`, "error");
        return close();
      }
      const io = ctxRef.current.model.io;
      try {
        let next: OpenViewer;
        if (kind === "base") next = { kind, path, text: await io.read(root, path) };
        else if (kind === "html") next = { kind, path, html: await io.read(root, path) };
        else {
          let bytes: Uint8Array;
          try {
            bytes = await io.readBinary(root, path);
          } catch (e) {
            if (kind === "image") {
              ops.toast(`打不开这张图片：${path}`, "error");
              if (!gone) close();
              return;
            }
            throw e;
          }
          made = objectUrl(bytes, kind === "pdf" ? "application/pdf" : imageType(path));
          next = { kind, path, url: made };
          if (gone) return;
          // A PDF or a picture stands in place of the note.
          ops.closeNote();
        }
        if (!gone) setOpen(next);
      } catch (e) {
        ops.toast(kind === "pdf" ? `打开 PDF 失败：${errText(e)}` : `打不开：${errText(e)}`, "error");
        if (!gone) close();
      }
    })();
    return () => {
      gone = true;
      if (made) URL.revokeObjectURL(made);
    };
  }, [kind, path, root, close]);

  useEffect(
    () => () => {
      for (const u of assetUrls.current.values()) URL.revokeObjectURL(u);
      assetUrls.current.clear();
    },
    [],
  );

  const filesKey = `${m.filesVersion}:${m.indexVersion}`;
  const isBase = kind === "base";
  const files = useMemo((): ListedFile[] => {
    if (!isBase) return [];
    const mm = ctxRef.current.model;
    // Notes' texts come from the content index; other files list with an empty text.
    return mm.allFiles.map((p) => {
      const e = mm.contentIndex.entryOf(p);
      return { path: p, content: e?.content ?? "", mtime: e?.mtime || mm.mtimeOf(p), size: e?.size };
    });
  }, [isBase, filesKey]);

  const resolveAsset = useCallback(async (p: string) => {
    const hit = assetUrls.current.get(p);
    if (hit) return hit;
    const mm = ctxRef.current.model;
    if (mm.placeholder) return null;
    const url = objectUrl(await mm.io.readBinary(mm.root, p), imageType(p));
    assetUrls.current.set(p, url);
    return url;
  }, []);
  const readText = useCallback(async (p: string) => {
    const mm = ctxRef.current.model;
    if (mm.placeholder) throw new Error("没有打开的笔记库");
    return mm.io.read(mm.root, p);
  }, []);

  if (!open) return <div className="viewer-loading" />;
  const ext = externalOpener(ctx);
  const external = ext ? () => ext(open.path) : undefined;
  if (open.kind === "base")
    return (
      <BaseView
        path={open.path}
        text={open.text}
        notes={files}
        onOpenNote={(p) => {
          close();
          ctxRef.current.openFile(p);
        }}
        onClose={close}
        onOpenExternal={external}
      />
    );
  if (open.kind === "html") {
    const prefs = m.prefs;
    const allowed = prefs.htmlScripts === "always" || prefs.htmlScriptFiles.includes(open.path);
    return (
      <HtmlNoteView
        path={open.path}
        html={open.html}
        scriptsAllowed={allowed}
        resolveAsset={resolveAsset}
        readText={readText}
        writeText={(p, t) => ctxRef.current.model.ops.writeVaultText(p, t)}
        onScriptsToggle={(on) => {
          const mm = ctxRef.current.model;
          const cur = mm.prefs;
          const rest = cur.htmlScriptFiles.filter((x) => x !== open.path);
          mm.setPreferences({
            ...cur,
            htmlScriptFiles: on ? [...rest, open.path].slice(-500) : rest,
            htmlScripts: on ? cur.htmlScripts : "ask",
          });
        }}
        onOpenExternal={external}
        onClose={close}
      />
    );
  }
  if (open.kind === "pdf") return <PdfViewer url={open.url} path={open.path} onClose={close} onOpenExternal={external} toast={m.ops.toast} />;
  return <ImageViewer url={open.url} path={open.path} onClose={close} onOpenExternal={external} />;
}
