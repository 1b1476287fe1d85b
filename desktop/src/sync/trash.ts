// The vault's own trash folder ".trash/" (entry names, restore targets and the
// trash actions behind the trash view) and the pure planners for moving files
// and folders and renaming folders.

import { decodePathName, encodePathName } from "./path-name";
import type { VaultIO } from "./vault-io";

export const TRASH_DIR = ".trash/";

/** The UTC time as YYYY-MM-DDTHH-MM-SS. */
export function trashStamp(now: Date = new Date()): string {
  return now.toISOString().replace(/[:.]/g, "-").slice(0, 19);
}

/** The trash entry of a vault path deleted at the given time. */
export function trashPath(path: string, now: Date = new Date()): string {
  return TRASH_DIR + trashStamp(now) + "-" + encodePathName(path);
}

const leadingStamp = /^\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}-/;

/** The vault path a trash entry goes back to. */
export function restorePath(entry: string): string {
  const segs = entry.split("/");
  const last = segs[segs.length - 1];
  return decodePathName(last.replace(leadingStamp, ""));
}

/** A further name for a taken entry path: a trailing "-N" is raised, else "-1" is added (before the extension). */
export function nextVariant(entry: string): string {
  const dot = entry.lastIndexOf(".");
  const slash = entry.lastIndexOf("/");
  // The extension's dot must not be the first character of the name.
  const hasExt = dot > slash + 1;
  const stem = hasExt ? entry.slice(0, dot) : entry;
  const ext = hasExt ? entry.slice(dot) : "";
  const m = /-(\d+)$/.exec(stem);
  if (m) return stem.slice(0, stem.length - m[0].length) + "-" + (Number(m[1]) + 1) + ext;
  return stem + "-1" + ext;
}

/** A trash name for the path that is not taken yet. */
export async function freeTrashPath(io: VaultIO, root: string, path: string, now: Date = new Date()): Promise<string> {
  let p = trashPath(path, now);
  for (let i = 0; i < 1000 && (await io.exists(root, p).catch(() => false)); i++) p = nextVariant(p);
  return p;
}

// ---------------------------------------------------------------------------
// Move and rename planning

export interface MoveOp {
  from: string;
  to: string;
}

export type FolderRenameCheck = { ok: false; reason: "invalid" | "same" | "taken" } | { ok: true; dir: string; ops: MoveOp[] };

function trimSlashes(p: string): string {
  return p.replace(/^\/+/, "").replace(/\/+$/, "");
}

function joinIn(folder: string, name: string): string {
  return folder === "" ? name : folder + "/" + name;
}

function parentOf(path: string): string {
  const i = path.lastIndexOf("/");
  return i < 0 ? "" : path.slice(0, i);
}

function baseName(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1);
}

/** The name itself when free in the folder, else stem-N.ext for N = 2…999, else stem-<ms>.ext. */
export function uniqueName(name: string, folder: string, isTaken: (path: string) => boolean, now: () => number = Date.now): string {
  const dir = trimSlashes(folder);
  if (!isTaken(joinIn(dir, name))) return name;
  const dot = name.lastIndexOf(".");
  const tail = dot >= 0 ? name.slice(dot) : "";
  const hasExt = dot >= 0 && !/[./]/.test(tail.slice(1));
  const stem = hasExt ? name.slice(0, dot) : name;
  const ext = hasExt ? tail : "";
  for (let n = 2; n <= 999; n++) {
    const cand = stem + "-" + n + ext;
    if (!isTaken(joinIn(dir, cand))) return cand;
  }
  return stem + "-" + now() + ext;
}

function isHtmlNote(path: string): boolean {
  const low = path.toLowerCase();
  return low.endsWith(".htm") || low.endsWith(".html");
}

/** The moves that bring a file or folder into the target folder, or null when there is nothing to do. */
export function planMove(source: string, targetFolder: string, allPaths: readonly string[], isFolder: boolean): MoveOp[] | null {
  const src = trimSlashes(source);
  const target = trimSlashes(targetFolder);
  if (src === "") return null;
  if (target === parentOf(src)) return null;
  const all = new Set(allPaths);
  if (!isFolder) {
    const name = uniqueName(baseName(src), target, (p) => all.has(p));
    const to = joinIn(target, name);
    if (to === src) return null;
    const ops: MoveOp[] = [{ from: src, to }];
    if (isHtmlNote(src) && all.has(src + ".data.json")) ops.push({ from: src + ".data.json", to: to + ".data.json" });
    return ops;
  }
  if (target === src || target.startsWith(src + "/")) return null;
  const under = allPaths.filter((p) => p.startsWith(src + "/"));
  if (under.length === 0) return null;
  const takenDir = (p: string) => all.has(p) || allPaths.some((q) => q.startsWith(p + "/"));
  const dir = joinIn(target, uniqueName(baseName(src), target, takenDir));
  return under.map((p) => ({ from: p, to: dir + p.slice(src.length) }));
}

export function remapPath(path: string, ops: readonly MoveOp[]): string {
  const op = ops.find((o) => o.from === path);
  return op ? op.to : path;
}

export function undoOps(ops: readonly MoveOp[]): MoveOp[] {
  return [...ops].reverse().map((o) => ({ from: o.to, to: o.from }));
}

