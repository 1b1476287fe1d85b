// Import of the Markdown notes of an Obsidian vault folder into the active
// vault, keeping their relative paths. Nothing existing is overwritten: an
// identical note is skipped, a different one keeps its place and the import
// goes to a free name beside it.

import { isValidVaultPath } from "../sync/trash";
import { bridgeErrorText, getShell, readShellFile, type LarkoShell } from "../sync/shell";
import { isHiddenPath, utf8Length, type VaultIO } from "../sync/vault-io";
import { mapBounded } from "../sync/bounded";
import type { ToastFn } from "../workspace/toasts";
import { collisionFreePath } from "./paths";
import { pickInBrowser } from "./service";

/** A note found in the source folder: its '/'-separated relative path and its text on demand. */
export interface SourceNote {
  path: string;
  read(): Promise<string>;
}

export const isMarkdownName = (name: string) => /\.(md|markdown)$/i.test(name);

/** An entry of a folder listing, as the walks below need it. */
export interface DirEntry {
  name: string;
  isDirectory: boolean;
  isFile: boolean;
  isSymlink: boolean;
}

/**
 * Walks a folder depth first, in name order: folders whose name begins with
 * "." are skipped with all they hold, linked folders are not followed, and
 * every file with a Markdown name is taken (whatever its first character).
 */
export async function walkFolder(
  list: (relDir: string) => Promise<DirEntry[]>,
  read: (relPath: string) => Promise<string>,
): Promise<SourceNote[]> {
  const out: SourceNote[] = [];
  const visit = async (rel: string) => {
    const entries = [...(await list(rel))].sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
    for (const e of entries) {
      const path = rel ? `${rel}/${e.name}` : e.name;
      if (e.isDirectory && !e.isSymlink) {
        if (!e.name.startsWith(".")) await visit(path);
      } else if (e.isFile && !e.isSymlink && isMarkdownName(e.name)) {
        out.push({ path, read: () => read(path) });
      }
    }
  };
  await visit("");
  return out;
}

/** The relative path of a file chosen with a folder chooser: without the chosen folder's own name. */
export function chooserRelativePath(relative: string, name: string): string {
  const cut = relative.indexOf("/");
  return cut >= 0 ? relative.slice(cut + 1) : relative || name;
}

export interface ImportResult {
  /** Notes written (at their own path or a free one). */
  imported: number;
  /** Notes identical to the vault's note at the same path. */
  skipped: number;
  /** Notes written beside a different note of the same path. */
  renamed: number;
  /** Relative paths that could not be read, checked or written, in order. */
  failed: string[];
}

export interface ImportProgress {
  done: number;
  total: number;
}

/**
 * Notes read and written at once by an import: enough to keep the storage
 * worker's parallel handles busy (each note is a few round trips to the
 * browser's storage process, which serves them side by side).
 */
export const IMPORT_CONCURRENCY = 32;

/**
 * Copies `sources` into the vault, a few notes at a time (memory holds a few
 * notes). The vault is listed once, so a note whose path is free is written
 * without asking the storage first; every path the import may write is
 * claimed before any write, so two notes never race for one free name.
 * `onWritten` hears of each note written (its vault path, size in bytes and text).
 */
export async function importNotes(
  io: VaultIO,
  root: string,
  sources: readonly SourceNote[],
  onProgress: (p: ImportProgress) => void = () => undefined,
  onWritten: (path: string, size: number, text: string) => void = () => undefined,
): Promise<ImportResult> {
  const r: ImportResult = { imported: 0, skipped: 0, renamed: 0, failed: [] };
  const total = sources.length;
  onProgress({ done: 0, total });
  let listed: Set<string> | null = null;
  try {
    listed = new Set(await io.list(root));
  } catch {
    listed = null;
  }
  const claimed = new Set(sources.map((s) => s.path));
  // Hidden paths are not listed: for them the storage is asked.
  const exists = (p: string) => (listed && !isHiddenPath(p) ? Promise.resolve(listed.has(p)) : io.exists(root, p));
  const failed = new Array<boolean>(total).fill(false);
  let done = 0;
  await mapBounded(sources.map((_, i) => i), IMPORT_CONCURRENCY, async (i) => {
    const s = sources[i];
    try {
      if (!isValidVaultPath(s.path) || !isMarkdownName(s.path)) throw new Error("不是有效的库内路径");
      const text = await s.read();
      let target = s.path;
      if (await exists(target)) {
        let current: string | null = null;
        try {
          current = await io.read(root, target);
        } catch {
          current = null;
        }
        if (current === text) {
          r.skipped++;
          return;
        }
        target = await collisionFreePath(target, async (p) => claimed.has(p) || (await exists(p)));
        claimed.add(target);
        r.renamed++;
      }
      await io.write(root, target, text);
      r.imported++;
      onWritten(target, utf8Length(text), text);
    } catch {
      failed[i] = true;
    } finally {
      onProgress({ done: ++done, total });
    }
  });
  // Failures in listing order.
  sources.forEach((s, i) => failed[i] && r.failed.push(s.path));
  return r;
}

