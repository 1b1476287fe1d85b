// The server's deleted files that this device no longer has, and bringing
// one back: its blob written to its path (text or bytes by extension) after
// the path passed the vault-path rule and nothing exists there.

import { sha256Hex, type ApiClient, type DeletedFile } from "../sync/api";
import { isValidVaultPath, restorePath, TRASH_DIR } from "../sync/trash";
import { setHeadingTitle } from "../views/titles";
import { utf8Length, type VaultIO } from "../sync/vault-io";

/** The server entries whose path is not among the device's paths (the trash left out), in the server's order. */
export function cloudDeleted(files: readonly DeletedFile[], present: Iterable<string>): DeletedFile[] {
  const have = new Set<string>();
  for (const p of present) if (!p.startsWith(".trash/")) have.add(p);
  return files.filter((f) => !have.has(f.path));
}

/** What this device still holds of deleted paths: its local trash and the synced content of its files. */
export interface LocalTraces {
  /** The local trash's entries (".trash/" paths). */
  trash: Iterable<string>;
  /** Synced text of notes, by path (the sync state's bases). */
  bases?: Readonly<Record<string, string>>;
  /** Synced blob hash of other files, by path. */
  assets?: Readonly<Record<string, string>>;
  /** Reads a blob as text (a deleted note's last content), to find it under a new title; without it only equal content counts. */
  blobText?(hash: string): Promise<string>;
}

const NOTE = /\.(md|markdown)$/i;
// Deleted notes above this size are matched by their exact content only.
const TITLE_MATCH_MAX = 1 << 20;

/** A note's text with its title heading emptied: a rename rewrites that line (the title follows the name). */
function untitled(text: string): string {
  return setHeadingTitle(text, "");
}

/**
 * The server entries that are really gone from this device: not present, not
 * held in the local trash, and whose last content does not live on at another
 * path (a rename or a move, here or elsewhere, deletes the old path on the
 * server; bringing it back would only duplicate the note). Equal content is
 * found by hash, hashing only notes whose size matches an entry; a renamed
 * note whose title heading followed its new name, by its text apart from
 * that heading.
 */
export async function cloudDeletedGone(files: readonly DeletedFile[], present: Iterable<string>, traces: LocalTraces): Promise<DeletedFile[]> {
  const have = new Set<string>();
  for (const p of present) if (!p.startsWith(TRASH_DIR)) have.add(p);
  const trashed = new Set<string>();
  for (const e of traces.trash) trashed.add(restorePath(e));
  const left = files.filter((f) => !have.has(f.path) && !trashed.has(f.path));
  if (left.length === 0) return left;
  const sizes = new Set<number>();
  let anySize = false;
  for (const f of left) {
    if (f.size > 0) sizes.add(f.size);
    else anySize = true; // size unknown
  }
  const living = new Set<string>();
  for (const p of have) {
    const h = traces.assets?.[p];
    if (h) living.add(h);
    const base = traces.bases && Object.prototype.hasOwnProperty.call(traces.bases, p) ? traces.bases[p] : undefined;
    if (base !== undefined && (anySize || sizes.has(utf8Length(base)))) living.add(await sha256Hex(new TextEncoder().encode(base)));
  }
  const gone = left.filter((f) => !f.blob_hash || !living.has(f.blob_hash));
  // A renamed note lives on under another title: its text apart from the heading.
  const byTitle = traces.blobText && traces.bases ? gone.filter((f) => f.blob_hash && NOTE.test(f.path) && f.size <= TITLE_MATCH_MAX) : [];
  if (byTitle.length === 0) return gone;
  const bodies = new Map<number, string[]>();
  for (const p of have) {
    if (!NOTE.test(p) || !Object.prototype.hasOwnProperty.call(traces.bases, p)) continue;
    const body = untitled(traces.bases![p]);
    const same = bodies.get(body.length);
    if (same) same.push(body);
    else bodies.set(body.length, [body]);
  }
  const renamed = new Set<DeletedFile>();
  for (const f of byTitle) {
    let body: string;
    try {
      body = untitled(await traces.blobText!(f.blob_hash));
    } catch {
      continue; // unreadable: listed, so it can still be fetched back
    }
    if (bodies.get(body.length)?.includes(body)) renamed.add(f);
  }
  return gone.filter((f) => !renamed.has(f));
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
  traces?: LocalTraces,
): Promise<DeletedFile[]> {
  if (!client || !(vaultId > 0)) return [];
  try {
    const r = await client.deletedFiles(vaultId);
    const files = Array.isArray(r.files) ? r.files : [];
    return traces ? await cloudDeletedGone(files, present, traces) : cloudDeleted(files, present);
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
