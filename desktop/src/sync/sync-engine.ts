// The sync engine as the root controller uses it: runs, the per-path lock it
// shares with the save pipeline, local history snapshots before writes, and
// the save itself, which merges a note's text with a pulled change that
// landed on disk since the editor read it.

import type { ApiClient } from "./api";
import { runSync, type ScanMemo, type SyncMode, type SyncProgress, type SyncReport } from "./engine";
import { HISTORY_DIR, takeSnapshot } from "./history";
import { PathLocks } from "./locks";
import { conflictCopyName, conflictStamp, conflictText, mergeThreeWay } from "./merge";
import type { VaultState } from "./state";
import { isTextNotePath, type VaultIO } from "./vault-io";

const APPLIED_LIMIT = 256;

/**
 * What the full scans found unchanged, kept inside the vault (never synced)
 * so that the first scan after a reload does not read and hash every file
 * again: each file's stamp and the version whose record its content was.
 */
export const SCAN_MEMO_PATH = ".larko/cache/scan-stamps.json";

/** A memo that counts its changes, so a run that changed nothing writes nothing. */
class CountedMemo extends Map<string, ScanMemo> {
  changes = 0;
  override set(k: string, v: ScanMemo): this {
    this.changes++;
    return super.set(k, v);
  }
  override delete(k: string): boolean {
    const had = super.delete(k);
    if (had) this.changes++;
    return had;
  }
}

/** The record a memo entry holds for a path, as the vault record has it now (undefined when none). */
function recordNow(v: VaultState, path: string): string | undefined {
  if (!Object.prototype.hasOwnProperty.call(v.versions, path)) return undefined;
  const kv = v.versions[path];
  if (v.tombstones?.[path] === kv) return undefined;
  if (isTextNotePath(path)) return Object.prototype.hasOwnProperty.call(v.bases, path) ? v.bases[path] : undefined;
  return v.assets?.[path];
}

export interface SyncRunRequest {
  client: ApiClient;
  vault: VaultState;
  io: VaultIO;
  deviceId: string;
  root: string;
  mode: SyncMode;
  allowMassDelete?: boolean;
  /** Push only these paths (written by this app) instead of scanning the vault. */
  only?: readonly string[];
  /** Told as a long transfer advances. */
  onProgress?: (p: SyncProgress) => void;
  /** Persists the vault record during the run (a first sync marks the vault before uploading). */
  checkpoint?: () => void | Promise<void>;
  /** Told of each note text a pull wrote (the search index takes it without a read). */
  onNoteWritten?: (root: string, path: string, text: string) => void;
  /** Told of each file a pull wrote, with its stamp where the back-end tells it. */
  onFileWritten?: (root: string, path: string, size: number, stamp: { mtime: number; size: number } | null) => void;
  /** Told of each note text a push read, with the stamp it was listed at. */
  onNoteRead?: (root: string, path: string, text: string, stamp: { mtime: number; size: number }) => void;
}

export interface WriteNoteOptions {
  /** The text the editor's buffer started from; a disk text that differs from it is merged in. */
  base?: string;
  /** Take the history snapshot even within the minimum interval. */
  force?: boolean;
  /** The caller already holds the path's lock. */
  held?: boolean;
  /**
   * Where the note went when it cannot be read at `path` (moved by another
   * tab of the profile); the save then writes nothing and says so. Not
   * given, or no answer: a note gone from `path` is written there again.
   */
  movedTo?: (path: string) => Promise<string | null>;
}

export interface WriteNoteResult {
  /** The text now on disk (the editor should show it when it differs from what was saved). */
  text: string;
  merged: boolean;
  /** A conflict copy written when the texts could not be merged. */
  conflict: string | null;
  /** Set when the note was found moved there: nothing was written. */
  moved?: string;
}

export class SyncEngine {
  readonly locks = new PathLocks();
  /** root → snapshot files known under ".larko/history/". */
  private history = new Map<string, Set<string>>();
  /** root+path → the text an applied change replaced and the text it wrote. */
  private applied = new Map<string, { before: string; after: string }>();

