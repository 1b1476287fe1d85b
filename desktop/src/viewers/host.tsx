// Opens vault files that are not notes in their viewers: ".base" tables, HTML
// notes, PDFs and pictures. The workspace asks `openFile` first and falls back
// to its own handling (notes, the system opener) when it declines.

import { useCallback, useEffect, useMemo, useRef, useState, type ReactElement } from "react";
import type { VaultIO } from "../sync/vault-io";
import type { Preferences } from "../settings/preferences";
import type { ToastFn } from "../workspace/toasts";
import { errText } from "../workspace/errors";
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

export interface ViewerHostInput {
  io: VaultIO;
  /** The vault's location; null while no vault is active. */
  root: string | null;
  vaultId: number;
  /** The listed files with the notes' texts, for the table views; asked for only while one shows. */
  listedFiles(): ListedFile[];
  /** Changes whenever the listing or a note's text changed. */
  filesKey: string;
  prefs: Preferences;
  setPreferences(p: Preferences): void;
  writeVaultText(path: string, text: string): Promise<void>;
  toast: ToastFn;
  /** Opens a path found in a table (a note, or anything through the workspace's own opening). */
  openPath(path: string): void;
  /** Closes the editor's note (pictures and PDFs stand in its place). */
  closeNote(): void;
  /** The system opener, when the vault is a folder the system can reach. */
  openExternal?: (path: string) => void;
}

export interface ViewerHost {
  open: OpenViewer | null;
  /** Shows the file in its viewer; false when no viewer takes it. */
  openFile(path: string): Promise<boolean>;
  close(): void;
  element: ReactElement | null;
}

export function useViewerHost(input: ViewerHostInput): ViewerHost {
  const [open, setOpen] = useState<OpenViewer | null>(null);
  const inputRef = useRef(input);
  inputRef.current = input;
  const assetUrls = useRef(new Map<string, string>());

  const revokeIf = (v: OpenViewer | null) => {
    if (v && (v.kind === "pdf" || v.kind === "image")) URL.revokeObjectURL(v.url);
  };
  const replace = useCallback((next: OpenViewer | null) => {
    setOpen((prev) => {
      if (prev !== next) revokeIf(prev);
      return next;
    });
  }, []);
  const close = useCallback(() => replace(null), [replace]);

  // Another vault closes whatever was shown; addresses are let go.
  useEffect(() => {
    close();
    return () => {
      for (const u of assetUrls.current.values()) URL.revokeObjectURL(u);
      assetUrls.current.clear();
    };
  }, [input.vaultId, input.root, close]);
  useEffect(() => () => setOpen((prev) => (revokeIf(prev), null)), []);

  const openFile = useCallback(
    async (path: string): Promise<boolean> => {
      const kind = viewerKind(path);
      if (!kind) return false;
      const { io, root, toast } = inputRef.current;
      if (root === null) {
        if (kind === "image") toast(`打不开这张图片：${path}`, "error");
        return kind === "image";
      }
      try {
        if (kind === "base") replace({ kind, path, text: await io.read(root, path) });
        else if (kind === "html") replace({ kind, path, html: await io.read(root, path) });
        else if (kind === "pdf") {
          const bytes = await io.readBinary(root, path);
          const url = URL.createObjectURL(new Blob([bytes as BlobPart], { type: "application/pdf" }));
          inputRef.current.closeNote();
          replace({ kind, path, url });
        } else {
          let url: string;
          try {
            const bytes = await io.readBinary(root, path);
            url = URL.createObjectURL(new Blob([bytes as BlobPart], { type: imageType(path) }));
          } catch {
            toast(`打不开这张图片：${path}`, "error");
            return true;
          }
          inputRef.current.closeNote();
          replace({ kind, path, url });
        }
      } catch (e) {
        toast(kind === "pdf" ? `打开 PDF 失败：${errText(e)}` : `打不开：${errText(e)}`, "error");
      }
      return true;
    },
    [replace],
  );

  const baseOpen = open?.kind === "base";
  const filesKey = input.filesKey;
  const files = useMemo(() => (baseOpen ? inputRef.current.listedFiles() : []), [baseOpen, filesKey]);

  const resolveAsset = useCallback(async (p: string) => {
    const hit = assetUrls.current.get(p);
    if (hit) return hit;
    const { io, root } = inputRef.current;
    if (root === null) return null;
    const bytes = await io.readBinary(root, p);
    const url = URL.createObjectURL(new Blob([bytes as BlobPart], { type: imageType(p) }));
    assetUrls.current.set(p, url);
    return url;
  }, []);
  const readText = useCallback(async (p: string) => {
    const { io, root } = inputRef.current;
    if (root === null) throw new Error("没有打开的笔记库");
    return io.read(root, p);
  }, []);

  let element: ReactElement | null = null;
  if (open) {
    const ext = input.openExternal;
    const external = ext ? () => ext(open.path) : undefined;
    if (open.kind === "base") {
      element = (
        <BaseView
          key={open.path}
          path={open.path}
          text={open.text}
          notes={files}
          onOpenNote={(p) => {
            close();
            if (viewerKind(p) && viewerKind(p) !== "base") void openFile(p);
            else inputRef.current.openPath(p);
          }}
          onClose={close}
          onOpenExternal={external}
        />
      );
    } else if (open.kind === "html") {
      const prefs = input.prefs;
      const allowed = prefs.htmlScripts === "always" || prefs.htmlScriptFiles.includes(open.path);
      element = (
        <HtmlNoteView
          key={open.path}
          path={open.path}
          html={open.html}
          scriptsAllowed={allowed}
          resolveAsset={resolveAsset}
          readText={readText}
          writeText={(p, t) => inputRef.current.writeVaultText(p, t)}
          onScriptsToggle={(on) => {
            const cur = inputRef.current.prefs;
            const rest = cur.htmlScriptFiles.filter((x) => x !== open.path);
            inputRef.current.setPreferences({
              ...cur,
              htmlScriptFiles: on ? [...rest, open.path].slice(-500) : rest,
              htmlScripts: on ? cur.htmlScripts : "ask",
            });
          }}
          onOpenExternal={external}
          onClose={close}
        />
      );
    } else if (open.kind === "pdf") {
      element = <PdfViewer key={open.url} url={open.url} path={open.path} onClose={close} onOpenExternal={external} toast={input.toast} />;
    } else {
      element = <ImageViewer key={open.url} url={open.url} path={open.path} onClose={close} onOpenExternal={external} />;
    }
  }
  return { open, openFile, close, element };
}
