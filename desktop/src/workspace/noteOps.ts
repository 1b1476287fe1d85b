// The note and folder operations of the workspace: create, rename, move with
// undo, delete to the trash, copy a path, open a wiki target or a link path.
// Each works through the active vault's back-end, asks through the dialog
// service and reports by toast; afterwards the listing is refreshed and a
// full sync starts.

import { checkFolderRename, freeTrashPath, isValidVaultPath, planMove, undoOps, type MoveOp } from "../sync/trash";
import type { VaultIO } from "../sync/vault-io";
import { moveFile, TabPostingIO } from "../sync/tab-io";
import { getShell, bridgeErrorText } from "../sync/shell";
import { hostService } from "../host/services";
import { dropPinsUnder, remapPins } from "../views/fileTree";
import { fileName, parentFolder, pathTitle, safeFileName, setHeadingTitle, titleFromHeading } from "../views/titles";
import type { ConfirmFn, PromptFn } from "./dialogs";
import { errText } from "./errors";
import { remapRecent } from "./recent";
import type { ToastFn } from "./toasts";

export const MAX_UNDO = 10;

export interface OpsContext {
  io: VaultIO;
  /** The vault's location ("" for private storage); null while no vault is active. */
  root: string | null;
  /** Every listed path outside the trash, markers included. */
  allPaths(): string[];
  /** The notes (".md") in the listing's order. */
  notes(): string[];
  refresh(): Promise<void>;
  /**
   * Resolves once `allPaths` and `notes` are checked against the vault's
   * folders (a start shows a saved listing first); rejects when the vault
   * cannot be listed. Absent: the listing is always current.
   */
  checked?(): Promise<void>;
  sync(): void;
  toast: ToastFn;
  prompt: PromptFn;
  confirm: ConfirmFn;
  openNote(path: string): Promise<void>;
  remapOpen(moves: readonly MoveOp[], texts?: Record<string, string>): void;
  forgetPaths(gone: (path: string) => boolean): void;
  flushSave(path: string): Promise<void>;
  /** Keeps the sync engine off the path while `fn` runs (default: no lock). */
  withPathLock?<T>(path: string, fn: () => Promise<T>): Promise<T>;
  titleSync(): boolean;
  pins: { get(): ReadonlySet<string>; set(s: Set<string>): void };
  collapsed: { get(): ReadonlySet<string>; set(s: Set<string>): void };
  recent: { get(): readonly string[]; set(l: string[]): void };
  /** The move lists that can be undone, newest last. */
  undoStack: MoveOp[][];
  /** The desktop shell's opener, when there is one (tests hand in their own). */
  openWithSystem?(fullPath: string): Promise<unknown>;
}

/**
 * Whether a path can be created in the vault: relative, no empty, "." or ".."
 * segment, no backslash, NUL or line break, and no hidden segment (a name
 * beginning with "." would vanish from every listing).
 */
export function isCreatablePath(path: string): boolean {
  if (!isValidVaultPath(path) || /[\r\n]/.test(path)) return false;
  return path.split("/").every((seg) => !seg.startsWith("."));
}

/**
 * The file name a rename asks for: trimmed, slashes and backslashes dropped,
 * leading dots stripped (a hidden note would drop out of every listing and
 * its disappearance would sync as a deletion), ".md" appended; null when
 * nothing usable is left.
 */
