// The server's deleted files that this device no longer has, and bringing
// one back: its blob written to its path (text or bytes by extension) after
// the path passed the vault-path rule and nothing exists there.

import type { ApiClient, DeletedFile } from "../sync/api";
import { isValidVaultPath } from "../sync/trash";
import type { VaultIO } from "../sync/vault-io";

/** The server entries whose path is not among the device's paths (the trash left out), in the server's order. */
export function cloudDeleted(files: readonly DeletedFile[], present: Iterable<string>): DeletedFile[] {
  const have = new Set<string>();
  for (const p of present) if (!p.startsWith(".trash/")) have.add(p);
  return files.filter((f) => !have.has(f.path));
}

const TEXT_EXT = /\.(md|markdown|txt|base|html|htm|json|css|csv)$/i;

export function isTextPath(path: string): boolean {
  return TEXT_EXT.test(path);
}

/** Loads the list: empty without a client or for a vault the server does not know; a failure gives an empty list and is logged. */
export async function loadCloudDeleted(
  client: Pick<ApiClient, "deletedFiles"> | null,
  vaultId: number,
  present: Iterable<string>,
  log: (msg: string, e: unknown) => void = (m, e) => console.warn(m, e),
): Promise<DeletedFile[]> {
  if (!client || !(vaultId > 0)) return [];
  try {
    const r = await client.deletedFiles(vaultId);
    return cloudDeleted(Array.isArray(r.files) ? r.files : [], present);
  } catch (e) {
    log("云端已删除清单读取失败", e);
    return [];
  }
}

export interface CloudRestoreDeps {
  io: VaultIO;
  root: string;
  client: Pick<ApiClient, "getBlob">;
  refresh(): void | Promise<void>;
  sync(): void | Promise<void>;
  toast(msg: string, kind?: "ok" | "error" | "info"): void;
  errText(e: unknown): string;
}

/** Brings a server-deleted file back; true when it was written. */
export async function restoreFromCloud(d: CloudRestoreDeps, item: DeletedFile): Promise<boolean> {
  const path = item.path;
  try {
    // The path comes from the server: it must be a plain vault path outside the app's own folders.
    if (!isValidVaultPath(path) || path.startsWith(".trash/") || path.startsWith(".larko/")) throw new Error("不是有效的笔记路径：" + path);
    if (await d.io.exists(d.root, path)) {
      d.toast(path + " 本地已经有一份了，没有覆盖", "error");
      return false;
    }
    const bytes = item.blob_hash ? await d.client.getBlob(item.blob_hash) : new Uint8Array(0);
    if (isTextPath(path)) await d.io.write(d.root, path, new TextDecoder("utf-8").decode(bytes));
    else await d.io.writeBinary(d.root, path, bytes);
    await d.refresh();
    d.toast("已从云端找回：" + path, "ok");
    void d.sync();
    return true;
  } catch (e) {
    d.toast("找回失败：" + d.errText(e), "error");
    return false;
  }
}
