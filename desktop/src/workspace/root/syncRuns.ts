// The API client, the reconciliation of the vault list and the sync runs:
// one run at a time through the sync hook, each run's results brought into
// the live vault record and persisted, the session's expiry told once.
// In: services, client state, back-end, toasts and what to do after a pull.
// Out: the client, the reconciliation, the sync hook, the runs' progress
// and the session flags.

import { spanEnd, spanStart } from "../../sync/spans";
import { useCallback, useMemo, useRef, useState } from "react";
import type { ApiClient, TokenPair } from "../../sync/api";
import type { SyncProgress } from "../../sync/engine";
import { SyncProgressFeed } from "../../sync/progress-feed";
import { copySyncMaps, loadActiveVaultId, type Account, type VaultState } from "../../sync/state";
import { postToTabs } from "../../sync/tab-channel";
import { webLocks } from "../../sync/locks";
import { sessionLockName, type TokenShare } from "../../sync/token-share";
import { isInternalPath, utf8Length, type VaultIO } from "../../sync/vault-io";
import { errText } from "../errors";
import type { RootServices } from "../services";
import type { ToastFn } from "../toasts";
import { useSync } from "../useSync";
import type { ClientState } from "./clientState";
import type { VaultBackend } from "./backend";

/** The least time between two updates of the listing while a run writes files. */
export const LANDING_REFRESH_MS = 2000;
/** How long after a sign-in the automatic runs still start at once. */
export const SIGN_IN_SOON_MS = 10_000;

export interface SyncRunsInputs {
  svc: RootServices;
  /** The automatic-sync preference: with a client and a live session the hook's triggers run. */
  autoSyncPref: boolean;
  client: ClientState;
  backend: VaultBackend;
  toast: ToastFn;
  afterPull: () => Promise<void>;
}

/**
 * The registry after a reconciliation that ran from `given` while the live
 * registry became `live` (a listing can take long): what the outcome left
 * untouched takes the changes made meanwhile (a vault created, bound or
 * removed), so they are not undone by the outcome's older copy.
 */
export function keepChangesMeanwhile(
  given: Record<string, VaultState>,
  live: Record<string, VaultState>,
  out: Record<string, VaultState>,
): Record<string, VaultState> {
  if (live === given) return out;
  const next = { ...out };
  for (const k of new Set([...Object.keys(given), ...Object.keys(live)])) {
    if (given[k] === live[k]) continue;
    const untouched = next[k] === given[k];
    if (live[k] === undefined) {
      if (untouched) delete next[k];
    } else if (untouched || given[k] === undefined) {
      next[k] = live[k];
    }
  }
  return next;
}

/**
 * The stored pair of an account as the tabs of the profile share it: read
 * back from storage, stored and announced to the other tabs on rotation.
 */
export function tokenShare(svc: RootServices, account: Pick<Account, "serverUrl" | "userId">): TokenShare | undefined {
  const { readSession, storeTokens } = svc.appState;
  if (!readSession || !storeTokens) return undefined;
  const { serverUrl, userId } = account;
  return {
    lockName: sessionLockName(serverUrl, userId),
    read: async () => {
      const a = await readSession.call(svc.appState);
      return a && a.serverUrl === serverUrl && a.userId === userId ? a.tokens : null;
    },
    store: async (pair) => {
      await storeTokens.call(svc.appState, serverUrl, userId, pair).catch((e) => console.error("保存状态失败", e));
      postToTabs({ type: "session", serverUrl, userId: String(userId) });
    },
  };
}

