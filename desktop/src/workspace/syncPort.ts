// What the root controller needs from the client sync engine: a run that
// gives a report, the per-path lock that keeps saves and applied pulls of one
// file from interleaving, and the local history snapshot taken before a
// write. The default engine below runs nothing (every run reports zero
// changes) and keeps no snapshots; the real engine plugs in through
// `RootServices.sync` with the same shape.

import type { ApiClient } from "../sync/api";
import type { VaultState } from "../sync/state";
import type { VaultIO } from "../sync/vault-io";

export type SyncMode = "full" | "push" | "pull";

export interface SyncReport {
  pushed: number;
  pulled: number;
  merged: number;
  conflicts: string[];
  errors: string[];
  unlinked?: boolean;
  authExpired?: boolean;
  offline?: boolean;
  relocated?: { from: string; to: string };
  massDelete?: { missing: number; known: number; paths: string[] };
}

export interface SyncRun {
  client: ApiClient;
  vault: VaultState;
  io: VaultIO;
  deviceId: string;
  /** The vault's localPath, or "" when it has none. */
  root: string;
  mode: SyncMode;
  allowMassDelete?: boolean;
}

export interface SyncPort {
  runSync(run: SyncRun): Promise<SyncReport>;
  /** Runs fn while no other holder of the same file's lock runs. */
  withPathLock<T>(root: string, path: string, fn: () => Promise<T>): Promise<T>;
  /** Keeps the file's current text in the local history before it is replaced. */
  snapshotBefore(io: VaultIO, root: string, path: string, opts?: { force?: boolean }): Promise<void>;
}

export function emptyReport(extra: Partial<SyncReport> = {}): SyncReport {
  return { pushed: 0, pulled: 0, merged: 0, conflicts: [], errors: [], ...extra };
}

/** A lock per (root, path): callers queue in call order; a failing holder releases it. */
export class PathLocks {
  private tails = new Map<string, Promise<void>>();

  run<T>(root: string, path: string, fn: () => Promise<T>): Promise<T> {
    const k = root + "\u0000" + path;
    const prev = this.tails.get(k) ?? Promise.resolve();
    const result = prev.then(fn);
    const tail = result.then(
      () => undefined,
      () => undefined,
    );
    this.tails.set(k, tail);
    void tail.then(() => {
      if (this.tails.get(k) === tail) this.tails.delete(k);
    });
    return result;
  }

  /** Whether someone holds or waits for the lock. */
  busy(root: string, path: string): boolean {
    return this.tails.has(root + "\u0000" + path);
  }
}

export function defaultSyncPort(): SyncPort {
  const locks = new PathLocks();
  return {
    runSync: async () => emptyReport(),
    withPathLock: (root, path, fn) => locks.run(root, path, fn),
    snapshotBefore: async () => undefined,
  };
}
