// Local file history: copies of a note's old text under ".larko/history/",
// taken before the text on disk is replaced, pruned by count and age, and
// listed together with the server's versions of the note.

import type { ApiClient } from "./api";
import { decodePathName, encodePathName, pathNames } from "./path-name";
import { restorePath, TRASH_DIR } from "./trash";
import type { VaultIO } from "./vault-io";

export const HISTORY_DIR = ".larko/history/";
export const SNAPSHOT_INTERVAL_MS = 300_000;
export const SNAPSHOT_KEEP = 50;
export const SNAPSHOT_MAX_AGE_MS = 2_592_000_000;

export interface HistorySnapshot {
  file: string;
  note: string;
  at: number;
}

export interface HistoryEntry {
  id: string;
  kind: "local" | "cloud";
  at: number;
  load: () => Promise<string>;
  size?: number;
  version?: number;
  mine?: boolean;
  deleted?: boolean;
  /** From before the path's last deletion: the versions of an earlier file that had this path. */
  earlier?: boolean;
}

/** A note's versions: those of the note first (newest first), then an earlier file's at the same path. */
export interface HistoryList {
  entries: HistoryEntry[];
  error: string | null;
  /** When the path was last deleted, where versions from before it are listed (`earlier`). */
  deletedAt?: number | null;
}

const trashStampAt = /^(\d{4})-(\d{2})-(\d{2})T(\d{2})-(\d{2})-(\d{2})-/;

/** When this device last moved the note's path to its trash, from the trash entries' stamps (UTC, whole seconds). */
export function lastTrashedAt(paths: Iterable<string>, notePath: string): number | null {
  let last: number | null = null;
  for (const p of paths) {
    if (!p.startsWith(TRASH_DIR) || restorePath(p) !== notePath) continue;
    const m = trashStampAt.exec(p.slice(p.lastIndexOf("/") + 1));
    if (!m) continue;
    const at = Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]);
    if (Number.isFinite(at) && (last === null || at > last)) last = at;
  }
  return last;
}

/** The snapshot folder name of a note (collision-free; see path-name.ts). */
export function encodeNotePath(path: string): string {
  return encodePathName(path);
}

/** The note's extension: from the last "." of its file name, unless that dot starts the name. */
function extensionOf(path: string): string {
  const name = path.slice(path.lastIndexOf("/") + 1);
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot) : "";
}

export function snapshotStamp(at: number): string {
  return new Date(at).toISOString().replace(/[:.]/g, "-").slice(0, 23);
}

export function snapshotPath(notePath: string, at: number): string {
  return HISTORY_DIR + encodeNotePath(notePath) + "/" + snapshotStamp(at) + extensionOf(notePath);
}

const snapshotName = /^(\d{4})-(\d{2})-(\d{2})T(\d{2})-(\d{2})-(\d{2})-(\d{3})(?:\.[^./]+)?$/;

export function parseSnapshot(path: string): HistorySnapshot | null {
  if (!path.startsWith(HISTORY_DIR)) return null;
  const rest = path.slice(HISTORY_DIR.length);
  const slash = rest.indexOf("/");
  if (slash < 1) return null;
  const folder = rest.slice(0, slash);
  const name = rest.slice(slash + 1);
  const m = snapshotName.exec(name);
  if (!m) return null;
  const at = Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6], +m[7]);
  if (!Number.isFinite(at)) return null;
  return { file: path, note: decodePathName(folder), at };
}

/** The note's snapshots among the paths, newest first. */
export function snapshotsOf(paths: Iterable<string>, notePath: string): HistorySnapshot[] {
  // The current folder, and the one older versions wrote when it belongs to this note.
  const prefixes = pathNames(notePath).map((n) => HISTORY_DIR + n + "/");
  const out: HistorySnapshot[] = [];
  for (const p of paths) {
    const prefix = prefixes.find((x) => p.startsWith(x));
    if (prefix === undefined) continue;
    const s = parseSnapshot(p);
    // The folder must be exactly the note's (a nested folder is another note's).
    if (s && p.indexOf("/", prefix.length) < 0) out.push(s);
  }
  return out.sort((a, b) => b.at - a.at || (a.file < b.file ? 1 : a.file > b.file ? -1 : 0));
}

export interface SnapshotOutcome {
  written: string | null;
  removed: string[];
}

export async function takeSnapshot(
  io: VaultIO,
  root: string,
  notePath: string,
  text: string | null | undefined,
  paths: Iterable<string>,
  now: number,
  force = false,
): Promise<SnapshotOutcome> {
  const none: SnapshotOutcome = { written: null, removed: [] };
  if (text === null || text === undefined || text === "") return none;
  const older = snapshotsOf(paths, notePath);
  const newest = older[0];
  if (newest && !force && now - newest.at < SNAPSHOT_INTERVAL_MS) return none;
  if (newest) {
    try {
      if ((await io.read(root, newest.file)) === text) return none;
    } catch {
      // an unreadable snapshot does not stop a new one
    }
  }
  const written = snapshotPath(notePath, now);
  await io.write(root, written, text);
  const removed: string[] = [];
  // A snapshot within the same millisecond replaces the file of that name.
  const list = [{ file: written, at: now }, ...older.filter((s) => s.file !== written)];
  for (let i = 0; i < list.length; i++) {
    const s = list[i];
    if (i >= SNAPSHOT_KEEP || now - s.at > SNAPSHOT_MAX_AGE_MS) {
      try {
        await io.remove(root, s.file);
        removed.push(s.file);
      } catch {
        // pruned next time
      }
    }
  }
  return { written, removed };
}