export function checkFolderRename(folder: string, newName: string, allPaths: readonly string[]): FolderRenameCheck {
  const old = trimSlashes(folder);
  const name = newName.trim().replace(/\\/g, "/").replace(/\//g, "").trim();
  if (old === "" || name === "" || name === "." || name === "..") return { ok: false, reason: "invalid" };
  const dir = joinIn(parentOf(old), name);
  if (dir === old) return { ok: false, reason: "same" };
  if (allPaths.some((p) => p === dir || p.startsWith(dir + "/"))) return { ok: false, reason: "taken" };
  const ops = allPaths.filter((p) => p.startsWith(old + "/")).map((p) => ({ from: p, to: dir + p.slice(old.length) }));
  return { ok: true, dir, ops };
}

export function remapUnder(paths: Iterable<string>, oldFolder: string, newFolder: string): string[] {
  const from = trimSlashes(oldFolder);
  const to = trimSlashes(newFolder);
  return [...paths].map((p) => (p === from ? to : p.startsWith(from + "/") ? to + p.slice(from.length) : p));
}

// ---------------------------------------------------------------------------
// The trash actions

/** The vault-path rule the server applies to every path it stores. */
export function isValidVaultPath(path: string): boolean {
  if (typeof path !== "string" || path === "" || path.startsWith("/")) return false;
  if (path.includes("\\") || path.includes("\0")) return false;
  return path.split("/").every((seg) => seg !== "" && seg !== "." && seg !== "..");
}

export type ToastKind = "ok" | "error" | "info";
export interface ConfirmOptions {
  title: string;
  description: string;
  confirmText: string;
  danger?: boolean;
}

export interface TrashBinDeps {
  io: VaultIO;
  root: string | null;
  refreshFiles: () => void | Promise<void>;
  sync: () => void | Promise<void>;
  toast: (msg: string, kind?: ToastKind) => void;
  confirm: (opts: ConfirmOptions) => Promise<boolean>;
  errText: (e: unknown) => string;
}

/** The state and actions of the trash view; `onChange` tells the view to redraw. */
export class TrashBin {
  list: string[] = [];
  open = false;
  onChange: () => void = () => undefined;

  constructor(private readonly d: TrashBinDeps) {}

  setOpen(open: boolean) {
    this.open = open;
    this.onChange();
  }

  private drop(entry: string) {
    this.list = this.list.filter((e) => e !== entry);
  }

  async reload(): Promise<void> {
    const { io, root } = this.d;
    if (root === null || root === undefined) return;
    try {
      const all = await io.list(root);
      this.list = all.filter((p) => p.startsWith(TRASH_DIR));
      this.open = true;
      this.onChange();
    } catch (e) {
      this.d.toast("读取回收站失败：" + this.d.errText(e), "error");
    }
  }

  async restore(entry: string): Promise<void> {
    const { io, root } = this.d;
    if (root === null || root === undefined) return;
    const target = restorePath(entry);
    try {
      // Entry names come from the folder's own listing; a crafted one must not
      // reach outside the vault or back into the interface's own folders.
      if (!entry.startsWith(TRASH_DIR) || !isValidVaultPath(target) || target.startsWith(TRASH_DIR) || target.startsWith(".larko/")) {
        throw new Error("不是有效的笔记路径：" + target);
      }
      const taken = () => this.d.toast("恢复失败：" + target + " 已存在同名笔记", "error");
      // Where another program writes the folder too, a file of the name may
      // appear between a check and a write: the entry moves back in one step
      // that never replaces a file, and a name taken meanwhile is refused.
      let moved = false;
      if (io.rename) {
        try {
          await io.rename(root, entry, target);
          moved = true;
        } catch (e) {
          if (await io.exists(root, target)) return taken();
          // A folder that is gone, say: the copy below makes it again.
          if (!(await io.exists(root, entry))) throw e;
        }
      }
      if (!moved) {
        if (await io.exists(root, target)) return taken();
        await io.writeBinary(root, target, await io.readBinary(root, entry));
        await io.remove(root, entry);
      }
      this.drop(entry);
      this.onChange();
      await this.d.refreshFiles();
      void this.d.sync();
      this.d.toast("已恢复：" + target, "ok");
    } catch (e) {
      this.d.toast("恢复失败：" + this.d.errText(e), "error");
    }
  }

  async purge(entry: string): Promise<void> {
    const { io, root } = this.d;
    if (root === null || root === undefined) return;
    const ok = await this.d.confirm({ title: "彻底删除", description: entry + " 将被永久删除，不可恢复。", confirmText: "永久删除", danger: true });
    if (!ok) return;
    try {
      await io.remove(root, entry);
      this.drop(entry);
      this.onChange();
      await this.d.refreshFiles();
      void this.d.sync();
    } catch (e) {
      this.d.toast("删除失败：" + this.d.errText(e), "error");
    }
  }

  async purgeAll(): Promise<void> {
    const { io, root } = this.d;
    if (root === null || root === undefined || this.list.length === 0) return;
    const ok = await this.d.confirm({
      title: "清空回收站",
      description: this.list.length + " 个文件将被永久删除，不可恢复。",
      confirmText: "永久删除",
      danger: true,
    });
    if (!ok) return;
    const kept: string[] = [];
    for (const entry of this.list) {
      try {
        await io.remove(root, entry);
      } catch {
        kept.push(entry);
      }
    }
    this.list = kept;
    this.onChange();
    await this.d.refreshFiles();
    void this.d.sync();
    if (kept.length > 0) this.d.toast("还有 " + kept.length + " 个没删掉", "error");
    else this.d.toast("回收站已清空", "ok");
  }
}
