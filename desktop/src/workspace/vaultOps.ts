// Operations on the list of vaults: create (from a name or a picked folder),
// delete (server first), bind to a disk folder (files copied and read back
// before the location switches; the old place is never touched), unbind
// back to private storage, and the phone's folder pick that a restart
// interrupted.

import type { VaultIO } from "../sync/vault-io";
import { isInternalPath } from "../sync/vault-io";
import { copyVaultFiles } from "../sync/backend";
import { clearPendingPick, loadPendingPick, savePendingPick, type PendingPick } from "../sync/saf-io";
import { privateDirName } from "../sync/opfs";
import { claimedPrivateDirs, freePrivateLocation, newLocalVaultId, newVaultState, withDefaultVault, type VaultState } from "../sync/state";
import { vaultDisplayName, vaultLocation } from "../views/fileTree";
import type { ConfirmFn, PromptFn } from "./dialogs";
import type { ToastFn } from "./toasts";

export const PICK_MAX_AGE_MS = 900_000;

export interface PickedFolder {
  /** A folder path, or a "content://" tree on the phone. */
  folder: string;
  label?: string;
  /** When the picker delivered it (phone). */
  at?: number;
}

export interface VaultServer {
  createVault(name: string): Promise<{ id: number; name: string }>;
  deleteVault(id: number): Promise<unknown>;
  renameVault(id: number, name: string): Promise<unknown>;
}

export interface VaultOpsContext {
  vaults(): Record<string, VaultState>;
  activeId(): number | null;
  /** Stores the records (persisted) and makes `activeId` the active vault. */
  commit(vaults: Record<string, VaultState>, activeId: number | null): void;
  client(): VaultServer | null;
  /** The server and user the client is signed in as; a vault made on the server carries them. */
  identity?(): { serverUrl: string; userId: number } | null;
  insideShell(): boolean;
  android(): boolean;
  /** The shell's folder dialog; null when none was chosen. */
  folderDialog(title: string): Promise<string | null>;
  /** The phone's tree picker and the result of a pick a restart interrupted. */
  pickTree?(): Promise<PickedFolder | null>;
  takePendingTree?(): Promise<PickedFolder | null>;
  /** The back-end of a vault at a location. */
  ioAt(vault: VaultState, location: string): VaultIO;
  /** Removes a private-storage vault's files. */
  removePrivate(vault: VaultState): Promise<void>;
  /** Every path of the active vault's file list. */
  files(): readonly string[];
  closeNote(): void;
  refresh(): Promise<void>;
  sync(): void;
  toast: ToastFn;
  prompt: PromptFn;
  confirm: ConfirmFn;
  errText(e: unknown): string;
  storage: Storage | null;
  now?(): number;
}

const now = (ctx: VaultOpsContext) => (ctx.now ? ctx.now() : Date.now());

function isPrivate(location: string | undefined): boolean {
  return !location || location.startsWith("opfs://");
}

/** Whether a private location already holds files (of some earlier vault). */
function occupiedFor(ctx: VaultOpsContext, v: VaultState): (location: string) => Promise<boolean> {
  return async (location) => (await ctx.ioAt({ ...v, localPath: location }, location).list(location)).length > 0;
}

/** A private location of its own for a new vault record, which is returned changed. */
async function ownPrivateLocation(ctx: VaultOpsContext, vaults: Record<string, VaultState>, rec: VaultState): Promise<VaultState> {
  rec.localPath = await freePrivateLocation(rec.id, claimedPrivateDirs(vaults, rec.id), occupiedFor(ctx, rec));
  return rec;
}

function folderName(folder: string): string {
  const parts = folder.replace(/[\\/]+$/, "").split(/[\\/]/);
  return parts[parts.length - 1] || folder;
}