export function renameTarget(name: string): string | null {
  let n = name.trim().replace(/\\/g, "/").replace(/\//g, "");
  n = n.replace(/\.(md|markdown)$/i, "");
  n = n.replace(/^[\s.]+/, "").trim();
  if (n === "" || /[\u0000-\u001f]/.test(n)) return null;
  return n + ".md";
}

/** Most bytes (UTF-8) one name may take on common file systems. */
export const MAX_NAME_BYTES = 255;

/** The refusal of a file or folder name the disk cannot hold, or null. */
export function nameTooLong(name: string): string | null {
  const n = new TextEncoder().encode(name).length;
  return n > MAX_NAME_BYTES ? `名字太长：文件名最多 ${MAX_NAME_BYTES} 字节（UTF-8），这个有 ${n} 字节` : null;
}

function joinIn(folder: string, name: string): string {
  return folder === "" ? name : folder + "/" + name;
}

async function applyMoves(ctx: OpsContext, ops: readonly MoveOp[]): Promise<void> {
  const root = ctx.root ?? "";
  for (const op of ops) await ctx.flushSave(op.from);
  for (const op of ops) {
    await locked(ctx, op.from, async () => {
      await moveFile(ctx.io, root, op.from, op.to);
    });
  }
}

function locked<T>(ctx: OpsContext, path: string, fn: () => Promise<T>): Promise<T> {
  return ctx.withPathLock ? ctx.withPathLock(path, fn) : fn();
}

function afterMoves(ctx: OpsContext, ops: readonly MoveOp[], before: readonly string[], texts?: Record<string, string>) {
  ctx.remapOpen(ops, texts);
  ctx.recent.set(remapRecent(ctx.recent.get(), ops));
  const pins = ctx.pins.get();
  if (pins.size > 0) ctx.pins.set(remapPins(pins, ops, before));
}

async function existsOrTrue(ctx: OpsContext, path: string): Promise<boolean> {
  try {
    return await ctx.io.exists(ctx.root ?? "", path);
  } catch {
    return true;
  }
}

async function existsOrFalse(ctx: OpsContext, path: string): Promise<boolean> {
  try {
    return await ctx.io.exists(ctx.root ?? "", path);
  } catch {
    return false;
  }
}

/**
 * Waits until the listing is checked: an operation that plans from the
 * listing (names taken, a folder's files) never acts on the saved listing of
 * the last start. False, with the error shown, when it cannot be checked.
 */
async function listingChecked(ctx: OpsContext, what: string): Promise<boolean> {
  try {
    await ctx.checked?.();
    return true;
  } catch (e) {
    ctx.toast(`${what}失败：${errText(e)}`, "error");
    return false;
  }
}

export async function createFolder(ctx: OpsContext, parent = ""): Promise<void> {
  if (ctx.root === null || !(await listingChecked(ctx, "创建"))) return;
  const all = ctx.allPaths();
  const name = await ctx.prompt({
    title: "新建文件夹",
    placeholder: parent ? parent + "/文件夹名" : "文件夹名",
    okText: "创建",
    validate: (t) => {
      const clean = safeFileName(t, "");
      if (clean === "") return "请输入文件夹名";
      const dir = joinIn(parent, clean) + "/";
      if (all.some((p) => p.startsWith(dir))) return "同名文件夹已存在";
      return null;
    },
  });
  if (name === null) return;
  try {
    const dir = joinIn(parent, safeFileName(name, "未命名"));
    await ctx.io.write(ctx.root, dir + "/.keep", "");
    await ctx.refresh();
    ctx.sync();
  } catch (e) {
    ctx.toast(`创建失败：${errText(e)}`, "error");
  }
}

export async function renameNote(ctx: OpsContext, path: string, newName: string): Promise<void> {
  if (ctx.root === null || !/\.md$/i.test(path)) return;
  const file = renameTarget(newName);
  if (file === null) {
    if (newName.trim() !== "") ctx.toast("重命名失败：名字不合法", "error");
    return;
  }
  const folder = parentFolder(path);
  let target = joinIn(folder, file);
  if (target === path || !(await listingChecked(ctx, "重命名")) || !(await existsOrTrue(ctx, path))) return;
  if (!isCreatablePath(target)) {
    ctx.toast("重命名失败：名字不合法", "error");
    return;
  }
  const base = file.slice(0, -3);
  for (let n = 2; (await existsOrFalse(ctx, target)) && n < 10000; n++) target = joinIn(folder, `${base}-${n}.md`);
  // Refused before anything is written: a folder vault could not hold it.
  const long = nameTooLong(fileName(target));
  if (long) {
    ctx.toast("重命名失败：" + long, "error");
    return;
  }
  // Where the name had to change, the user hears which one is used and why.
  const typed = newName.trim().replace(/\.(md|markdown)$/i, "");
  const why: string[] = [];
  if (typed !== base) why.push(`文件名里不能有 / 或 \\，也不能以点开头，「${typed}」改成了「${base}」`);
  if (fileName(target) !== file) why.push("同名笔记已存在，加了序号");
  const before = ctx.allPaths();
  try {
    await ctx.flushSave(path);
    let text = await ctx.io.read(ctx.root, path);
    const original = text;
    const newTitle = pathTitle(target);
    if (ctx.titleSync()) {
      const t = titleFromHeading(text);
      if (t && t !== newTitle) text = setHeadingTitle(text, newTitle);
    }
    const r = ctx.root;
    await locked(ctx, path, async () => {
      if (ctx.io instanceof TabPostingIO) {
        // One posted move: other tabs showing the note follow it.
        await moveFile(ctx.io, r, path, target);
        if (text !== original) await ctx.io.write(r, target, text);
      } else {
        await ctx.io.write(r, target, text);
        await ctx.io.remove(r, path);
      }
    });
    const ops = [{ from: path, to: target }];
    afterMoves(ctx, ops, before, { [target]: text });
    await ctx.refresh();
    ctx.sync();
    ctx.toast(`已重命名：${pathTitle(path)} → ${newTitle}` + (why.length ? `（${why.join("；")}）` : ""), "ok");
  } catch (e) {
    ctx.toast(`重命名失败：${errText(e)}`, "error");
  }
}

export async function renameNotePrompt(ctx: OpsContext, path: string): Promise<void> {
  const name = await ctx.prompt({
    title: "重命名笔记",
    initial: pathTitle(path),
    okText: "重命名",
    validate: (t) => (t.trim() === "" ? "名字不能为空" : nameTooLong(renameTarget(t) ?? "")),
  });
  if (name !== null) await renameNote(ctx, path, name);
}

export async function moveEntry(ctx: OpsContext, path: string, dest: string, isFolder: boolean): Promise<void> {
  if (ctx.root === null || !(await listingChecked(ctx, "移动"))) return;
  const before = ctx.allPaths();
  const ops = planMove(path, dest, before, isFolder);
  if (!ops) return;
  try {
    await applyMoves(ctx, ops);
    afterMoves(ctx, ops, before);
    ctx.undoStack.push(ops);
    while (ctx.undoStack.length > MAX_UNDO) ctx.undoStack.shift();
    await ctx.refresh();
    ctx.sync();
    const where = dest.replace(/^\/+|\/+$/g, "") || "库根目录";
    ctx.toast((ops.length === 1 ? `已移动到「${where}」` : `已移动 ${ops.length} 个文件到「${where}」`) + "，Ctrl+Z 可撤销", "ok");
  } catch (e) {
    ctx.toast(`移动失败：${errText(e)}`, "error");
    await ctx.refresh().catch(() => undefined);
  }
}

export async function undoMove(ctx: OpsContext): Promise<void> {
  if (ctx.root === null || ctx.undoStack.length === 0 || !(await listingChecked(ctx, "撤销"))) return;
  const last = ctx.undoStack.pop();
  if (!last) return;
  const ops = undoOps(last);
  const before = ctx.allPaths();
  try {
    await applyMoves(ctx, ops);
    afterMoves(ctx, ops, before);
    await ctx.refresh();
    ctx.sync();
    ctx.toast(ops.length === 1 ? "已撤销移动" : `已撤销移动（${ops.length} 个文件）`, "ok");
  } catch (e) {
    ctx.toast(`撤销失败：${errText(e)}`, "error");
    await ctx.refresh().catch(() => undefined);
  }
}

export const FOLDER_NAME_RULE = '请输入文件夹名（不能包含 / \\ : * ? " < > |）';

export async function renameFolder(ctx: OpsContext, folder: string): Promise<void> {
  if (ctx.root === null || !(await listingChecked(ctx, "重命名文件夹"))) return;
  const clean = (t: string) => t.replace(/^[\s.]+/, "");
  const name = await ctx.prompt({
    title: "重命名文件夹",
    description: `「${folder}」及其中的全部文件都会跟着换路径`,
    initial: fileName(folder),
    okText: "重命名",
    validate: (t) => {
      const c = checkFolderRename(folder, clean(t), ctx.allPaths());
      if (c.ok) return isCreatablePath(c.dir) ? nameTooLong(fileName(c.dir)) : FOLDER_NAME_RULE;
      return c.reason === "taken" ? "同一层里已经有同名的文件夹了" : c.reason === "same" ? "名字没有变" : FOLDER_NAME_RULE;
    },
  });
  if (name === null) return;
  const before = ctx.allPaths();
  const c = checkFolderRename(folder, clean(name), before);
  if (c.ok && isCreatablePath(c.dir) && nameTooLong(fileName(c.dir))) {
    ctx.toast("重命名失败：" + nameTooLong(fileName(c.dir)), "error");
    return;
  }
  if (!c.ok || !isCreatablePath(c.dir)) {
    if (!c.ok && c.reason === "same") return;
    ctx.toast("重命名失败：" + (!c.ok && c.reason === "taken" ? "同名文件夹已存在" : "文件夹名不合法"), "error");
    return;
  }
  try {
    await applyMoves(ctx, c.ops);
    afterMoves(ctx, c.ops, before);
    const col = ctx.collapsed.get();
    ctx.collapsed.set(
      new Set([...col].map((p) => (p === folder ? c.dir : p.startsWith(folder + "/") ? c.dir + p.slice(folder.length) : p))),
    );
    // A pinned empty folder has no files to carry its pin along.
    const pins = ctx.pins.get();
    if (pins.has(folder)) ctx.pins.set(new Set([...pins].map((p) => (p === folder ? c.dir : p))));
    await ctx.refresh();
    ctx.sync();
    ctx.toast(`已重命名文件夹：${fileName(folder)} → ${fileName(c.dir)}`, "ok");
  } catch (e) {
    ctx.toast(`重命名文件夹失败：${errText(e)}`, "error");
    await ctx.refresh().catch(() => undefined);
  }
}

async function toTrash(ctx: OpsContext, path: string): Promise<void> {
  const root = ctx.root ?? "";
  await ctx.flushSave(path);
  await locked(ctx, path, async () => {
    const entry = await freeTrashPath(ctx.io, root, path);
    await moveFile(ctx.io, root, path, entry);
  });
}

function unpin(ctx: OpsContext, path: string) {
  const next = dropPinsUnder(ctx.pins.get(), path);
  if (next) ctx.pins.set(next);
}

export async function deleteNote(ctx: OpsContext, path: string): Promise<void> {
  if (ctx.root === null) return;
  const ok = await ctx.confirm({ title: "删除笔记", description: `「${path}」将移入回收站，可在回收站恢复。`, okText: "删除", danger: true });
  if (!ok) return;
  try {
    await toTrash(ctx, path);
    ctx.forgetPaths((p) => p === path);
    unpin(ctx, path);
    await ctx.refresh();
    ctx.sync();
  } catch (e) {
    ctx.toast(`删除失败：${errText(e)}`, "error");
  }
}

export async function deleteFolder(ctx: OpsContext, folder: string): Promise<void> {
  if (ctx.root === null) return;
  let victims: string[];
  try {
    victims = (await ctx.io.list(ctx.root)).filter((p) => p.startsWith(folder + "/"));
  } catch (e) {
    ctx.toast(`删除文件夹失败：${errText(e)}`, "error");
    return;
  }
  const n = victims.length;
  const ok = await ctx.confirm({
    title: "删除文件夹",
    description: n === 0 ? `「${folder}」是空文件夹，将被删除。` : `「${folder}」及其中 ${n} 个文件将移入回收站，可在回收站恢复。`,
    okText: "删除",
    danger: true,
  });
  if (!ok) return;
  try {
    for (const p of victims) {
      if (p.endsWith("/.keep")) await ctx.io.remove(ctx.root, p);
      else await toTrash(ctx, p);
    }
    ctx.forgetPaths((p) => p.startsWith(folder + "/"));
    unpin(ctx, folder);
    await ctx.refresh();
    ctx.sync();
    ctx.toast(`已删除文件夹「${folder}」（${n} 个文件已进回收站）`, "ok");
  } catch (e) {
    ctx.toast(`删除文件夹失败：${errText(e)}`, "error");
    await ctx.refresh().catch(() => undefined);
  }
}

export async function copyPath(ctx: OpsContext, path: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(path);
    ctx.toast("已复制路径", "ok");
  } catch {
    ctx.toast(`复制失败，路径是：${path}`, "error");
  }
}