export function useSyncRuns({ svc, autoSyncPref, client: cs, backend: be, toast, afterPull }: SyncRunsInputs) {
  const st = svc.storage;
  const { appRef, setApp, account, setStoredActive, vaultRef } = cs;
  const { io, fileList } = be;
  const [expired, setExpired] = useState(false);
  const expiredNoticed = useRef(false);
  const [sessionGen, setSessionGen] = useState(0);
  // Right after a sign-in the automatic runs start at once (the usual wait
  // is for a page that just opened). The sign-in may change the client and
  // then the vault, each restarting the triggers: the moment lasts a while.
  const signedInAt = useRef(-Infinity);
  const markSignIn = useCallback(() => {
    signedInAt.current = Date.now();
  }, []);
  const startSoon = () => Date.now() - signedInAt.current < SIGN_IN_SOON_MS;
  // ---- the API client
  const rotated = useCallback(
    (pair: TokenPair) => {
      const cur = appRef.current;
      if (!cur.account) return;
      setApp({ ...cur, account: { ...cur.account, tokens: { ...pair } } });
    },
    [setApp],
  );
  const client: ApiClient | null = useMemo(
    () => (account ? svc.makeClient(account.serverUrl, account.tokens, rotated, account.deviceId, tokenShare(svc, account)) : null),
    // rebuilt for another server, another device or a new sign-in only
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [svc, !!account, account?.serverUrl, account?.deviceId, sessionGen, rotated],
  );
  const clientRef = useRef(client);
  clientRef.current = client;

  // ---- reconciliation of the vault list
  // The vault on screen is counted from the listing shown: listing it again
  // right after the page opened waits for the start's walk of every stamp.
  const shownFiles = useCallback(
    (rec: VaultState) =>
      rec.id === vaultRef.current?.id && fileList.pathsLoaded && fileList.isSource(io, rec.localPath ?? "")
        ? fileList.allPaths.filter((p) => !isInternalPath(p)).length
        : null,
    [fileList, io, vaultRef],
  );
  const reconciling = useRef(false);
  const failureReported = useRef(false);
  const reconcile = useCallback(
    async (silent: boolean): Promise<boolean> => {
      const c = clientRef.current;
      if (!c || reconciling.current) return false;
      reconciling.current = true;
      try {
        const given = appRef.current.vaults;
        const out = await svc.reconcile(c, appRef.current, loadActiveVaultId(st), { heldFiles: shownFiles });
        setApp({ ...appRef.current, vaults: keepChangesMeanwhile(given, appRef.current.vaults, out.vaults) });
        await out.removeObsolete().catch(() => undefined);
        if (out.activeId !== null) setStoredActive(out.activeId);
        failureReported.current = false;
        if (out.linked) {
          toast(
            out.linked.copied > 0
              ? `已把「${out.linked.name}」接入云端（${out.linked.copied} 篇笔记）`
              : `已把「${out.linked.name}」接入云端笔记库`,
            "ok",
          );
        }
        for (const r of out.released) {
          toast(
            r.keptAs === null
              ? `「${r.name}」已在别的设备上删除，已从列表移除（文件不动）`
              : `「${r.name}」已在别的设备上删除；这台设备上的内容留成了本地库`,
            "info",
          );
        }
        return true;
      } catch (e) {
        if (!silent && !failureReported.current) {
          failureReported.current = true;
          toast(`云端笔记库没接上：${errText(e)}`, "error");
        }
        return false;
      } finally {
        reconciling.current = false;
      }
    },
    [svc, st, setApp, toast],
  );

  // ---- sync
  const persistVault = useCallback(
    (ran: VaultState) => {
      // The engine updated the record it ran with. When the live record was
      // replaced meanwhile (a reconciliation, a sign-in), the run's results
      // are brought into the replacement, or they would be lost.
      const cur = appRef.current;
      const live = cur.vaults[String(ran.id)];
      if (live && live !== ran && live.serverUrl === ran.serverUrl && live.userId === ran.userId) copySyncMaps(live, ran);
      return setApp({ ...cur });
    },
    [setApp],
  );
  // The tabs of a profile share the stored vault records: a run starts from
  // what the last run of the vault stored, in whichever tab it ran, and the
  // next run (in any tab) waits until this one's record is stored.
  // Without Web Locks no other tab can be told apart: the scheduler's own
  // one run at a time is all there is.
  const exclusive = useCallback(
    <T>(vault: VaultState, run: () => Promise<T>): Promise<T> => {
      const across = webLocks();
      if (!across) return run();
      return across(`pelnik.sync.${vault.id}`, async () => {
        await svc.appState.catchUp?.(vault).catch((e) => console.warn("同步状态未能读取", e));
        return run();
      });
    },
    [svc],
  );
  const onAuthExpired = useCallback(() => {
    setExpired(true);
    if (!expiredNoticed.current) {
      expiredNoticed.current = true;
      toast("登录已过期，请重新登录后继续同步", "error");
    }
  }, [toast]);
  // The engine reports every file; the feed hands the status bar a few figures a second.
  const progress = useMemo(() => new SyncProgressFeed(), []);
  // While a run writes files, the listing follows them as they land (a first
  // download of a large vault would otherwise show an empty vault until its
  // end): the files the run wrote, with the stamps their writes gave, go to
  // the list every LANDING_REFRESH_MS. Listing the vault instead opened every
  // file for its stamp, again and again as it grew. The run's end lists it
  // once, whatever landed since the last update included.
  const landing = useRef<{ at: number; io: VaultIO | null; root: string; files: { path: string; size: number; mtime?: number }[] }>({ at: 0, io: null, root: "", files: [] });
  const onFileWritten = useCallback(
    (runIo: VaultIO, root: string, path: string, size: number, stamp: { mtime: number; size: number } | null) => {
      const l = landing.current;
      if (l.io !== runIo || l.root !== root) Object.assign(l, { io: runIo, root, files: [] });
      l.files.push(stamp ? { path, size: stamp.size, mtime: stamp.mtime } : { path, size });
      const now = Date.now();
      if (now - l.at < LANDING_REFRESH_MS) return;
      l.at = now;
      const t0 = spanStart();
      fileList.landed(runIo, root, l.files.splice(0));
      spanEnd("landing.list", t0);
    },
    [fileList],
  );
  const onProgress = useCallback(
    (p: SyncProgress | null) => {
      progress.report(p);
      // A run ended: what it wrote since the last update is in its listing.
      if (!p) landing.current.files = [];
    },
    [progress],
  );
  const autoOn = !!client && autoSyncPref && !expired;
  const syncHook = useSync({
    auto: autoOn,
    startSoon,
    port: svc.sync,
    client,
    vault: () => vaultRef.current,
    io,
    deviceId: account?.deviceId ?? "",
    // Awaited: the run (and its "已同步") ends when the file list and its
    // counts show what the run wrote, not a listing from before it.
    refresh: () => fileList.refresh(),
    persist: persistVault,
    writeAhead: (v) => svc.appState.writeAhead?.(v) ?? Promise.resolve(),
    afterPull,
    errText,
    onUnlinked: () => reconcile(false),
    onAuthExpired,
    onProgress,
    onFileWritten,
    exclusive,
    // Pulled notes join the search index as written, not read back: a first
    // download of a large vault would otherwise read every note once more.
    onNoteWritten: (runIo, root, path, text) => {
      const t0 = spanStart();
      // Counted, not encoded: a first download would make 20 MB of copies for their lengths.
      be.contentIndex.written([{ path, size: utf8Length(text), text }], { io: runIo, root });
      spanEnd("index.written", t0);
    },
    // And the notes a push read: a first sync beside the index's own first
    // reading of the vault would otherwise read every note twice.
    onNoteRead: (runIo, root, path, text, stamp) => be.contentIndex.readElsewhere({ path, ...stamp, text }, { io: runIo, root }),
  });
  const syncRef = useRef(syncHook);
  syncRef.current = syncHook;

  return { client, reconcile, shownFiles, syncHook, progress, expired, setExpired, expiredNoticed, sessionGen, setSessionGen, markSignIn };
}

export type SyncRuns = ReturnType<typeof useSyncRuns>;