/** The folder for a new vault or a move: the shell's dialog, or the phone's tree picker. */
export async function pickFolder(ctx: VaultOpsContext, action: "create" | "bind", vaultId: number | null): Promise<PickedFolder | null> {
  if (ctx.android() && ctx.pickTree) {
    const rec: PendingPick = { action, vaultId, at: now(ctx) };
    savePendingPick(rec, ctx.storage);
    try {
      const got = await ctx.pickTree();
      if (!got) ctx.toast("没有选择文件夹", "info");
      return got;
    } catch (e) {
      const msg = ctx.errText(e);
      if (msg.includes("已取消") || msg.toLowerCase().includes("cancel")) {
        ctx.toast("没有选择文件夹", "info");
        return null;
      }
      throw e;
    } finally {
      clearPendingPick(ctx.storage);
    }
  }
  const path = await ctx.folderDialog(action === "create" ? "选择或新建一个文件夹作为笔记库" : "把笔记库移到哪个文件夹");
  return path ? { folder: path } : null;
}

export async function createVault(ctx: VaultOpsContext): Promise<void> {
  if (ctx.insideShell()) {
    let picked: PickedFolder | null;
    try {
      picked = await pickFolder(ctx, "create", null);
    } catch (e) {
      ctx.toast(`选择文件夹失败：${ctx.errText(e)}`, "error");
      return;
    }
    if (!picked) return;
    await createVaultFrom(ctx, picked);
    return;
  }
  const name = await ctx.prompt({
    title: "新建笔记库",
    placeholder: "笔记库名称",
    okText: "创建",
    validate: (t) => (t.trim() ? null : "请输入名称"),
  });
  if (name === null) return;
  await createVaultFrom(ctx, name);
}

/** A new vault from a picked folder or from a name. */
export async function createVaultFrom(ctx: VaultOpsContext, from: PickedFolder | string): Promise<void> {
  const vaults = ctx.vaults();
  let name: string;
  let folder: PickedFolder | null = null;
  if (typeof from === "string") {
    name = from.trim();
    if (!name) return;
  } else {
    folder = from;
    const owner = Object.values(vaults).find((v) => v.localPath === from.folder);
    if (owner) {
      ctx.toast(`这个文件夹已经是「${vaultDisplayName(owner)}」了`, "error");
      ctx.commit(vaults, owner.id);
      return;
    }
    name = vaultDisplayName({ name: folderName(from.folder), localPath: from.folder, localLabel: from.label }) || folderName(from.folder);
  }
  const withFolder = (v: VaultState): VaultState =>
    folder ? { ...v, localPath: folder.folder, localLabel: folder.label, syncedAt: folder.folder } : v;
  const client = ctx.client();
  try {
    let rec: VaultState;
    if (!client) {
      rec = newVaultState(Math.min(-1, newLocalVaultId(vaults)), name);
    } else {
      const made = await client.createVault(name);
      rec = newVaultState(made.id, made.name);
      // Its sync state is this account's: without the mark the next
      // reconciliation takes it for another account's vault and releases it.
      const who = ctx.identity?.();
      if (who) Object.assign(rec, { serverUrl: who.serverUrl, userId: who.userId });
    }
    // A private vault never shares its folder with another vault (a linked
    // vault may hold "vault--1") nor adopts files left by an earlier one.
    rec = folder ? withFolder(rec) : await ownPrivateLocation(ctx, vaults, rec);
    ctx.commit({ ...vaults, [String(rec.id)]: rec }, rec.id);
    ctx.closeNote();
    if (folder) ctx.toast(`笔记库「${rec.name}」已建在 ${folder.label || folder.folder}${client ? "，会同步到云端" : ""}`, "ok");
    else ctx.toast(client ? `已创建笔记库「${rec.name}」` : `已创建本地笔记库「${rec.name}」`, "ok");
    if (client) ctx.sync();
  } catch (e) {
    ctx.toast(`创建失败：${ctx.errText(e)}`, "error");
  }
}