/** The report toast of an import. */
export function importReport(r: ImportResult, signedIn: boolean): { msg: string; kind: "ok" | "error" } {
  const extra = r.skipped || r.renamed ? `，相同的跳过 ${r.skipped} 个，同名另存 ${r.renamed} 个` : "";
  if (r.failed.length === 0) {
    return { msg: `已从 Obsidian 导入 ${r.imported} 个笔记${extra}` + (signedIn ? "，正在同步到服务器…" : ""), kind: "ok" };
  }
  return { msg: `导入完成：成功 ${r.imported} 个，失败 ${r.failed.length} 个（首个失败：${r.failed[0]}）${extra}`, kind: "error" };
}

/** The source notes the user chooses: null when the choice was dismissed. */
export async function chooseSource(shell: LarkoShell | null = getShell()): Promise<SourceNote[] | null> {
  if (shell) {
    const got = await shell.invoke<string | string[] | null>("open", { directory: true, multiple: false, title: "选择 Obsidian 库文件夹" }, "dialog");
    const dir = Array.isArray(got) ? got[0] : got;
    if (!dir) return null;
    const base = dir.replace(/\/+$/, "");
    const abs = (rel: string) => (rel ? `${base}/${rel}` : base);
    const call = async <T>(cmd: string, args: Record<string, unknown>) => {
      try {
        return await shell.invoke<T>(cmd, args, "fs");
      } catch (e) {
        throw new Error(bridgeErrorText(e));
      }
    };
    return walkFolder(
      (rel) => call<DirEntry[]>("read_dir", { path: abs(rel) }),
      // Bytes, decoded strictly: a file that is not UTF-8 counts as a failure.
      async (rel) => new TextDecoder("utf-8", { fatal: true }).decode(await readShellFile(shell, abs(rel))),
    );
  }
  const picker = (globalThis as { showDirectoryPicker?: (o?: unknown) => Promise<FileSystemDirectoryHandle> }).showDirectoryPicker;
  if (picker) {
    let dir: FileSystemDirectoryHandle;
    try {
      dir = await picker({ mode: "read" });
    } catch (e) {
      if (e instanceof DOMException && e.name === "AbortError") return null;
      throw e;
    }
    return walkHandle(dir);
  }
  const files = await pickInBrowser("", true);
  if (!files) return null;
  return files
    .filter((f) => isMarkdownName(f.name))
    .map((f) => ({
      path: chooserRelativePath(f.name, f.name),
      read: async () => new TextDecoder("utf-8", { fatal: true }).decode(await f.bytes()),
    }));
}

/** The same walk over a directory handle of the browser's picker. */
function walkHandle(top: FileSystemDirectoryHandle): Promise<SourceNote[]> {
  const dirs = new Map<string, FileSystemDirectoryHandle>([["", top]]);
  const list = async (rel: string): Promise<DirEntry[]> => {
    const dir = dirs.get(rel)!;
    const out: DirEntry[] = [];
    for await (const [name, h] of (dir as unknown as { entries(): AsyncIterable<[string, FileSystemHandle]> }).entries()) {
      const isDirectory = h.kind === "directory";
      if (isDirectory) dirs.set(rel ? `${rel}/${name}` : name, h as FileSystemDirectoryHandle);
      out.push({ name, isDirectory, isFile: !isDirectory, isSymlink: false });
    }
    return out;
  };
  const read = async (rel: string): Promise<string> => {
    const cut = rel.lastIndexOf("/");
    const dir = dirs.get(cut >= 0 ? rel.slice(0, cut) : "")!;
    const file = await (await dir.getFileHandle(rel.slice(cut + 1))).getFile();
    return new TextDecoder("utf-8", { fatal: true }).decode(await file.arrayBuffer());
  };
  return walkFolder(list, read);
}