/**
 * Opens the note a wiki link names: by title first, then by path. A target
 * no note has is created only when it is a creatable vault path with nothing
 * there yet; "[[../x]]" never writes outside the vault and "[[a/b]]" never
 * replaces a file.
 */
export async function openWikiTarget(ctx: OpsContext, title: string): Promise<void> {
  if (ctx.root === null || !(await listingChecked(ctx, "打开"))) return;
  const t = title.trim();
  const notes = ctx.notes();
  const byTitle = notes.find((p) => pathTitle(p) === t);
  if (byTitle) return ctx.openNote(byTitle);
  const path = /\.(md|markdown)$/i.test(t) ? t : t + ".md";
  if (notes.includes(path)) return ctx.openNote(path);
  if (!isCreatablePath(path)) {
    ctx.toast(`无法创建「${t}」：不是有效的笔记路径`, "error");
    return;
  }
  try {
    if (await ctx.io.exists(ctx.root, path)) {
      await ctx.openNote(path);
      return;
    }
    await ctx.io.write(ctx.root, path, "# " + t + "\n\n");
    await ctx.refresh();
    await ctx.openNote(path);
    ctx.sync();
    ctx.toast(`已创建：${t}`, "ok");
  } catch (e) {
    ctx.toast(`创建失败：${errText(e)}`, "error");
  }
}