export async function deleteVault(ctx: VaultOpsContext, id: number): Promise<void> {
  const vaults = ctx.vaults();
  const v = vaults[String(id)];
  if (!v) return;
  const label = vaultDisplayName(v);
  const bound = !isPrivate(v.localPath);
  const client = ctx.client();
  const parts = [
    bound ? `文件夹 ${vaultLocation(v)} 里的文件不会被删除，只是不再作为笔记库打开。` : "它存在应用内部存储里，删除后这份内容就没有了。",
    ...(id > 0 && client ? ["云端也会标记删除：其它设备下次同步会自动放手（它们本地的文件同样不动）。"] : []),
    "云端保留历史版本，误删可联系管理员恢复。",
  ];
  const ok = await ctx.confirm({ title: `删除笔记库「${label}」？`, description: parts.join("\n\n"), okText: "删除", danger: true });
  if (!ok) return;
  if (id > 0 && client) {
    try {
      await client.deleteVault(id);
    } catch (e) {
      ctx.toast(`云端删除失败，笔记库未改变：${ctx.errText(e)}`, "error");
      return;
    }
  }
  // A folder that another registered vault also reads (a record written
  // before locations were kept apart) is left to that vault.
  if (!bound && !claimedPrivateDirs(vaults, id).has(privateDirName(v))) {
    try {
      await ctx.removePrivate(v);
    } catch (e) {
      console.error("清理应用内部存储失败", e);
    }
  }
  const latest = { ...ctx.vaults() };
  delete latest[String(id)];
  let next = latest;
  if (Object.keys(next).length === 0) next = withDefaultVault({ vaults: next }).vaults;
  const wasActive = ctx.activeId() === id;
  let active = ctx.activeId();
  if (wasActive) {
    const ids = Object.values(next).map((x) => x.id);
    active = ids.length ? Math.max(...ids) : null;
  }
  ctx.commit(next, active);
  if (wasActive) ctx.closeNote();
  ctx.toast(`已删除笔记库「${label}」${bound ? "（文件还在原文件夹里）" : ""}`, "ok");
}

export async function bindFolder(ctx: VaultOpsContext): Promise<void> {
  const id = ctx.activeId();
  if (id === null) return;
  if (!ctx.insideShell()) {
    ctx.toast("浏览器版使用内置虚拟存储（OPFS），无法选择磁盘目录；请在桌面 App 中设置。", "error");
    return;
  }
  let picked: PickedFolder | null;
  try {
    picked = await pickFolder(ctx, "bind", id);
  } catch (e) {
    ctx.toast(`选择文件夹失败：${ctx.errText(e)}`, "error");
    return;
  }
  if (!picked) return;
  await moveVaultLocation(ctx, picked.folder, picked.label);
}

/** Copies every file and reads each back; gives the number copied. Throws on any difference. */
export async function copyAndVerify(src: VaultIO, srcRoot: string, dst: VaultIO, dstRoot: string): Promise<number> {
  const n = await copyVaultFiles(src, srcRoot, dst, dstRoot);
  const paths = (await src.list(srcRoot)).filter((p) => !isInternalPath(p));
  for (const p of paths) {
    const a = await src.readBinary(srcRoot, p);
    const b = await dst.readBinary(dstRoot, p);
    if (a.length !== b.length || a.some((x, i) => x !== b[i])) throw new Error(`「${p}」复制后读回的内容不一致`);
  }
  return n;
}

export async function moveVaultLocation(ctx: VaultOpsContext, folder: string, label?: string): Promise<void> {
  const id = ctx.activeId();
  const v = id === null ? undefined : ctx.vaults()[String(id)];
  if (!v || id === null) return;
  const from = v.localPath ?? "";
  if (from === folder) return;
  const files = ctx.files().filter((p) => !p.startsWith(".trash/"));
  let copied = 0;
  if (files.length > 0) {
    const ok = await ctx.confirm({
      title: "移动笔记到新位置",
      description: `将把当前笔记库的 ${files.length} 个文件复制到：\n${label || folder}\n\n复制完成后，笔记库指向新位置。原位置的文件不会被删除，可自行清理。`,
      okText: "开始移动",
    });
    if (!ok) return;
    try {
      copied = await copyAndVerify(ctx.ioAt(v, from), from, ctx.ioAt(v, folder), folder);
    } catch (e) {
      ctx.toast(`移动失败，笔记库位置未改变：${ctx.errText(e)}`, "error");
      return;
    }
  }
  const latest = ctx.vaults()[String(id)] ?? v;
  const name = vaultDisplayName({ name: latest.name, localPath: folder, localLabel: label }) || latest.name;
  const next: VaultState = { ...latest, localPath: folder, localLabel: label, name };
  // Remember the private folder left behind, so that unbinding returns there
  // and no other vault takes it over meanwhile.
  if (isPrivate(from)) next.privatePath = from || (latest.privatePath ?? "opfs://" + id);
  ctx.commit({ ...ctx.vaults(), [String(id)]: next }, id);
  const client = ctx.client();
  if (id > 0 && client && name !== latest.name) void client.renameVault(id, name).catch(() => undefined);
  await ctx.refresh();
  ctx.toast(copied > 0 ? `已移动 ${copied} 个文件到新位置，库名改为「${name}」` : `已设置笔记库位置：${name}`, "ok");
}

