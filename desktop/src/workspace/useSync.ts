// The controller's hold on sync: one `SyncScheduler` (one run at a time, a
// request during a run dropped, not queued) and its `AutoSyncTriggers`,
// which run while automatic sync is on. The hook only hands the current
// inputs to them and re-renders when the scheduler changes.

import { useCallback, useEffect, useMemo, useReducer, useRef } from "react";
import type { ApiClient } from "../sync/api";
import type { VaultState } from "../sync/state";
import type { VaultIO } from "../sync/vault-io";
import { AUTO_SYNC_FIRST_MS, AutoSyncTriggers, SIGN_IN_SYNC_MS, SyncScheduler, browserTriggerEnv, type TriggerEnv } from "../sync/sync-hook";
import type { SyncPort, SyncReport } from "./syncPort";
import type { SyncProgress } from "../sync/engine";

export interface SyncInputs {
  port: SyncPort;
  client: ApiClient | null;
  /** The live record of the active vault. */
  vault: () => VaultState | null;
  io: VaultIO;
  deviceId: string;
  /** Lists the vault again; a run counts as ended only once the listing shows what it wrote. */
  refresh: () => void | Promise<void>;
  /** Stores the vault record; a run counts as ended once it is stored. */
  persist: (vault: VaultState) => void | Promise<void>;
  /** Stores the bases a run has written so far, ahead of its record (see the scheduler). */
  writeAhead?: (vault: VaultState) => Promise<void>;
  afterPull: () => void | Promise<void>;
  errText: (e: unknown) => string;
  onUnlinked: () => Promise<boolean>;
  onAuthExpired: () => void;
  isOnline?: () => boolean;
  /** Told as a run's long transfers advance, and null when the run ends. */
  onProgress?: (p: SyncProgress | null) => void;
  /** Told of each note text a pull wrote, with the back-end and root it wrote through. */
  onNoteWritten?: (io: VaultIO, root: string, path: string, text: string) => void;
  /** Told of each file a run's pull wrote, with its stamp where the back-end tells it. */
  onFileWritten?: (io: VaultIO, root: string, path: string, size: number, stamp: { mtime: number; size: number } | null) => void;
  /** Told of each note text a run's push read, at its listed stamp. */
  onNoteRead?: (io: VaultIO, root: string, path: string, text: string, stamp: { mtime: number; size: number }) => void;
  /** The automatic triggers run while this is true (a client, automatic sync on, a live session). */
  auto?: boolean;
  /** Asked as the triggers start: true when their first run should come at once (a sign-in just asked for sync). */
  startSoon?: () => boolean;
  /** The page the triggers listen to (tests hand in their own). */
  triggerEnv?: TriggerEnv;
  /** Runs a whole run apart from every other run of the vault, in any tab. */
  exclusive?: <T>(vault: VaultState, run: () => Promise<T>) => Promise<T>;
}

export interface SyncHook {
  sync: () => Promise<void>;
  autoSync: () => Promise<void>;
  upload: () => Promise<void>;
  uploadAfterImport: () => Promise<void>;
  download: () => Promise<void>;
  syncAllowingDeletes: () => Promise<void>;
  /** A run after a save (pushing just the written paths when given); one that falls into a run follows it. */
  syncAfterSave: (paths?: readonly string[]) => Promise<void>;
  /** Resolves once no run is under way or due to follow one. */
  whenIdle: () => Promise<void>;
  syncing: boolean;
  lastReport: SyncReport | null;
  setLastReport: (r: SyncReport | null) => void;
}

export function useSync(inputs: SyncInputs): SyncHook {
  const inp = useRef(inputs);
  inp.current = inputs;
  const [, changed] = useReducer((n: number) => n + 1, 0);
  const scheduler = useMemo(
    () =>
      new SyncScheduler({
        run: (req) => inp.current.port.runSync(req),
        client: () => inp.current.client,
        vault: () => inp.current.vault(),
        io: () => inp.current.io,
        deviceId: () => inp.current.deviceId,
        refresh: () => inp.current.refresh(),
        persist: (v) => inp.current.persist(v),
        writeAhead: (v) => inp.current.writeAhead?.(v) ?? Promise.resolve(),
        afterPull: () => inp.current.afterPull(),
        errText: (e) => inp.current.errText(e),
        onUnlinked: () => inp.current.onUnlinked(),
        onAuthExpired: () => inp.current.onAuthExpired(),
        onProgress: (p) => inp.current.onProgress?.(p),
        onNoteWritten: (io, root, path, text) => inp.current.onNoteWritten?.(io, root, path, text),
        onFileWritten: (io, root, path, size, stamp) => inp.current.onFileWritten?.(io, root, path, size, stamp),
        onNoteRead: (io, root, path, text, stamp) => inp.current.onNoteRead?.(io, root, path, text, stamp),
        exclusive: (vault, run) => {
          const ex = inp.current.exclusive;
          return ex ? ex(vault, run) : run();
        },
        isOnline: () => {
          const f = inp.current.isOnline;
          return f ? f() : (globalThis as { navigator?: { onLine?: boolean } }).navigator?.onLine !== false;
        },
      }),
    [],
  );
  useEffect(() => scheduler.onChange(changed), [scheduler]);

  // The triggers start again whenever what a run needs changes.
  const auto = !!inputs.auto;
  const vaultId = inputs.vault()?.id;
  useEffect(() => {
    if (!auto) return;
    const soon = inp.current.startSoon?.() === true;
    const triggers = new AutoSyncTriggers(() => void scheduler.autoSync(), inp.current.triggerEnv ?? browserTriggerEnv(), soon ? SIGN_IN_SYNC_MS : AUTO_SYNC_FIRST_MS);
    triggers.start();
    return () => triggers.stop();
  }, [auto, scheduler, inputs.client, inputs.io, inputs.deviceId, vaultId]);

  const setLastReport = useCallback((r: SyncReport | null) => scheduler.setLastReport(r), [scheduler]);
  return {
    sync: scheduler.sync,
    autoSync: scheduler.autoSync,
    upload: scheduler.upload,
    uploadAfterImport: scheduler.uploadAfterImport,
    download: scheduler.download,
    syncAllowingDeletes: scheduler.syncAllowingDeletes,
    syncAfterSave: scheduler.syncAfterSave,
    whenIdle: () => scheduler.whenIdle(),
    syncing: scheduler.syncing,
    lastReport: scheduler.lastReport,
    setLastReport,
  };
}
