// The attachment service of the active vault: stores inserted images under
// collision-free names, turns vault images into addresses the page can show
// (bounded cache), and opens vault files with the system.

import { useEffect, useMemo, useRef } from "react";
import { releaseObjectUrl } from "../editor/imageCache";
import { bridgeErrorText, getShell, readShellFile, type LarkoShell } from "../sync/shell";
import type { VaultIO } from "../sync/vault-io";
import type { WorkspaceModel } from "../workspace/model";
import type { ToastFn } from "../workspace/toasts";
import { attachmentPath, collisionFreePath, imageMime } from "./paths";
import { imageObjectUrl } from "./imageBlob";

/** A file the user chose: its name and a way to read its bytes. */
export interface PickedFile {
  name: string;
  bytes(): Promise<Uint8Array>;
}

export interface AttachmentDeps {
  io: VaultIO;
  /** The vault's location; null while no vault is active. */
  root: string | null;
  attachMode(): string | undefined;
  refreshFiles(): Promise<void>;
  /** A full sync run (also with automatic sync off). */
  sync(): Promise<void>;
  toast: ToastFn;
  /** Lets the user choose image files; null when nothing was chosen. */
  pickImages?(): Promise<PickedFile[] | null>;
  now?(): Date;
}

/** Bytes of image data the cache keeps addresses for before it releases old ones. */
export const CACHE_BYTES = 64 * 1024 * 1024;
export const CACHE_ENTRIES = 400;

interface Cached {
  url: string;
  size: number;
}

/** Whether the page still shows `url` (such an address is never released). */
function inUse(url: string): boolean {
  if (typeof document === "undefined") return false;
  for (const img of Array.from(document.images)) if (img.src === url) return true;
  return false;
}

export class AttachmentService {
  // Insertion order is use order: a hit moves its entry to the end.
  private cache = new Map<string, Cached>();
  private pending = new Map<string, Promise<string | null>>();
  private bytes = 0;
  private disposed = false;

  constructor(private readonly deps: AttachmentDeps) {}

  private get root(): string | null {
    return this.disposed ? null : this.deps.root;
  }

  /** Stores bytes named `name` for the note at `notePath`; gives the vault path. */
  async store(name: string, bytes: Uint8Array, notePath: string | null | undefined): Promise<string | null> {
    const root = this.root;
    if (root === null) return null;
    const first = attachmentPath(this.deps.attachMode(), notePath, name || "image.png", this.deps.now?.());
    const path = await collisionFreePath(first, (p) => this.deps.io.exists(root, p));
    await this.deps.io.writeBinary(root, path, bytes);
    await this.deps.refreshFiles();
    void this.deps.sync();
    return path;
  }

  /** Picks image files and stores the first; null when nothing was chosen. */
  async insertImage(notePath: string): Promise<string | null> {
    if (this.root === null) return null;
    const pick = this.deps.pickImages ?? pickImages;
    const files = await pick();
    if (!files || files.length === 0) return null;
    const f = files[0];
    return this.store(f.name, await f.bytes(), notePath);
  }

  /** Stores a pasted or dropped file. */
  async saveImageFile(file: File, notePath: string): Promise<string | null> {
    if (this.root === null) return null;
    return this.store(file.name || "image.png", await fileBytes(file), notePath);
  }

  /** A displayable address of the vault image at `path`; read failures reach the caller. */
  async resolveImage(path: string): Promise<string | null> {
    const root = this.root;
    if (root === null) return null;
    const hit = this.cache.get(path);
    if (hit) {
      this.cache.delete(path);
      this.cache.set(path, hit);
      return hit.url;
    }
    const running = this.pending.get(path);
    if (running) return running;
    const p = (async () => {
      const data = await this.deps.io.readBinary(root, path);
      if (this.disposed) return null;
      const url = imageObjectUrl(data, imageMime(path));
      this.cache.set(path, { url, size: data.byteLength });
      this.bytes += data.byteLength;
      this.evict();
      return url;
    })();
    this.pending.set(path, p);
    try {
      return await p;
    } finally {
      this.pending.delete(path);
    }
  }

  /** Releases the least recently used addresses past the bounds, never one the page shows. */
  private evict(): void {
    if (this.bytes <= CACHE_BYTES && this.cache.size <= CACHE_ENTRIES) return;
    for (const [path, c] of this.cache) {
      if (this.bytes <= CACHE_BYTES && this.cache.size <= CACHE_ENTRIES) break;
      if (inUse(c.url)) continue;
      this.cache.delete(path);
      this.bytes -= c.size;
      releaseObjectUrl(c.url);
    }
  }

  /** Number of cached addresses and their bytes (tests, diagnostics). */
  get cacheStats(): { entries: number; bytes: number } {
    return { entries: this.cache.size, bytes: this.bytes };
  }

