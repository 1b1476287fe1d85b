// What the root controller needs from the client sync engine: a run that
// gives a report, the per-path lock that keeps saves and applied pulls of one
// file from interleaving, and the local history snapshot taken before a
// write. The default port below runs nothing (every run reports zero changes)
// and keeps no snapshots, for tests; the application plugs in the real
// engine (sync/sync-engine.ts) through `RootServices.sync`.

import type { VaultIO } from "../sync/vault-io";
import { emptyReport, type SyncReport } from "../sync/engine";
import { PathLocks } from "../sync/locks";
import type { SyncRunRequest, WriteNoteOptions, WriteNoteResult } from "../sync/sync-engine";

export type { SyncMode, SyncReport } from "../sync/engine";
export { emptyReport } from "../sync/engine";
export { PathLocks } from "../sync/locks";

/** One run: which client, vault, back-end and device, and what to do. */
export type SyncRun = SyncRunRequest;

export interface SyncPort {
  runSync(run: SyncRun): Promise<SyncReport>;
  /** Runs fn while no other holder of the same file's lock runs. */
  withPathLock<T>(root: string, path: string, fn: () => Promise<T>): Promise<T>;
  /** Keeps the file's current text in the local history before it is replaced. */
  snapshotBefore(io: VaultIO, root: string, path: string, opts?: { force?: boolean }): Promise<void>;
  /**
   * The save's write: merges a change that reached the disk since the editor
   * read `opts.base` (a conflict copy when they overlap). Without it the save
   * snapshots and writes plainly.
   */
  writeNote?(io: VaultIO, root: string, path: string, text: string, opts?: WriteNoteOptions): Promise<WriteNoteResult>;
  /** The editor re-read the note from disk: its buffer now starts from the disk text. */
  noteReloaded?(root: string, path: string): void;
  /**
   * What this session's last full scan found in the file (an attachment's
   * hash, a note's base text) while the file still has the stamp it had
   * then; undefined when the stamp differs or no scan saw it.
   */
  scannedRecord?(root: string, path: string, stamp: { mtime: number; size: number }): string | undefined;
}

export function defaultSyncPort(): SyncPort {
  const locks = new PathLocks();
  return {
    runSync: async () => emptyReport(),
    withPathLock: (root, path, fn) => locks.run(root, path, fn),
    snapshotBefore: async () => undefined,
  };
}