  constructor(private readonly now: () => number = Date.now) {}

  private key(root: string, path: string) {
    return root + "\u0000" + path;
  }

  async runSync(run: SyncRunRequest): Promise<SyncReport> {
    const memo = await this.scanMemoFor(run.io, run.root, run.vault);
    const before = memo.changes;
    try {
      return await this.runOnce(run, memo);
    } finally {
      if (memo.changes !== before) await this.saveScanMemo(run.io, run.root, run.vault, memo);
    }
  }

  private runOnce(run: SyncRunRequest, memo: CountedMemo): Promise<SyncReport> {
    return runSync(run.mode, run.client, run.vault, run.io, run.deviceId, run.root, { allowMassDelete: run.allowMassDelete, only: run.only }, {
      locks: this.locks,
      now: this.now,
      // Already under the path's lock.
      snapshot: (io, root, path) => this.snapshotUnlocked(io, root, path, false),
      onApplied: (root, path, before, after) => this.rememberApplied(this.key(root, path), before, after),
      onProgress: run.onProgress,
      checkpoint: run.checkpoint,
      onNoteWritten: run.onNoteWritten,
      onFileWritten: run.onFileWritten,
      onNoteRead: run.onNoteRead,
      scanMemo: memo,
    });
  }

  /** Per vault folder, what its full scans found unchanged. */
  private scanMemos = new Map<string, CountedMemo>();

  scannedRecord(root: string, path: string, stamp: { mtime: number; size: number }): string | undefined {
    const m = this.scanMemos.get(root)?.get(path);
    return m && stamp.mtime > 0 && m.mtime === stamp.mtime && m.size === stamp.size ? m.record : undefined;
  }

  /**
   * The folder's memo; the first run of a session takes the one its last
   * session saved. An entry counts only where the vault record still holds
   * the version it was saved with: a record persisted before the memo (or
   * reset since) makes the scan read the file, never skip a change.
   */
  private async scanMemoFor(io: VaultIO, root: string, v: VaultState): Promise<CountedMemo> {
    let m = this.scanMemos.get(root);
    if (m) return m;
    const loaded = new CountedMemo();
    if (root !== "") {
      try {
        const raw = (io.readJson ? await io.readJson(root, SCAN_MEMO_PATH) : JSON.parse(await io.read(root, SCAN_MEMO_PATH))) as { v?: unknown; vault?: unknown; files?: unknown } | null;
        if (raw && raw.v === 1 && raw.vault === v.id && Array.isArray(raw.files))
          for (const e of raw.files as unknown[]) {
            if (!Array.isArray(e) || e.length !== 4) continue;
            const [path, mtime, size, version] = e as unknown[];
            if (typeof path !== "string" || typeof mtime !== "number" || typeof size !== "number" || typeof version !== "number" || mtime <= 0) continue;
            if (v.versions[path] !== version) continue;
            const record = recordNow(v, path);
            if (record !== undefined) loaded.set(path, { mtime, size, record });
          }
      } catch {
        // none saved, or unreadable: the first scan reads every file
      }
    }
    loaded.changes = 0;
    // A run that started meanwhile made it first.
    m = this.scanMemos.get(root);
    if (m) return m;
    this.scanMemos.set(root, loaded);
    return loaded;
  }

  private async saveScanMemo(io: VaultIO, root: string, v: VaultState, memo: CountedMemo): Promise<void> {
    if (root === "") return;
    const files: [string, number, number, number][] = [];
    for (const [path, m] of memo) if (m.record === recordNow(v, path)) files.push([path, m.mtime, m.size, v.versions[path]]);
    try {
      await io.write(root, SCAN_MEMO_PATH, JSON.stringify({ v: 1, vault: v.id, files }));
    } catch (e) {
      // Costs only the reads of the next session's first scan.
      console.warn("扫描记录未能保存", e);
    }
  }