  /** Releases every address; the service answers nothing afterwards. */
  dispose(): void {
    this.disposed = true;
    for (const c of this.cache.values()) releaseObjectUrl(c.url);
    this.cache.clear();
    this.bytes = 0;
  }
}

/** A file's bytes (FileReader where Blob.arrayBuffer is missing). */
export function fileBytes(file: Blob): Promise<Uint8Array> {
  if (typeof file.arrayBuffer === "function") return file.arrayBuffer().then((b) => new Uint8Array(b));
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(new Uint8Array(r.result as ArrayBuffer));
    r.onerror = () => reject(r.error ?? new Error("读取文件失败"));
    r.readAsArrayBuffer(file);
  });
}

const IMAGE_EXTENSIONS = ["png", "jpg", "jpeg", "gif", "webp", "svg", "bmp", "avif"];

/** The shell's open dialog (several files) or, in a browser, a file chooser for images. */
export async function pickImages(): Promise<PickedFile[] | null> {
  const shell = getShell();
  if (shell) return pickInShell(shell);
  return pickInBrowser("image/*", false);
}

async function pickInShell(shell: LarkoShell): Promise<PickedFile[] | null> {
  const got = await shell.invoke<string | string[] | null>(
    "open",
    { multiple: true, directory: false, title: "选择图片", filters: [{ name: "图片", extensions: IMAGE_EXTENSIONS }] },
    "dialog",
  );
  const paths = (Array.isArray(got) ? got : got ? [got] : []).filter((p) => typeof p === "string" && p);
  if (paths.length === 0) return null;
  return paths.map((p) => ({
    name: p.slice(Math.max(p.lastIndexOf("/"), p.lastIndexOf("\\")) + 1) || "image.png",
    bytes: () => readShellFile(shell, p),
  }));
}

/**
 * A hidden file input; resolves with the chosen files, or null when the
 * chooser is dismissed (the "cancel" event) so callers never wait forever.
 */
export function pickInBrowser(accept: string, folder: boolean): Promise<PickedFile[] | null> {
  return new Promise((resolve) => {
    const input = document.createElement("input");
    input.type = "file";
    if (accept) input.accept = accept;
    input.multiple = true;
    if (folder) input.webkitdirectory = true;
    input.style.display = "none";
    let done = false;
    const finish = (files: PickedFile[] | null) => {
      if (done) return;
      done = true;
      input.remove();
      resolve(files);
    };
    input.addEventListener("change", () => {
      const list = Array.from(input.files ?? []);
      finish(
        list.length === 0
          ? null
          : list.map((f) => ({
              name: folder ? f.webkitRelativePath || f.name : f.name,
              bytes: () => fileBytes(f),
            })),
      );
    });
    input.addEventListener("cancel", () => finish(null));
    document.body.appendChild(input);
    input.click();
  });
}

/** What opening a file with the system came to. */
export type OpenOutcome = "opened" | "obsidian" | "revealed";

/**
 * Opens a file on disk with the system's default program; Obsidian's own
 * formats go to Obsidian when no program takes them; otherwise the file is
 * shown in its folder. When nothing works, the first failure is raised.
 */
export async function openWithSystem(fullPath: string, shell: LarkoShell | null = getShell()): Promise<OpenOutcome> {
  if (!shell) throw new Error("浏览器里不能用系统程序打开文件");
  let first: unknown;
  try {
    await shell.invoke("open_path", { path: fullPath }, "opener");
    return "opened";
  } catch (e) {
    first = e;
  }
  if (/\.(base|canvas)$/i.test(fullPath)) {
    try {
      await shell.invoke("open_url", { url: "obsidian://open?path=" + encodeURIComponent(fullPath) }, "opener");
      return "obsidian";
    } catch {
      // passed over: revealing the file is the last resort
    }
  }
  try {
    await shell.invoke("reveal_item_in_dir", { path: fullPath }, "opener");
    return "revealed";
  } catch {
    throw new Error(bridgeErrorText(first));
  }
}

/** The attachment service of the model's active vault, made anew when the vault changes. */
export function useAttachments(model: WorkspaceModel): AttachmentService {
  const live = useRef(model);
  live.current = model;
  const root = model.placeholder ? null : model.root;
  const service = useMemo(
    () =>
      new AttachmentService({
        io: model.io,
        root,
        attachMode: () => live.current.prefs.attachMode,
        refreshFiles: () => live.current.refreshFiles(),
        sync: () => live.current.ops.sync(),
        toast: (msg, kind) => live.current.ops.toast(msg, kind),
      }),
    [model.io, root],
  );
  useEffect(() => () => service.dispose(), [service]);
  return service;
}
