// The root controller. It owns the persisted client state, the active vault
// and its back-end, the API client, the open notes, every timer and listener,
// and the save pipeline; the views receive data and callbacks from it.

import { startObsidianImport } from "../attachments/register";
import { useCallback, useEffect, useMemo, useReducer, useRef, useState, type ReactElement } from "react";
import type { ApiClient, TokenPair } from "../sync/api";
import { ContentIndex } from "../sync/content-index";
import { getShell } from "../sync/shell";
import type { VaultIO } from "../sync/vault-io";
import { FileList } from "../sync/file-list";
import { SecureContextNotice } from "../sync/SecureContextNotice";
import { needsSecureContextNotice } from "../sync/secure-context";
import {
  BUILTIN_VAULT_ID,
  copySyncMaps,
  lastOpenNote,
  loadActiveVaultId,
  noteToReopen,
  saveActiveVaultId,
  setLastOpenNote,
  withDefaultVault,
  type Account,
  type AppState,
  type VaultState,
} from "../sync/state";
import { applyAppearance, DARK_QUERY, loadAppearance, saveAppearance, systemPrefersDark, toggledTheme, type Appearance } from "../settings/appearance";
import type { Preferences } from "../settings/preferences";
import { fileName, newNotePath, pathTitle, titledPath, titleFromHeading } from "../views/titles";
import { useDialogs } from "./dialogs";
import { errText } from "./errors";
import { defaultServices, type RootServices } from "./services";
import { useSync } from "./useSync";
import { useTabList } from "./tabs";
import { useToasts } from "./toasts";
import { DefaultViews } from "./views";
import type { RootViews, WorkspaceModel } from "./model";
import { useOverlays } from "../host/overlays";
import "../features";
import { vaultOperations, type VaultOpsContext } from "../vaults/vaultOps";
import { onAndroid, pickTree, shellFolderDialog, takePendingTree } from "../vaults/shellPicker";
import { removeVaultStorage } from "../sync/opfs";

export const SAVE_DELAY_MS = 800;
export { AUTO_SYNC_FIRST_MS as FIRST_SYNC_MS, AUTO_SYNC_EVERY_MS as SYNC_PERIOD_MS } from "../sync/sync-hook";
export const SIDEBAR_KEY = "pelnik.sidebarOpen";
export const WELCOMED_KEY = "pelnik.welcomed";
const MOBILE_QUERY = "(max-width: 768px)";

export interface Note {
  path: string;
  text: string;
}

interface SaveTimer {
  timer: ReturnType<typeof setTimeout>;
  text: string;
  /** The vault, back-end and root the edit was made in: a save lands there even after a switch. */
  vault: VaultState;
  backend: VaultIO;
  root: string;
  /** The write has started (it stays pending until it is done). */
  started?: boolean;
}