function candidates(path: string): string[] {
  return /\.(md|markdown)$/i.test(path) ? [path] : [path + ".md", path + ".markdown", path];
}

async function systemOpen(ctx: OpsContext, full: string): Promise<unknown> {
  if (ctx.openWithSystem) return ctx.openWithSystem(full);
  return hostService("openWithSystem")(full);
}

export async function openPath(ctx: OpsContext, path: string): Promise<void> {
  if (ctx.root === null || !(await listingChecked(ctx, "打开"))) return;
  const notes = new Set(ctx.notes());
  const note = candidates(path).find((c) => notes.has(c));
  if (note) return ctx.openNote(note);
  // Every later step names a file on disk: the path must stay inside the vault.
  if (!isValidVaultPath(path) || /[\r\n]/.test(path)) {
    ctx.toast(`无法打开：不是有效的库内路径：${path}`, "error");
    return;
  }
  if (/\.pdf$/i.test(path) && !ctx.allPaths().includes(path)) {
    ctx.toast(`库里没有这个文件：${path}`, "error");
    return;
  }
  if (ctx.root === "" || ctx.root.startsWith("opfs://")) {
    ctx.toast(`库里没有这个笔记：${path}`, "error");
    return;
  }
  const name = path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
  try {
    const r = await systemOpen(ctx, ctx.root.replace(/\/+$/, "") + "/" + path);
    if (r === "obsidian") ctx.toast(`「${name}」是 Obsidian 自己的格式，已交给 Obsidian 打开`, "info");
    else if (r === "revealed") ctx.toast(`系统里没有能打开「${name}」的程序，已在文件夹中定位`, "info");
  } catch (e) {
    ctx.toast(`无法打开：${errText(e)}`, "error");
  }
}

/** Whether the vault lives in a folder of the computer (not private storage or a phone tree). */
export function isFolderVault(root: string | null): root is string {
  return !!root && !root.startsWith("opfs://") && !root.startsWith("content://");
}

/** Shows the file in the system's file manager (folder vaults inside the desktop shell). */
export async function reveal(ctx: OpsContext, path: string): Promise<void> {
  const shell = getShell();
  if (!shell || !isFolderVault(ctx.root) || !isValidVaultPath(path)) return;
  try {
    await shell.invoke("reveal_item_in_dir", { path: ctx.root.replace(/\/+$/, "") + "/" + path }, "opener");
  } catch (e) {
    ctx.toast(`定位失败：${bridgeErrorText(e)}`, "error");
  }
}