/** The history hook's data side: snapshots before writes and the merged list of versions. */
export class FileHistory {
  private added = new Set<string>();
  private dropped = new Set<string>();
  private base: readonly string[];

  constructor(
    private readonly io: VaultIO,
    private readonly root: string | null,
    private readonly vaultId: number,
    private readonly client: Pick<ApiClient, "history" | "getBlob"> | null,
    private readonly deviceId: string,
    allPaths: readonly string[],
    private readonly now: () => number = Date.now,
    private readonly log: (msg: string, path: string, e: unknown) => void = (m, p, e) => console.error(m, p, e),
  ) {
    this.base = allPaths;
  }

  /** A fresh file listing replaces what the hook had added and removed since the last. */
  setPaths(allPaths: readonly string[]) {
    this.base = allPaths;
    this.added.clear();
    this.dropped.clear();
  }

  get cloud(): boolean {
    return this.client !== null && this.vaultId > 0;
  }

  paths(): string[] {
    const out = this.base.filter((p) => !this.dropped.has(p));
    for (const p of this.added) if (!this.dropped.has(p) && !this.base.includes(p)) out.push(p);
    return out;
  }

  async snapshotBefore(notePath: string, force = false): Promise<void> {
    if (this.root === null) return;
    try {
      let text: string | null = null;
      try {
        text = await this.io.read(this.root, notePath);
      } catch {
        text = null;
      }
      const r = await takeSnapshot(this.io, this.root, notePath, text, this.paths(), this.now(), force);
      if (r.written) {
        this.added.add(r.written);
        this.dropped.delete(r.written);
      }
      for (const p of r.removed) {
        this.dropped.add(p);
        this.added.delete(p);
      }
    } catch (e) {
      this.log("文件历史快照失败", notePath, e);
    }
  }

  /**
   * The note's snapshots and server versions. A path deleted and written
   * again is another file: versions from before its last deletion (the
   * server's newest delete, or this device's newest trash entry of the path)
   * come after the note's own and are marked `earlier`.
   */
  async entries(notePath: string): Promise<HistoryList> {
    const entries: HistoryEntry[] = [];
    let error: string | null = null;
    const root = this.root;
    if (root !== null) {
      for (const s of snapshotsOf(this.paths(), notePath)) {
        entries.push({ id: "local:" + s.file, kind: "local", at: s.at, load: () => this.io.read(root, s.file) });
      }
    }
    if (this.cloud && this.client) {
      const client = this.client;
      try {
        const r = await client.history(this.vaultId, notePath);
        for (const v of r.versions ?? []) {
          const hash = v.blob_hash ?? "";
          entries.push({
            id: "cloud:" + v.version,
            kind: "cloud",
            at: Date.parse(v.created_at),
            size: v.size,
            version: v.version,
            mine: v.device_id === this.deviceId,
            deleted: v.op === "delete",
            load: async () => (hash ? new TextDecoder("utf-8").decode(await client.getBlob(hash)) : ""),
          });
        }
      } catch (e) {
        error = e instanceof Error ? e.message : String(e);
      }
    }
    entries.sort((a, b) => (b.at || 0) - (a.at || 0));
    // The trash stamp has whole seconds: the deletion's second counts as before it.
    const trashed = lastTrashedAt(this.paths(), notePath);
    const trashedEnd = trashed === null ? null : trashed + 999;
    let deleteVersion = -1;
    let deleteAt: number | null = null;
    for (const e of entries) {
      if (e.kind === "cloud" && e.deleted && (e.version ?? -1) > deleteVersion) {
        deleteVersion = e.version ?? -1;
        deleteAt = e.at;
      }
    }
    if (trashedEnd === null && deleteAt === null) return { entries, error, deletedAt: null };
    // A server version is placed by its number where the server's delete is
    // known: the trash stamp's whole second also holds the first upload of a
    // note made right after the deletion.
    const before = (e: HistoryEntry) =>
      e.kind === "cloud"
        ? deleteVersion >= 0
          ? (e.version ?? Infinity) <= deleteVersion
          : trashedEnd !== null && e.at <= trashedEnd
        : (trashedEnd !== null && e.at <= trashedEnd) || (deleteAt !== null && e.at <= deleteAt);
    const own = entries.filter((e) => !before(e));
    const earlier = entries.filter(before).map((e) => ({ ...e, earlier: true }));
    if (earlier.length === 0) return { entries, error, deletedAt: null };
    const deletedAt = Math.max(deleteAt ?? -Infinity, trashed ?? -Infinity);
    return { entries: [...own, ...earlier], error, deletedAt };
  }
}