  // Only notes whose editor has not re-read them need the record; a long
  // session must not keep every pulled text, so the oldest records go first.
  private rememberApplied(k: string, before: string, after: string) {
    this.applied.delete(k);
    this.applied.set(k, { before, after });
    if (this.applied.size > APPLIED_LIMIT) this.applied.delete(this.applied.keys().next().value!);
  }

  /** How many pulled changes are remembered for merging (tests). */
  get appliedCount(): number {
    return this.applied.size;
  }

  withPathLock<T>(root: string, path: string, fn: () => Promise<T>): Promise<T> {
    return this.locks.run(root, path, fn);
  }

  /** The controller re-read the note from disk: its editor now starts from the disk text. */
  noteReloaded(root: string, path: string) {
    this.applied.delete(this.key(root, path));
  }

  async snapshotBefore(io: VaultIO, root: string, path: string, opts: { force?: boolean } = {}): Promise<void> {
    await this.snapshotUnlocked(io, root, path, opts.force ?? false);
  }

  private async snapshotUnlocked(io: VaultIO, root: string, path: string, force: boolean): Promise<void> {
    try {
      let known = this.history.get(root);
      if (!known) {
        known = new Set((await io.list(root)).filter((p) => p.startsWith(HISTORY_DIR)));
        this.history.set(root, known);
      }
      let text: string | null = null;
      try {
        text = await io.read(root, path);
      } catch {
        text = null;
      }
      const r = await takeSnapshot(io, root, path, text, known, this.now(), force);
      if (r.written) known.add(r.written);
      for (const p of r.removed) known.delete(p);
    } catch (e) {
      console.error("文件历史快照失败", path, e);
    }
  }

  /**
   * The save pipeline's write of a note, under the path's lock. When the disk
   * holds a text other than the one the editor started from (a pulled change
   * applied meanwhile), the two are merged; when they cannot be merged, the
   * editor's text is written and the disk text is kept as a conflict copy.
   */
  writeNote(io: VaultIO, root: string, path: string, text: string, opts: WriteNoteOptions = {}): Promise<WriteNoteResult> {
    const write = async () => {
      const k = this.key(root, path);
      let disk: string | null = null;
      try {
        disk = await io.read(root, path);
      } catch (e) {
        // Gone: moved by another tab (whose news may not have come yet, so
        // this tab's own picture of the vault may still show it), or removed.
        const to = opts.movedTo ? await opts.movedTo(path).catch(() => null) : null;
        if (to !== null && to !== path) return { text, merged: false, conflict: null, moved: to };
        const gone = (e as { name?: unknown } | null)?.name === "NotFoundError" || !(await io.exists(root, path).catch(() => true));
        if (!gone) throw e;
      }
      let base = opts.base;
      const rec = this.applied.get(k);
      if (base === undefined && rec && rec.after === disk) base = rec.before;
      let out = text;
      let merged = false;
      let conflict: string | null = null;
      if (disk !== null && base !== undefined && disk !== base && disk !== text) {
        const m = mergeThreeWay(base, text, disk);
        if (m.merged !== null) {
          out = m.merged;
          merged = true;
        } else {
          const stamp = conflictStamp();
          conflict = conflictCopyName(path, stamp, true);
          for (let n = 1; n < 1000 && (await io.exists(root, conflict)); n++) conflict = conflictCopyName(path, stamp + "-" + n, true);
          await io.write(root, conflict, conflictText(path, { ...m, ours: text, theirs: disk, base }, stamp));
        }
      }
      await this.snapshotUnlocked(io, root, path, opts.force ?? false);
      await io.write(root, path, out);
      // Later saves of the same buffer start from what it held at this save.
      if (merged) this.applied.set(k, { before: text, after: out });
      else this.applied.delete(k);
      return { text: out, merged, conflict };
    };
    return opts.held ? write() : this.locks.run(root, path, write);
  }
}
