// What is still missing on the server, file by file: the local content
// compared with the content of the last successful sync.

import type { VaultState } from "../sync/state";
import { sha256Hex } from "../sync/api";
import type { VaultIO } from "../sync/vault-io";
import { mapBounded } from "../sync/bounded";

export type SyncFileState = "synced" | "new" | "modified" | "conflict" | "deleted";

export interface FileSyncState {
  path: string;
  state: SyncFileState;
  version?: number;
}

export const STATE_LABELS: Record<SyncFileState, string> = {
  conflict: "冲突待裁决",
  new: "待推送（新增）",
  modified: "待推送（已修改）",
  deleted: "待推送（已删除）",
  synced: "已同步",
};

const STATE_ORDER: Record<SyncFileState, number> = { conflict: 0, new: 1, modified: 2, deleted: 3, synced: 4 };

const CONFLICT = /\.conflict-\d{4}-\d{2}-\d{2}T[\d-]+\.md$/i;

export function isConflictCopy(path: string): boolean {
  return CONFLICT.test(path);
}

/** The note a conflict copy belongs to. */
export function conflictOriginal(path: string): string {
  return path.replace(CONFLICT, ".md");
}

const collator = new Intl.Collator("zh-Hans-CN");
const hasOwn = (o: object, k: string) => Object.prototype.hasOwnProperty.call(o, k);

export function computeStates(
  texts: ReadonlyMap<string, string>,
  vault: Pick<VaultState, "versions" | "bases" | "assets" | "tombstones">,
  binaries: ReadonlyMap<string, string>,
): FileSyncState[] {
  const versions = vault.versions ?? {};
  const bases = vault.bases ?? {};
  const assets = vault.assets ?? {};
  const tombstones = vault.tombstones ?? {};
  const known = (p: string) => (hasOwn(versions, p) ? versions[p] : undefined);
  const out: FileSyncState[] = [];
  for (const [path, text] of texts) {
    const version = known(path);
    if (isConflictCopy(path)) out.push({ path, state: "conflict", version });
    else if (version === undefined) out.push({ path, state: "new" });
    else out.push({ path, state: text === (hasOwn(bases, path) ? bases[path] : "") ? "synced" : "modified", version });
  }
  for (const [path, hash] of binaries) {
    const version = known(path);
    if (version === undefined) out.push({ path, state: "new" });
    else out.push({ path, state: hasOwn(assets, path) && assets[path] === hash ? "synced" : "modified", version });
  }
  for (const path of Object.keys(versions)) {
    if (texts.has(path) || binaries.has(path)) continue;
    const version = versions[path];
    if (hasOwn(tombstones, path) && tombstones[path] === version) continue;
    out.push({ path, state: "deleted", version });
  }
  return out.sort((a, b) => collator.compare(a.path, b.path));
}

/** The panel's order: by state, then by path. */
export function displayOrder(list: readonly FileSyncState[]): FileSyncState[] {
  // A recount's list is in path order already: then one pass over it
  // groups it by state, instead of comparing paths again (slow for Chinese
  // collation over a large vault).
  let inOrder = true;
  for (let i = 1; i < list.length && inOrder; i++) if (collator.compare(list[i - 1].path, list[i].path) > 0) inOrder = false;
  if (!inOrder) return [...list].sort((a, b) => STATE_ORDER[a.state] - STATE_ORDER[b.state] || collator.compare(a.path, b.path));
  const groups: FileSyncState[][] = [[], [], [], [], []];
  for (const f of list) groups[STATE_ORDER[f.state]].push(f);
  return groups.flat();
}

export function summarize(list: readonly FileSyncState[]) {
  let synced = 0;
  let pending = 0;
  let conflict = 0;
  for (const f of list) {
    if (f.state === "synced") synced++;
    else if (f.state === "conflict") conflict++;
    else pending++;
  }
  return { synced, pending, conflict, total: list.length };
}

const isText = (p: string) => /\.(md|markdown)$/i.test(p);

/** Files read or hashed at once by a recount. */
export const RECOUNT_CONCURRENCY = 8;

/**
 * Reads the vault for the states. A note's text comes from `indexed` (the
 * content index, which holds every note's current text) when it has one, so
 * counting a large vault reads only what the index lacks; the rest is read,
 * and every other file (and each empty folder's ".keep" marker) hashed, a few
 * at a time, so memory stays within a few files. An attachment whose hash
 * `hashed` knows (unchanged since a scan hashed it) is not read again.
 * Unreadable files are left out.
 */
export async function recount(
  io: VaultIO,
  root: string,
  vault: VaultState,
  listing: { allFiles: readonly string[]; emptyDirs: readonly string[] },
  onProgress?: (done: number, total: number) => void,
  indexed?: (path: string) => string | undefined,
  hashed?: (path: string) => string | undefined,
): Promise<FileSyncState[]> {
  const texts = new Map<string, string>();
  const binaries = new Map<string, string>();
  const files = [...listing.allFiles, ...listing.emptyDirs.map((d) => d.replace(/\/+$/, "") + "/.keep")];
  let done = 0;
  const toRead: string[] = [];
  for (const path of files) {
    const known = isText(path) ? indexed?.(path) : undefined;
    const hash = isText(path) ? undefined : hashed?.(path);
    if (known !== undefined) texts.set(path, known);
    else if (hash !== undefined) binaries.set(path, hash);
    else toRead.push(path);
  }
  done = files.length - toRead.length;
  if (done > 0) onProgress?.(done, files.length);
  await mapBounded(toRead, RECOUNT_CONCURRENCY, async (path) => {
    try {
      if (isText(path)) texts.set(path, await io.read(root, path));
      else binaries.set(path, await sha256Hex(await io.readBinary(root, path)));
    } catch {
      /* unreadable: left out */
    }
    onProgress?.(++done, files.length);
  });
  return computeStates(texts, vault, binaries);
}