export interface ImportDeps {
  io: VaultIO;
  /** The active vault's location; null while none is active. */
  root: string | null;
  refreshFiles(): Promise<void>;
  /**
   * Notes written so far (path, size in bytes, text), in batches, so the tree
   * shows them as they land and the content index need not read them back.
   */
  filesWritten?(files: readonly { path: string; size: number; text?: string }[]): void;
  /** Present only while signed in: a push-only sync run. */
  afterImport?: () => Promise<void>;
  toast: ToastFn;
  choose?: () => Promise<SourceNote[] | null>;
}

type Listener = (p: ImportProgress | null) => void;

/** Progress of an import is told at most this often. */
export const PROGRESS_EVERY_MS = 100;

/** How often the notes written by an import are handed to the tree. */
export const LANDED_EVERY_MS = 500;
export const LANDED_EVERY_MAX_MS = 4000;

/** One import at a time for the whole page; its progress is observable. */
class ImportRunner {
  progress: ImportProgress | null = null;
  private listeners = new Set<Listener>();

  get importing(): boolean {
    return this.progress !== null;
  }

  subscribe(fn: Listener): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private set(p: ImportProgress | null) {
    if (this.stepTimer !== null) clearTimeout(this.stepTimer);
    this.stepTimer = null;
    this.progress = p;
    for (const fn of this.listeners) fn(p);
  }

  // Progress during the copy reaches the listeners at most every
  // PROGRESS_EVERY_MS (each is a redraw of the bar), and always at the end.
  private stepTimer: ReturnType<typeof setTimeout> | null = null;
  private lastStep = 0;
  private step(p: ImportProgress) {
    this.progress = p;
    if (p.done === p.total || p.done === 0) return this.set(p);
    if (this.stepTimer !== null) return;
    const wait = this.lastStep + PROGRESS_EVERY_MS - Date.now();
    if (wait <= 0) {
      this.lastStep = Date.now();
      return this.set(p);
    }
    this.stepTimer = setTimeout(() => {
      this.stepTimer = null;
      this.lastStep = Date.now();
      if (this.progress) this.set(this.progress);
    }, wait);
  }

  async run(deps: ImportDeps): Promise<ImportResult | null> {
    if (deps.root === null || this.importing) return null;
    const root = deps.root;
    this.set({ done: 0, total: 0 });
    try {
      const sources = await (deps.choose ?? chooseSource)();
      if (!sources) return null;
      const landed: { path: string; size: number; text: string }[] = [];
      const show = () => {
        if (landed.length) deps.filesWritten?.(landed.splice(0));
      };
      // Each batch redraws a tree that keeps growing: the batches come
      // further apart as the import goes on, so drawing stays a small share.
      let every = LANDED_EVERY_MS;
      let tick: ReturnType<typeof setTimeout> | null = null;
      const next = () => {
        tick = setTimeout(() => {
          show();
          every = Math.min(every * 1.5, LANDED_EVERY_MAX_MS);
          next();
        }, every);
      };
      if (deps.filesWritten) next();
      let result: ImportResult;
      try {
        result = await importNotes(
          deps.io,
          root,
          sources,
          (p) => this.step(p),
          (path, size, text) => landed.push({ path, size, text }),
        );
      } finally {
        if (tick !== null) clearTimeout(tick);
        show();
      }
      const rep = importReport(result, !!deps.afterImport);
      deps.toast(rep.msg, rep.kind);
      await deps.refreshFiles();
      if (deps.afterImport) void deps.afterImport();
      return result;
    } catch (e) {
      deps.toast(`导入失败：${e instanceof Error ? e.message : bridgeErrorText(e)}`, "error");
      return null;
    } finally {
      this.set(null);
    }
  }
}

export const obsidianImport = new ImportRunner();