function readKey(st: Storage | null, key: string): string | null {
  try {
    return st?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function writeKey(st: Storage | null, key: string, value: string | null) {
  try {
    if (value === null) st?.removeItem(key);
    else st?.setItem(key, value);
  } catch {
    // kept for this session only
  }
}

function mobileUserAgent(): boolean {
  return /android|iphone|ipad/i.test(globalThis.navigator?.userAgent ?? "");
}

function matches(query: string): boolean {
  try {
    return !!window.matchMedia?.(query)?.matches;
  } catch {
    return false;
  }
}

function useMediaQuery(query: string): boolean {
  const [on, setOn] = useState(() => matches(query));
  useEffect(() => {
    let mq: MediaQueryList | undefined;
    try {
      mq = window.matchMedia?.(query);
    } catch {
      mq = undefined;
    }
    if (!mq) return;
    const on = () => setOn(mq!.matches);
    mq.addEventListener?.("change", on);
    return () => mq!.removeEventListener?.("change", on);
  }, [query]);
  return on;
}

/** A callback with a fixed identity that always runs the latest render's function. */
// eslint-disable-next-line @typescript-eslint/no-explicit-any
function useStable<T extends (...args: any[]) => any>(fn: T): T {
  const ref = useRef(fn);
  ref.current = fn;
  return useCallback(((...args: Parameters<T>) => ref.current(...args)) as T, []);
}

const visible = () => globalThis.document?.visibilityState !== "hidden";

/** Server vaults (positive ids) first in ascending order, then the others ascending. */
export function firstVaultId(vaults: Record<string, VaultState>): number | null {
  const ids = Object.values(vaults).map((v) => v.id);
  const pos = ids.filter((i) => i > 0).sort((a, b) => a - b);
  const rest = ids.filter((i) => i <= 0).sort((a, b) => a - b);
  return [...pos, ...rest][0] ?? null;
}

/** The vault shown: with an account the stored id; without, a negative stored id or -1. */
export function effectiveVaultId(hasAccount: boolean, stored: number | null): number | null {
  if (hasAccount) return stored;
  return stored !== null && stored < 0 ? stored : BUILTIN_VAULT_ID;
}

export interface AppRootProps {
  services?: RootServices;
  views?: Partial<RootViews>;
}

export function AppRoot({ services: given, views: givenViews }: AppRootProps = {}) {
  const svc = useMemo(() => given ?? defaultServices(), [given]);
  const views: RootViews = { ...DefaultViews, ...givenViews };
  const st = svc.storage;

  const { toast, toastEl } = useToasts();
  const dialogs = useDialogs();

  // ---- persisted client state
  const [app, setAppState] = useState<AppState | null>(null);
  const appRef = useRef<AppState>({ vaults: {} });
  const setApp = useCallback(
    (next: AppState, persist = true) => {
      appRef.current = next;
      setAppState(next);
      if (persist) void svc.appState.save(next).catch((e) => console.error("保存状态失败", e));
    },
    [svc],
  );
  useEffect(() => {
    let live = true;
    svc.appState
      .load()
      .catch(() => ({ vaults: {} }) as AppState)
      .then((s) => {
        if (!live) return;
        const next = s.account ? s : withDefaultVault(s);
        appRef.current = next;
        setAppState(next);
      });
    return () => {
      live = false;
    };
  }, [svc]);
  const account = app?.account ?? null;

  const [storedActive, setStoredActive] = useState<number | null>(() => loadActiveVaultId(st));
  const activeId = app ? effectiveVaultId(!!account, storedActive) : null;
  const vault = app && activeId !== null ? (app.vaults[String(activeId)] ?? null) : null;
  const vaultRef = useRef<VaultState | null>(null);
  vaultRef.current = vault;
  const root = vault?.localPath ?? "";

  // ---- appearance and preferences
  const [appearance, setAppearanceState] = useState<Appearance>(() => loadAppearance(st));
  const [prefs, setPrefsState] = useState<Preferences>(() => svc.prefs.peek());
  const prefsRef = useRef(prefs);
  prefsRef.current = prefs;
  useEffect(() => {
    let live = true;
    void svc.prefs.load().then(
      (p) => live && setPrefsState(p),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [svc]);
  const setAppearance = useCallback(
    (a: Appearance) => {
      setAppearanceState(a);
      saveAppearance(a, st);
      applyAppearance(a);
    },
    [st],
  );
  const setPreferences = useCallback(
    (p: Preferences) => {
      prefsRef.current = p;
      setPrefsState(p);
      void svc.prefs.save(p);
    },
    [svc],
  );
  const toggleTheme = useCallback(() => setAppearance(toggledTheme(appearance, systemPrefersDark())), [appearance, setAppearance]);

  // ---- layout and simple flags
  const [insecure] = useState(() => needsSecureContextNotice());
  const narrow = useMediaQuery(MOBILE_QUERY);
  const mobile = mobileUserAgent() || narrow;
  const [loginRequested, setLoginRequested] = useState(false);
  const [expired, setExpired] = useState(false);
  const expiredNoticed = useRef(false);
  const [sidebarOpen, setSidebarOpen] = useState(() => readKey(st, SIDEBAR_KEY) !== "0");
  const [welcomePending, setWelcomePending] = useState(() => readKey(st, WELCOMED_KEY) !== "1");
  const overlays = useOverlays();
  const settingsOpen = overlays.isOpen("settings");
  const setSettingsOpen = useCallback((open: boolean) => (open ? overlays.open("settings") : overlays.close("settings")), [overlays]);
  const [viewerPath, setViewerPath] = useState<string | null>(null);
  const [sessionGen, setSessionGen] = useState(0);

  // ---- notes
  const [mainNote, setMainState] = useState<Note | null>(null);
  const [splitNote, setSplitState] = useState<Note | null>(null);
  const mainRef = useRef<Note | null>(null);
  const splitRef = useRef<Note | null>(null);
  mainRef.current = mainNote;
  splitRef.current = splitNote;
  // Editor identities: a new note gets a new key, a renamed one keeps its key
  // (the editor keeps cursor and undo across a rename).
  const keySeq = useRef(0);
  const mainKey = useRef("m0");
  const splitKey = useRef("s0");
  const setMainNote = (n: Note | null, renamedTo = false) => {
    if (!renamedTo && n?.path !== mainRef.current?.path) mainKey.current = "m" + ++keySeq.current;
    mainRef.current = n;
    setMainState(n);
  };
  const setSplitNote = (n: Note | null, renamedTo = false) => {
    if (!renamedTo && n?.path !== splitRef.current?.path) splitKey.current = "s" + ++keySeq.current;
    splitRef.current = n;
    setSplitState(n);
  };
  // The disk text each open editor's buffer started from: a save merges
  // whatever reached the disk since (a pulled change) instead of overwriting it.
  const bases = useRef(new Map<string, string>());
  const [viewMode, setViewMode] = useState<"edit" | "read">("edit");
  const saveTimers = useRef(new Map<string, SaveTimer>());
  // Old path -> new path of notes renamed by their heading, so that late
  // edits and saves of the old path land in the renamed file.
  const renamed = useRef(new Map<string, string>());
  const resolvePath = (p: string) => {
    for (let i = 0; i < 16 && renamed.current.has(p); i++) p = renamed.current.get(p)!;
    return p;
  };
  // A note now lives at the path again (created, opened, moved or renamed
  // there): edits and saves of that path are its own, not a renamed note's.
  const liveAt = (p: string) => renamed.current.delete(p);
  const recordMove = (from: string, to: string) => {
    renamed.current.set(from, to);
    renamed.current.delete(to);
  };

  // ---- the back-end and the file list
  const io = useMemo(
    () => svc.vaultIO(() => vaultRef.current),
    // a new back-end only when the vault or its place changes
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [svc, vault?.id, vault?.localPath],
  );
  const ioRef = useRef(io);
  ioRef.current = io;
  const fileListRef = useRef<FileList | null>(null);
  if (!fileListRef.current) fileListRef.current = new FileList(io, null, st);
  const fileList = fileListRef.current;
  const [filesVersion, bumpFiles] = useReducer((n: number) => n + 1, 0);
  useEffect(() => fileList.subscribe(bumpFiles), [fileList]);

  // ---- the content index: the text of every note, for search, graph, backlinks and views
  const contentIndexRef = useRef<ContentIndex | null>(null);
  if (!contentIndexRef.current) contentIndexRef.current = new ContentIndex();
  const contentIndex = contentIndexRef.current;
  const [indexVersion, bumpIndex] = useReducer((n: number) => n + 1, 0);
  useEffect(() => contentIndex.subscribe(bumpIndex), [contentIndex]);
  useEffect(() => () => void contentIndex.close(), [contentIndex]);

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
    () => (account ? svc.makeClient(account.serverUrl, account.tokens, rotated, account.deviceId) : null),
    // rebuilt for another server, another device or a new sign-in only
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [svc, !!account, account?.serverUrl, account?.deviceId, sessionGen, rotated],
  );
  const clientRef = useRef(client);
  clientRef.current = client;

  // ---- reconciliation of the vault list
  const reconciling = useRef(false);
  const failureReported = useRef(false);
  const reconcile = useCallback(
    async (silent: boolean): Promise<boolean> => {
      const c = clientRef.current;
      if (!c || reconciling.current) return false;
      reconciling.current = true;
      try {
        const out = await svc.reconcile(c, appRef.current, loadActiveVaultId(st));
        setApp({ ...appRef.current, vaults: out.vaults });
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

  // ---- reading notes again
  const pending = (path: string) => saveTimers.current.has(path);
  const refreshOpenNotes = useCallback(async (closeVanished: boolean) => {
    const v = vaultRef.current;
    if (!v) return;
    const r = v.localPath ?? "";
    const readInto = async (note: Note | null, set: (n: Note | null) => void, isMain: boolean) => {
      if (!note || pending(note.path)) return;
      try {
        const text = await ioRef.current.read(r, note.path);
        // Typing that started while reading wins.
        if (pending(note.path)) return;
        const cur = isMain ? mainRef.current : splitRef.current;
        if (cur?.path !== note.path) return;
        bases.current.set(note.path, text);
        svc.sync.noteReloaded?.(r, note.path);
        if (cur.text !== text) set({ path: note.path, text });
      } catch {
        if (closeVanished && isMain && mainRef.current?.path === note.path) set(null);
      }
    };
    const main = mainRef.current;
    const split = splitRef.current;
    await readInto(main, (n) => setMainNote(n), true);
    if (split && split.path !== main?.path) await readInto(split, (n) => setSplitNote(n), false);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const afterPull = useCallback(() => refreshOpenNotes(true), [refreshOpenNotes]);

  // ---- sync
  const persistVault = useCallback(
    (ran: VaultState) => {
      // The engine updated the record it ran with. When the live record was
      // replaced meanwhile (a reconciliation, a sign-in), the run's results
      // are brought into the replacement, or they would be lost.
      const cur = appRef.current;
      const live = cur.vaults[String(ran.id)];
      if (live && live !== ran && live.serverUrl === ran.serverUrl && live.userId === ran.userId) copySyncMaps(live, ran);
      setApp({ ...cur });
    },
    [setApp],
  );
  const onAuthExpired = useCallback(() => {
    setExpired(true);
    if (!expiredNoticed.current) {
      expiredNoticed.current = true;
      toast("登录已过期，请重新登录后继续同步", "error");
    }
  }, [toast]);
  const autoOn = !!client && prefs.autoSync && !expired;
  const syncHook = useSync({
    auto: autoOn,
    port: svc.sync,
    client,
    vault: () => vaultRef.current,
    io,
    deviceId: account?.deviceId ?? "",
    refresh: () => void fileList.refresh(),
    persist: persistVault,
    afterPull,
    errText,
    onUnlinked: () => reconcile(false),
    onAuthExpired,
  });
  const syncRef = useRef(syncHook);
  syncRef.current = syncHook;

  // ---- tabs and opening notes
  const closeTabRef = useRef<(p: string) => void>(() => undefined);
  const flushSaveRef = useRef<(path: string) => Promise<void>>(async () => undefined);
  const openFile = useCallback(
    async (path: string) => {
      const v = vaultRef.current;
      if (!v) return;
      const r = v.localPath ?? "";
      try {
        // Text typed just before leaving the note is still waiting for its
        // save: write it first, and read under the note's lock, or the note
        // reopens without it and the next keystroke saves over it.
        await flushSaveRef.current(path);
        const text = await svc.sync.withPathLock(r, path, () => ioRef.current.read(r, path));
        liveAt(path);
        bases.current.set(path, text);
        svc.sync.noteReloaded?.(r, path);
        setViewerPath(null);
        setMainNote({ path, text });
        setLastOpenNote(v.id, path, st);
      } catch (e) {
        let exists = true;
        try {
          exists = await ioRef.current.exists(r, path);
        } catch {
          exists = true;
        }
        if (exists) toast(`打开失败：${errText(e)}`, "error");
        else {
          closeTabRef.current(path);
          toast(`「${pathTitle(path)}」已经不在库里了，已从标签栏移除`, "error");
        }
      }
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [st, toast],
  );
  const tabs = useTabList(openFile, st);
  closeTabRef.current = (p) => void tabs.close(p);

  // ---- the save pipeline
  const startSave = (path: string, text: string) => {
    const v = vaultRef.current;
    if (!v) return;
    const old = saveTimers.current.get(path);
    if (old) clearTimeout(old.timer);
    const entry: SaveTimer = {
      text,
      vault: v,
      backend: ioRef.current,
      root: v.localPath ?? "",
      timer: setTimeout(() => void runSave(path, entry), SAVE_DELAY_MS),
    };
    saveTimers.current.set(path, entry);
  };

  /**
   * Writes a note's text where the note is now (a rename may have moved it
   * while the write waited for the lock), merged with a change that reached
   * the disk since its editor read it. Gives the path and the text written.
   */
  const writeMerged = async (backend: VaultIO, r: string, path: string, text: string): Promise<{ path: string; text: string }> => {
    const res = await svc.sync.withPathLock(r, resolvePath(path), async () => {
      const target = resolvePath(path);
      const base = bases.current.get(target);
      if (!svc.sync.writeNote) {
        await svc.sync.snapshotBefore(backend, r, target);
        await backend.write(r, target, text);
        return { path: target, text, merged: false, conflict: null as string | null };
      }
      return { path: target, ...(await svc.sync.writeNote(backend, r, target, text, { base, held: true })) };
    });
    // The buffer that held `text` now stands for the disk's (merged) text:
    // an editor still showing `text` gets the merged text; one typed on
    // since merges again at its next save, from `text`.
    bases.current.set(res.path, res.merged ? text : res.text);
    if (res.conflict) void fileList.refresh();
    if (res.merged) {
      const showsSaved = (n: Note | null) => n?.path === res.path && n.text === text;
      if (showsSaved(mainRef.current) || showsSaved(splitRef.current)) bases.current.set(res.path, res.text);
      if (showsSaved(mainRef.current)) setMainNote({ path: res.path, text: res.text }, true);
      if (showsSaved(splitRef.current)) setSplitNote({ path: res.path, text: res.text }, true);
    }
    return res;
  };

  const runSave = async (path: string, entry: SaveTimer) => {
    const { text, vault: v, backend, root: r } = entry;
    entry.started = true;
    let written: { path: string; text: string };
    try {
      written = await writeMerged(backend, r, path, text);
      if (vaultRef.current?.id === v.id) contentIndex.touch(written.path, written.text);
      svc.notePersisted?.(written.path, written.text);
      if (prefsRef.current.autoSync) void syncRef.current.sync();
    } catch (e) {
      console.error("写盘失败", e);
      toast(`保存失败：${errText(e)}`, "error");
      return;
    } finally {
      // Pending until written: a rename waits for it, a reload keeps the typing.
      if (saveTimers.current.get(path) === entry) saveTimers.current.delete(path);
    }
    if (vaultRef.current?.id === v.id) void titleFollowsHeading(written.path, written.text, v, backend, r);
  };

  const edit = useStable((path: string, text: string) => {
    if (!vaultRef.current) return;
    // An editor showing the path edits that note; only an edit of a path no
    // editor shows any more follows the note's rename.
    const shown = (q: string) => mainRef.current?.path === q || splitRef.current?.path === q;
    const p = shown(path) ? path : resolvePath(path);
    const isMain = mainRef.current?.path === p;
    const isSplit = splitRef.current?.path === p;
    if (!isMain && !isSplit) return;
    if (isMain) setMainNote({ path: p, text }, true);
    if (isSplit) setSplitNote({ path: p, text }, true);
    startSave(p, text);
  });

  /** Writes a pending save of the path now. */
  const flushSave = async (path: string) => {
    const t = saveTimers.current.get(path);
    if (!t) return;
    clearTimeout(t.timer);
    saveTimers.current.delete(path);
    await writeMerged(t.backend, t.root, path, t.text);
  };
  flushSaveRef.current = flushSave;

  /** Writes every pending save now (the page is hidden or goes away). */
  const flushAll = useStable(() => {
    for (const [p, t] of [...saveTimers.current]) {
      if (t.started) continue;
      clearTimeout(t.timer);
      void runSave(p, t);
    }
  });
  // Subscribers to renames the controller makes itself (title follows heading).
  const moveListeners = useRef(new Set<(moves: readonly { from: string; to: string }[]) => void>());
  const onMoves = useCallback((fn: (moves: readonly { from: string; to: string }[]) => void) => {
    moveListeners.current.add(fn);
    return () => void moveListeners.current.delete(fn);
  }, []);

  // The desktop shell's close handshake: before the window closes, every
  // pending save is written (the shell waits a few seconds at most).
  useEffect(() => {
    const shell = getShell();
    if (!shell) return;
    let stop: (() => void) | null = null;
    let gone = false;
    void shell
      .listen("larko://close-requested", () =>
        Promise.allSettled(Array.from(saveTimers.current.keys()).map((p) => flushSave(p))),
      )
      .then((un) => {
        if (gone) un();
        else stop = un;
      })
      .catch(() => undefined);
    return () => {
      gone = true;
      stop?.();
    };
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  const titleFollowsHeading = async (path: string, savedText: string, v: VaultState, backend: VaultIO, r: string) => {
    try {
      if (!prefsRef.current.titleSync || !path.toLowerCase().endsWith(".md")) return;
      // Typing since this save will save (and rename) again.
      if (pending(path)) return;
      const editorText = mainRef.current?.path === path ? mainRef.current.text : splitRef.current?.path === path ? splitRef.current.text : savedText;
      const title = titleFromHeading(editorText);
      if (!title) return;
      const target = titledPath(path, title);
      if (target === path) return;
      const moved = await svc.sync.withPathLock(r, path, async () => {
        if (pending(path) || vaultRef.current?.id !== v.id) return false;
        if (await backend.exists(r, target)) return false;
        const latest = mainRef.current?.path === path ? mainRef.current.text : splitRef.current?.path === path ? splitRef.current.text : editorText;
        await backend.write(r, target, latest);
        await backend.remove(r, path);
        recordMove(path, target);
        bases.current.delete(path);
        bases.current.set(target, latest);
        contentIndex.touch(target, latest);
        // Edits typed during the rename follow the note to its new name.
        const late = saveTimers.current.get(path);
        if (late) {
          clearTimeout(late.timer);
          saveTimers.current.delete(path);
          startSave(target, late.text);
        }
        if (mainRef.current?.path === path) {
          setMainNote({ path: target, text: mainRef.current.text }, true);
          setLastOpenNote(v.id, target, st);
        }
        if (splitRef.current?.path === path) setSplitNote({ path: target, text: splitRef.current.text }, true);
        return true;
      });
      if (!moved) return;
      tabs.remap([{ from: path, to: target }]);
      for (const fn of moveListeners.current) fn([{ from: path, to: target }]);
      void fileList.refresh();
      toast(`已按标题重命名：${fileName(path)} → ${fileName(target)}`, "ok");
      void syncRef.current.sync();
    } catch {
      // the note keeps its old name
    }
  };

  const restoreVersion = useStable(async (path: string, text: string) => {
    const v = vaultRef.current;
    if (!v) return;
    const r = v.localPath ?? "";
    // Failures reach the caller: the history panel reports them ("恢复失败：…").
    await flushSave(path);
    await svc.sync.withPathLock(r, path, async () => {
      await svc.sync.snapshotBefore(ioRef.current, r, path, { force: true });
      await ioRef.current.write(r, path, text);
    });
    bases.current.set(path, text);
    if (mainRef.current?.path === path) setMainNote({ path, text }, true);
    if (splitRef.current?.path === path) setSplitNote({ path, text }, true);
    contentIndex.touch(path, text);
    svc.notePersisted?.(path, text);
    if (prefsRef.current.autoSync) void syncRef.current.sync();
  });

  const transformNote = useStable(async (path: string, fn: (old: string) => string | null | undefined): Promise<boolean> => {
    const v = vaultRef.current;
    if (!v) return false;
    const r = v.localPath ?? "";
    await flushSave(path);
    const current =
      mainRef.current?.path === path ? mainRef.current.text : splitRef.current?.path === path ? splitRef.current.text : await ioRef.current.read(r, path);
    const next = fn(current);
    if (next === null || next === undefined || next === current) return false;
    await svc.sync.withPathLock(r, path, async () => {
      await svc.sync.snapshotBefore(ioRef.current, r, path);
      await ioRef.current.write(r, path, next);
    });
    bases.current.set(path, next);
    if (mainRef.current?.path === path) setMainNote({ path, text: next }, true);
    if (splitRef.current?.path === path) setSplitNote({ path, text: next }, true);
    contentIndex.touch(path, next);
    svc.notePersisted?.(path, next);
    if (prefsRef.current.autoSync) void syncRef.current.sync();
    return true;
  });
  const openSplit = useCallback(
    async (path?: string) => {
      const v = vaultRef.current;
      const p = path ?? mainRef.current?.path;
      if (!v || !p) return;
      try {
        const text = await ioRef.current.read(v.localPath ?? "", p);
        liveAt(p);
        if (!pending(p)) bases.current.set(p, text);
        setSplitNote({ path: p, text });
      } catch (e) {
        toast(`右侧打开失败：${errText(e)}`, "error");
      }
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [toast],
  );

  // eslint-disable-next-line react-hooks/exhaustive-deps
  const closeNote = useCallback(() => setMainNote(null), []);

  // ---- vault operations (create, delete, bind, unbind)
  const vaultCtx = (): VaultOpsContext => ({
    vaults: () => appRef.current.vaults,
    activeId: () => vaultRef.current?.id ?? null,
    commit: (vaults, id) => {
      setApp({ ...appRef.current, vaults });
      if (id !== null && id !== vaultRef.current?.id) switchVault(id);
    },
    client: () => clientRef.current,
    insideShell: () => svc.insideShell(),
    android: onAndroid,
    folderDialog: shellFolderDialog,
    pickTree,
    takePendingTree,
    ioAt: (v, location) => svc.vaultIO(() => ({ ...v, localPath: location })),
    removePrivate: (v) => removeVaultStorage(v),
    files: () => fileList.allPaths,
    closeNote,
    refresh: () => fileList.refresh(),
    sync: () => void syncRef.current.sync(),
    toast,
    prompt: dialogs.prompt,
    confirm: dialogs.confirm,
    errText,
    storage: st,
  });
  const vaultCtxRef = useRef(vaultCtx);
  vaultCtxRef.current = vaultCtx;
  const vaultOps = useMemo(() => vaultOperations(() => vaultCtxRef.current()), []);
  // A phone folder pick that a restart interrupted is picked up once, with a vault active.
  const pickResumed = useRef(false);
  useEffect(() => {
    if (pickResumed.current || !vault || !svc.insideShell() || !onAndroid()) return;
    pickResumed.current = true;
    void vaultOps.resumePick();
  }, [vault, vaultOps, svc]);

  // Open notes, tabs and late saves follow files moved by the workspace's operations.
  const remapOpen = useStable((moves: readonly { from: string; to: string }[], texts?: Record<string, string>) => {
    const v = vaultRef.current;
    for (const m of moves) recordMove(m.from, m.to);
    for (const m of moves) {
      const b = texts?.[m.to] ?? bases.current.get(m.from);
      bases.current.delete(m.from);
      if (b !== undefined) bases.current.set(m.to, b);
    }
    const follow = (n: Note | null): Note | null => {
      if (!n) return n;
      const m = moves.find((x) => x.from === n.path);
      if (!m) return n;
      return { path: m.to, text: texts?.[m.to] ?? n.text };
    };
    const main = follow(mainRef.current);
    if (main !== mainRef.current) {
      setMainNote(main, true);
      if (v && main) setLastOpenNote(v.id, main.path, st);
    }
    const split = follow(splitRef.current);
    if (split !== splitRef.current) setSplitNote(split, true);
    tabs.remap(moves);
  });

  // Paths that left the vault: no late save brings them back, no editor shows them.
  const forgetPaths = useStable((gone: (path: string) => boolean) => {
    for (const [p, t] of [...saveTimers.current]) {
      if (gone(p)) {
        clearTimeout(t.timer);
        saveTimers.current.delete(p);
      }
    }
    if (mainRef.current && gone(mainRef.current.path)) setMainNote(null);
    if (splitRef.current && gone(splitRef.current.path)) setSplitNote(null);
    for (const t of tabs.tabs) if (t !== "" && gone(t)) tabs.close(t);
  });

  // Leaving a vault closes both editors: nothing typed afterwards may land in
  // the next vault. Pending saves still write into the vault they were made in.
  const leaveVaultNotes = () => {
    setMainNote(null);
    setSplitNote(null);
    setViewerPath(null);
    renamed.current.clear();
    bases.current.clear();
  };
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const switchVault = useCallback((id: number) => {
    setStoredActive(id);
    leaveVaultNotes();
  }, []);

  const writeVaultText = useCallback(
    async (path: string, text: string) => {
      const v = vaultRef.current;
      if (!v) return;
      await ioRef.current.write(v.localPath ?? "", path, text);
      void fileList.refresh();
      if (prefsRef.current.autoSync) void syncRef.current.sync();
    },
    [fileList],
  );

  const createNote = useCallback(
    async (folder = "") => {
      const v = vaultRef.current;
      if (!v) return;
      const r = v.localPath ?? "";
      try {
        // The listing may be stale: never write over a file that is there.
        const taken = new Set(fileList.files);
        let path = newNotePath(folder, [...taken]);
        for (let i = 0; i < 1000 && (await ioRef.current.exists(r, path)); i++) {
          taken.add(path);
          path = newNotePath(folder, [...taken]);
        }
        if (await ioRef.current.exists(r, path)) throw new Error(`「${path}」已存在`);
        liveAt(path);
        bases.current.set(path, "");
        await ioRef.current.write(r, path, "");
        await fileList.refresh();
        await tabs.open(path);
        // structural operations sync whatever the preference
        void syncRef.current.sync();
      } catch (e) {
        toast(`保存失败：${errText(e)}`, "error");
      }
    },
    [fileList, tabs, toast],
  );

  // ---- sign-in and sign-out
  const completeSignIn = useCallback(
    async (serverUrl: string, email: string, userId: number, tokens: TokenPair) => {
      let pair = { ...tokens };
      const c0 = svc.makeClient(serverUrl, pair, (p) => (pair = { ...p }), "");
      const deviceId = await svc.registerDevice(c0);
      const stored = await svc.appState.load().catch(() => ({ vaults: {} }) as AppState);
      const c = svc.makeClient(serverUrl, pair, (p) => (pair = { ...p }), deviceId);
      let vaults = stored.vaults;
      let active: number | null = null;
      try {
        const out = await svc.reconcile(c, { ...stored, account: undefined }, loadActiveVaultId(st) ?? BUILTIN_VAULT_ID, {
          identity: { serverUrl, userId },
        });
        vaults = out.vaults;
        active = out.activeId;
        await svc.appState.save({ vaults });
        await out.removeObsolete().catch(() => undefined);
      } catch {
        // the stored vaults stay as they were
      }
      const acc: Account = { serverUrl, email, userId, deviceId, tokens: pair };
      setApp({ account: acc, vaults });
      setStoredActive(active ?? firstVaultId(vaults));
      setExpired(false);
      expiredNoticed.current = false;
      setSessionGen((n) => n + 1);
    },
    [svc, st, setApp],
  );

  const login = useCallback(
    async (serverUrl: string, email: string, password: string) => {
      const s = await svc.login(serverUrl, email, password);
      await completeSignIn(serverUrl, email, s.user_id, { access: s.access_token, refresh: s.refresh_token });
    },
    [svc, completeSignIn],
  );
  const pairingLogin = useCallback(
    (serverUrl: string, userId: number, access: string, refresh: string) =>
      completeSignIn(serverUrl, "paired-user-" + userId, userId, { access, refresh }),
    [completeSignIn],
  );
  const logout = useCallback(async () => {
    await svc.appState.clearAccount().catch(() => undefined);
    const { vaults } = appRef.current;
    appRef.current = { vaults };
    setAppState({ vaults });
    setLoginRequested(false);
    leaveVaultNotes();
    syncRef.current.setLastReport(null);
  }, [svc]);

  // ---- effects, in order
  // 1. active id
  const loaded = app !== null;
  useEffect(() => {
    if (loaded) saveActiveVaultId(storedActive, st);
  }, [loaded, storedActive, st]);

  // 2. active vault pick when signed in
  useEffect(() => {
    if (!app?.account) return;
    if (storedActive !== null && app.vaults[String(storedActive)]) return;
    const first = firstVaultId(app.vaults);
    if (first !== null && first !== storedActive) setStoredActive(first);
  }, [app, storedActive]);

  // 3. folder permission
  useEffect(() => {
    if (vault) void svc.allowFolder(vault.localPath).catch(() => undefined);
  }, [svc, vault?.localPath]); // eslint-disable-line react-hooks/exhaustive-deps

  // 4. view mode
  useEffect(() => setViewMode(prefs.defaultView === "read" ? "read" : "edit"), [mainNote?.path, prefs.defaultView]);

  // the content index follows the listing of the active vault
  useEffect(() => {
    if (!vault || !fileList.loaded) return;
    void contentIndex.update(io, root, fileList.mdStamps);
  }, [contentIndex, fileList, io, root, filesVersion]); // eslint-disable-line react-hooks/exhaustive-deps

  // 5. silent reconciliation the first time a client exists
  const reconciledOnce = useRef(false);
  useEffect(() => {
    if (!client || reconciledOnce.current) return;
    reconciledOnce.current = true;
    // a sign-in in this page reconciled already
    if (sessionGen === 0) void reconcile(true);
  }, [client, sessionGen, reconcile]);

  // 6. file list follows the active vault
  useEffect(() => {
    void fileList.setSource(io, vault ? root : null);
  }, [fileList, io, vault, root]);

  // 7. reopen the vault's last note (the list is read here, not at render:
  // effect 6 may just have pointed it at another vault)
  const handledVault = useRef<number | null>(null);
  useEffect(() => {
    if (!vault || !fileList.loaded || handledVault.current === vault.id) return;
    const notes = fileList.files;
    if (notes.length === 0) return;
    tabs.prune(fileList.allFiles);
    handledVault.current = vault.id;
    const p = noteToReopen(lastOpenNote(vault.id, st), notes, mainRef.current?.path ?? null);
    if (p) void tabs.open(p);
  }, [vault, filesVersion, tabs, fileList, st]);

  // 8. system theme
  useEffect(() => {
    if (appearance.theme !== "system") return;
    let mq: MediaQueryList | undefined;
    try {
      mq = window.matchMedia?.(DARK_QUERY);
    } catch {
      mq = undefined;
    }
    if (!mq) return;
    const on = () => applyAppearance(appearance, undefined, mq!.matches);
    mq.addEventListener?.("change", on);
    return () => mq!.removeEventListener?.("change", on);
  }, [appearance]);

  // 9. default vault persisted once without an account
  const defaultPersisted = useRef(false);
  useEffect(() => {
    if (!app || app.account || defaultPersisted.current) return;
    defaultPersisted.current = true;
    setApp(withDefaultVault(appRef.current));
  }, [app, setApp]);

  // 10. automatic sync: the sync hook's triggers run while this holds

  // 11. sidebar key
  const toggleSidebar = useCallback(() => {
    setSidebarOpen((o) => {
      writeKey(st, SIDEBAR_KEY, o ? "0" : "1");
      return !o;
    });
  }, [st]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "\\" && (e.ctrlKey || e.metaKey) && !e.shiftKey && !e.altKey) {
        e.preventDefault();
        toggleSidebar();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [toggleSidebar]);

  // Text typed just before a reload or a closed tab is written at once.
  useEffect(() => {
    const onHide = () => flushAll();
    const onVisibility = () => {
      if (!visible()) flushAll();
    };
    window.addEventListener("pagehide", onHide);
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      window.removeEventListener("pagehide", onHide);
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, [flushAll]);

  // 12. teardown: pending save timers
  useEffect(() => {
    const timers = saveTimers.current;
    return () => {
      for (const t of timers.values()) clearTimeout(t.timer);
      timers.clear();
    };
  }, []);

  // 13. folder watch inside the desktop shell
  useEffect(() => {
    if (!root || !svc.insideShell()) return;
    return svc.watchFolder(root, () => {
      void fileList.refresh();
      void refreshOpenNotes(false);
    });
  }, [svc, root, fileList, refreshOpenNotes]);

  // 14. refresh on becoming visible
  useEffect(() => {
    if (!vault || !root) return;
    const on = () => {
      if (!visible()) return;
      void fileList.refresh();
      void refreshOpenNotes(false);
    };
    document.addEventListener("visibilitychange", on);
    return () => document.removeEventListener("visibilitychange", on);
  }, [vault?.id, root, fileList, refreshOpenNotes]); // eslint-disable-line react-hooks/exhaustive-deps

  // 15. tab pruning
  useEffect(() => {
    if (!vault || !fileList.loaded) return;
    const all = fileList.allFiles;
    if (all.length > 0) tabs.prune(all);
  }, [vault?.id, filesVersion]); // eslint-disable-line react-hooks/exhaustive-deps

  // 24. Escape closes the first open overlay in the fixed order (trash panel,
  // move, pairing, conflicts, sync status, tag, graph, settings), unless a
  // prompt or confirm is open
  const dialogOpen = dialogs.open;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented || dialogOpen) return;
      const first = overlays.openIds[0];
      if (first !== undefined) {
        e.preventDefault();
        overlays.close(first);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [dialogOpen, overlays]);

  // 25. relocation notice, once per pair
  const lastRelocation = useRef("");
  useEffect(() => {
    const rel = syncHook.lastReport?.relocated;
    if (!rel) return;
    const k = rel.from + "\u0000" + rel.to;
    if (k === lastRelocation.current) return;
    lastRelocation.current = k;
    const r = syncHook.lastReport!;
    toast(`库位置变了，已按新位置重新对账：拉取 ${r.pulled ?? 0} 篇、推送 ${r.pushed ?? 0} 篇；一篇都不会删`, "ok");
  }, [syncHook.lastReport, toast]);

  // ---- what is shown
  if (!app) return <div className="app" data-app-loading="" />;

  const endWelcome = () => {
    writeKey(st, WELCOMED_KEY, "1");
    setWelcomePending(false);
  };

  const model: WorkspaceModel = {
    account: account ? { serverUrl: account.serverUrl, email: account.email, userId: account.userId } : null,
    vault: vault ?? { id: BUILTIN_VAULT_ID, name: "Larko Note", cursor: 0, versions: {}, bases: {} },
    placeholder: !vault,
    vaults: Object.values(app.vaults).filter((v) => !!account || v.id < 0),
    files: vault && fileList.loaded ? fileList.files : [],
    io,
    root,
    allFiles: vault && fileList.loaded ? fileList.allFiles : [],
    emptyDirs: vault && fileList.loaded ? fileList.emptyDirs : [],
    allPaths: vault && fileList.loaded ? fileList.allPaths : [],
    filesVersion,
    sortMode: fileList.sortMode,
    setSortMode: (m) => fileList.setSortMode(m),
    mtimeOf: (p) => fileList.metaOf(p)?.mtime,
    refreshFiles: () => fileList.refresh(),
    mainNote,
    splitNote,
    mainKey: mainKey.current,
    splitKey: splitKey.current,
    contentIndex,
    indexVersion,
    viewMode,
    setViewMode,
    sidebarOpen,
    toggleSidebar,
    appearance,
    setAppearance,
    toggleTheme,
    prefs,
    setPreferences,
    mobile,
    tabs: tabs.tabs,
    activeTab: tabs.activeNote,
    syncing: syncHook.syncing,
    client,
    lastReport: syncHook.lastReport,
    sessionExpired: expired,
    deviceId: account?.deviceId ?? "",
    settingsOpen,
    setSettingsOpen,
    overlays,
    viewerPath,
    ops: {
      openNote: (p, newTab) => (vault ? tabs.open(p, { newTab }) : Promise.resolve()),
      edit,
      restoreVersion,
      transformNote,
      openSplit,
      closeSplit: () => setSplitNote(null),
      closeNote,
      switchVault,
      writeVaultText,
      createNote: (folder) => (vault ? createNote(folder) : Promise.resolve()),
      selectTab: (p) => {
        if (p === "") {
          setMainNote(null);
          tabs.openBlank();
        } else void tabs.open(p);
      },
      closeTab: (p) => {
        const wasMain = mainRef.current?.path === p || (p === "" && !mainRef.current);
        const next = tabs.close(p);
        if (!wasMain) return;
        if (next === null || next === "") setMainNote(null);
        else void tabs.open(next);
      },
      newTab: () => {
        setMainNote(null);
        tabs.openBlank();
      },
      sync: syncHook.sync,
      syncAllowingDeletes: syncHook.syncAllowingDeletes,
      upload: syncHook.upload,
      download: syncHook.download,
      requestLogin: () => setLoginRequested(true),
      logout,
      remapOpen,
      forgetPaths,
      onMoves,
      flushSave: (p) => flushSave(resolvePath(p)),
      showViewer: setViewerPath,
      closeViewer: () => setViewerPath(null),
      withPathLock: (p, fn) => svc.sync.withPathLock(root, p, fn),
      toast,
      prompt: dialogs.prompt,
      confirm: dialogs.confirm,
      vaults: vaultOps,
    },
  };

  let body: ReactElement;
  if (insecure) {
    // Without a secure context neither private storage nor the session's
    // protection works: say so instead of failing on every save.
    body = <SecureContextNotice />;
  } else if (!account && welcomePending) {
    body = views.welcome({
      model,
      onOpenFolder: endWelcome,
      onImport: () => {
        endWelcome();
        void startObsidianImport(model);
      },
      onBlank: () => {
        endWelcome();
        void model.ops.createNote("");
      },
      onSkip: endWelcome,
      onLogin: () => {
        endWelcome();
        setLoginRequested(true);
      },
    });
  } else if ((!account || expired) && loginRequested) {
    body = views.login({ model, mobile, onCancel: () => setLoginRequested(false), onLogin: login, onPairingLogin: pairingLogin });
  } else if (mobile && vault) {
    body = views.mobile({ model });
  } else {
    body = views.workspace({ model });
  }

  return (
    <div className="app" data-app-root="">
      {body}
      {dialogs.dialogEl}
      {toastEl}
    </div>
  );
}