export async function unbindFolder(ctx: VaultOpsContext): Promise<void> {
  const id = ctx.activeId();
  const v = id === null ? undefined : ctx.vaults()[String(id)];
  if (!v || id === null || isPrivate(v.localPath)) return;
  const ok = await ctx.confirm({
    title: "改回应用内部存储",
    description: "笔记库将改用应用内部存储。内部存储的笔记在卸载应用时会被一并删除，且无法用其它编辑器打开。\n\n磁盘上原文件夹里的文件会保留，不会被删除。",
    okText: "仍然改回",
  });
  if (!ok) return;
  const latest = ctx.vaults()[String(id)] ?? v;
  const location = await unboundLocation(ctx, latest);
  const next: VaultState = { ...latest, localPath: location, localLabel: undefined };
  delete next.privatePath;
  ctx.commit({ ...ctx.vaults(), [String(id)]: next }, id);
  await ctx.refresh();
}

/**
 * Where an unbound vault's private storage is: the folder it had before it
 * was bound, else "opfs://" + id; but never a folder another registered
 * vault holds (a linked vault may have adopted "vault--1"). Then a folder of
 * its own, new and empty, is taken instead.
 */
async function unboundLocation(ctx: VaultOpsContext, v: VaultState): Promise<string> {
  const claimed = claimedPrivateDirs(ctx.vaults(), v.id);
  const dir = (location: string) => privateDirName({ id: v.id, localPath: location });
  const free = (location: string) => !claimed.has(dir(location));
  const usual = "opfs://" + v.id;
  if (v.privatePath && free(v.privatePath)) return dir(v.privatePath) === dir(usual) ? usual : v.privatePath;
  if (!v.privatePath && free(usual)) return usual;
  return freePrivateLocation(v.id, claimed, occupiedFor(ctx, v));
}

/** Picks up the phone's folder pick that a restart interrupted (once per start). */
export async function resumeFolderPick(ctx: VaultOpsContext): Promise<void> {
  const rec = loadPendingPick(ctx.storage);
  // A record that does not read is dropped with the rest.
  clearPendingPick(ctx.storage);
  if (!rec) return;
  try {
    const got = ctx.takePendingTree ? await ctx.takePendingTree() : null;
    if (!got) {
      ctx.toast("上次选文件夹没有拿到结果，请再选一次", "info");
      return;
    }
    if ((got.at !== undefined && got.at < rec.at) || now(ctx) - rec.at > PICK_MAX_AGE_MS) return;
    if (rec.action === "create") await createVaultFrom(ctx, got);
    else if (rec.vaultId !== null && rec.vaultId === ctx.activeId()) await moveVaultLocation(ctx, got.folder, got.label);
  } catch (e) {
    ctx.toast(`接着处理上次选的文件夹失败：${ctx.errText(e)}`, "error");
  }
}

/** The vault operations bound to one context, as the workspace calls them. */
export interface VaultOperations {
  create(): Promise<void>;
  remove(id: number): Promise<void>;
  bind(): Promise<void>;
  unbind(): Promise<void>;
  resumePick(): Promise<void>;
}

export function vaultOperations(ctx: () => VaultOpsContext): VaultOperations {
  return {
    create: () => createVault(ctx()),
    remove: (id) => deleteVault(ctx(), id),
    bind: () => bindFolder(ctx()),
    unbind: () => unbindFolder(ctx()),
    resumePick: () => resumeFolderPick(ctx()),
  };
}
