// The open notes and the save pipeline: the main and split editors' notes
// with their identities, the tab list, opening notes, the debounced saves
// (merging a change pulled meanwhile), title follows heading, restoring and
// transforming notes, moves and removals, creating notes, the viewer path,
// and writing pending saves when the page or window goes away.
// In: services, client state, presentation (preferences), back-end, toasts,
// and the sync hook through a ref (saves start syncs). Out: the notes, the
// tabs and every note operation the views call.

import { useCallback, useEffect, useRef, useState, type MutableRefObject } from "react";
import { moveLog } from "../../sync/move-log";
import { getShell } from "../../sync/shell";
import { setLastOpenNote, type VaultState } from "../../sync/state";
import type { VaultIO } from "../../sync/vault-io";
import { fileName, newNotePath, pathTitle, titledPath, titleFromHeading } from "../../views/titles";
import { errText } from "../errors";
import { focusWhenShown } from "../../editor/focusRequest";
import type { RootServices } from "../services";
import { useTabList, type TabList } from "../tabs";
import type { ToastFn } from "../toasts";
import type { SyncHook } from "../useSync";
import type { ClientState } from "./clientState";
import type { VaultBackend } from "./backend";
import type { Presentation } from "./presentation";
import { useStable } from "./common";
import { flushEditorReports } from "../../editor/pendingReports";
import { dropUnsaved, putUnsaved, readUnsaved, removeUnsaved, type UnsavedEdit } from "./unsavedJournal";

export const SAVE_DELAY_MS = 800;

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
  /** When the edit was made (ms): a landed save drops older entries of the unsaved-edits journal. */
  since: number;
}

export interface NotesInputs {
  svc: RootServices;
  client: ClientState;
  look: Presentation;
  backend: VaultBackend;
  toast: ToastFn;
  syncRef: MutableRefObject<SyncHook>;
}

export function useNotes({ svc, client: cs, look, backend: be, toast, syncRef }: NotesInputs) {
  const st = svc.storage;
  const { vault, vaultRef, setStoredActive } = cs;
  const { prefsRef } = look;
  const { ioRef, fileList, contentIndex } = be;
  const [viewerPath, setViewerPath] = useState<string | null>(null);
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

  // ---- tabs and opening notes
  const flushSaveRef = useRef<(path: string) => Promise<void>>(async () => undefined);
  // The note an open was last asked for in this vault: the start's reopening
  // of the last note gives way to one the user already asked for.
  const openAsked = useRef<{ vault: number; path: string } | null>(null);
  const tabsRef = useRef<TabList | null>(null);
  const openFile = useCallback(
    async (path: string): Promise<boolean> => {
      const v = vaultRef.current;
      if (!v) return true;
      openAsked.current = { vault: v.id, path };
      const r = v.localPath ?? "";
      try {
        // Text typed just before leaving the note is still waiting for its
        // save: write it first, and read under the note's lock, or the note
        // reopens without it and the next keystroke saves over it.
        await flushSaveRef.current(path);
        const text = await svc.sync.withPathLock(r, path, () => ioRef.current.read(r, path));
        // Another note was asked for, or another vault shown, while this one
        // was read: showing it now would put it under the other's tab (or in
        // the other vault, where its next save would land).
        if (vaultRef.current?.id !== v.id || tabsRef.current?.activeNow() !== path) return true;
        liveAt(path);
        bases.current.set(path, text);
        svc.sync.noteReloaded?.(r, path);
        setViewerPath(null);
        setMainNote({ path, text });
        setLastOpenNote(v.id, path, st);
        return true;
      } catch (e) {
        let exists = true;
        try {
          exists = await ioRef.current.exists(r, path);
        } catch {
          exists = true;
        }
        if (exists) {
          toast(`打开失败：${errText(e)}`, "error");
          return true;
        }
        // The tab list takes its tab away (giving back the one it replaced).
        toast(`「${pathTitle(path)}」已经不在库里了，已从标签栏移除`, "error");
        return false;
      }
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [st, toast],
  );
  const tabs = useTabList(openFile, st, cs.activeId);
  tabsRef.current = tabs;

  // ---- the save pipeline
  /**
   * Starts (or restarts) the path's save, due SAVE_DELAY_MS after the last
   * key (`typedAt`): a long note's editor reports its text only once typing
   * pauses, and that wait counts against the delay, not on top of it.
   */
  const startSave = (path: string, text: string, typedAt?: number) => {
    const v = vaultRef.current;
    if (!v) return;
    const old = saveTimers.current.get(path);
    if (old) clearTimeout(old.timer);
    const now = Date.now();
    const at = typedAt !== undefined && typedAt <= now ? typedAt : now;
    const entry: SaveTimer = {
      text,
      since: now,
      vault: v,
      backend: ioRef.current,
      root: v.localPath ?? "",
      timer: setTimeout(() => void runSave(path, entry), Math.max(0, at + SAVE_DELAY_MS - now)),
    };
    saveTimers.current.set(path, entry);
    if (!old) savesChanged();
  };

  /**
   * Writes a note's text where the note is now (a rename may have moved it
   * while the write waited for the lock), merged with a change that reached
   * the disk since its editor read it. Gives the path and the text written.
   */
  const writeMerged = async (
    backend: VaultIO,
    r: string,
    path: string,
    text: string,
    startedFrom?: string,
  ): Promise<{ path: string; text: string; conflict?: string | null }> => {
    // Another tab may have moved the note just before this write took the
    // lock, its news still on the way: the write follows it there (a few
    // moves at most), never bringing the old name back.
    const movedTo = (p: string) => moveLog().movedTo(r, p);
    let res: { path: string; text: string; merged: boolean; conflict: string | null; moved?: string };
    for (let hops = 0; ; hops++) {
      res = await svc.sync.withPathLock(r, resolvePath(path), async () => {
        const target = resolvePath(path);
        const base = startedFrom ?? bases.current.get(target);
        if (!svc.sync.writeNote) {
          await svc.sync.snapshotBefore(backend, r, target);
          await backend.write(r, target, text);
          return { path: target, text, merged: false, conflict: null as string | null };
        }
        return { path: target, ...(await svc.sync.writeNote(backend, r, target, text, { base, held: true, ...(hops < 8 ? { movedTo } : {}) })) };
      });
      if (res.moved === undefined) break;
      // Editors, tabs and later saves go where the note is now.
      remapOpen([{ from: res.path, to: res.moved }]);
      void fileList.refresh();
    }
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

  const runSave = (path: string, entry: SaveTimer) => track(runSaveNow(path, entry));
  const runSaveNow = async (path: string, entry: SaveTimer) => {
    const { text, vault: v, backend, root: r } = entry;
    entry.started = true;
    let written: { path: string; text: string; conflict?: string | null };
    try {
      written = await writeMerged(backend, r, path, text);
      dropUnsaved(st, v.id, path, text, entry.since);
      // A save that lands after a vault switch belongs to the vault it was
      // made in: neither the index nor the home-screen cards of the active
      // vault may take its text.
      if (vaultRef.current?.id === v.id) {
        contentIndex.touch(written.path, written.text);
        svc.notePersisted?.(written.path, written.text);
      }
      if (prefsRef.current.autoSync) {
        // The run pushes just what this save wrote; a save that landed in
        // another vault than the active one leaves it to a full run.
        const paths = [path, written.path, ...(written.conflict ? [written.conflict] : [])];
        void syncRef.current.syncAfterSave(vaultRef.current?.id === v.id ? paths : undefined);
      }
    } catch (e) {
      console.error("写盘失败", e);
      toast(`保存失败：${errText(e)}`, "error");
      return;
    } finally {
      // Pending until written: a rename waits for it, a reload keeps the typing.
      if (saveTimers.current.get(path) === entry) {
        saveTimers.current.delete(path);
        savesChanged();
      }
    }
    if (vaultRef.current?.id === v.id) void track(titleFollowsHeading(written.path, written.text, v, backend, r));
  };

  const edit = useStable((path: string, text: string, typedAt?: number) => {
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
    startSave(p, text, typedAt);
  });

  /** Writes a pending save of the path now. */
  const flushSave = async (path: string) => {
    const t = saveTimers.current.get(path);
    if (!t) return;
    clearTimeout(t.timer);
    saveTimers.current.delete(path);
    savesChanged();
    await writeMerged(t.backend, t.root, path, t.text);
    dropUnsaved(st, t.vault.id, path, t.text, t.since);
  };
  flushSaveRef.current = flushSave;

  // Whether a save is pending changed: the status bar must not say synced
  // while typing waits for the disk.
  const [savesPending, setSavesPending] = useState(false);
  const savesChanged = () => setSavesPending(saveTimers.current.size > 0);

  // Saves and renames under way: the close handshake waits for them.
  const inflight = useRef(new Set<Promise<unknown>>());
  function track<T>(p: Promise<T>): Promise<T> {
    inflight.current.add(p);
    const done = () => void inflight.current.delete(p);
    p.then(done, done);
    return p;
  }

  /**
   * Puts every text still waiting for the disk into the unsaved-edits
   * journal, synchronously: a page that goes away does not wait for a save.
   */
  const journalPending = () => {
    const now = Date.now();
    const edits: UnsavedEdit[] = [];
    for (const [p, t] of saveTimers.current) {
      edits.push({ vault: t.vault.id, path: p, text: t.text, base: bases.current.get(p) ?? null, at: now });
    }
    putUnsaved(st, edits);
  };

  /** Writes every pending save now (the page is hidden or goes away). */
  const flushAll = useStable(() => {
    journalPending();
    for (const [p, t] of [...saveTimers.current]) {
      if (t.started) continue;
      clearTimeout(t.timer);
      void runSave(p, t);
    }
  });

  /** Every pending save written and every save and rename under way finished. */
  const settleAll = async () => {
    for (let round = 0; round < 10; round++) {
      for (const [p, t] of [...saveTimers.current]) {
        if (t.started) continue;
        clearTimeout(t.timer);
        void runSave(p, t);
      }
      const work = [...inflight.current];
      if (work.length === 0) return;
      await Promise.allSettled(work);
    }
  };
  // Subscribers to renames the controller makes itself (title follows heading).
  const moveListeners = useRef(new Set<(moves: readonly { from: string; to: string }[]) => void>());
  const onMoves = useCallback((fn: (moves: readonly { from: string; to: string }[]) => void) => {
    moveListeners.current.add(fn);
    return () => void moveListeners.current.delete(fn);
  }, []);

  // The desktop shell's close handshake: before the window closes, the
  // editors' last keys are taken in, every pending save is written and,
  // with automatic sync on, pushed (the shell waits some seconds at most; a
  // push cut short leaves the note modified for the next start's run).
  useEffect(() => {
    const shell = getShell();
    if (!shell) return;
    let stop: (() => void) | null = null;
    let gone = false;
    // The window hands the page its queued keys one at a time, each once
    // the page took the one before, so keys can still come while the close
    // is being answered: the answer waits until a round of writing saw none.
    let keys = 0;
    let lastKeyAt = Number.NEGATIVE_INFINITY;
    const keyCame = () => {
      keys++;
      lastKeyAt = performance.now();
    };
    const keyEvents = ["keydown", "beforeinput", "input", "compositionend"] as const;
    for (const ev of keyEvents) window.addEventListener(ev, keyCame, true);
    const keysQuiet = async (quietMs: number) => {
      for (;;) {
        const quietFor = performance.now() - lastKeyAt;
        if (quietFor >= quietMs) return;
        await new Promise((r) => setTimeout(r, quietMs - quietFor));
      }
    };
    void shell
      .listen("larko://close-requested", async () => {
        // The shell gives up after its own bound; the rounds end long before.
        for (let round = 0; round < 50; round++) {
          await keysQuiet(300);
          const seen = keys;
          flushEditorReports();
          journalPending();
          await settleAll();
          if (prefsRef.current.autoSync) await syncRef.current.whenIdle();
          await keysQuiet(300);
          if (keys === seen) return;
        }
      })
      .then((un) => {
        if (gone) un();
        else stop = un;
      })
      .catch(() => undefined);
    return () => {
      gone = true;
      stop?.();
      for (const ev of keyEvents) window.removeEventListener(ev, keyCame, true);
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
      let size = 0;
      const moved = await svc.sync.withPathLock(r, path, async () => {
        if (pending(path) || vaultRef.current?.id !== v.id) return false;
        if (await backend.exists(r, target)) return false;
        const latest = mainRef.current?.path === path ? mainRef.current.text : splitRef.current?.path === path ? splitRef.current.text : editorText;
        // One step on disk where the back-end can: an exit at any moment
        // leaves one note. A shell without the command moves in two steps.
        let renamed = false;
        if (backend.rename) {
          try {
            await backend.rename(r, path, target);
            renamed = true;
          } catch (e) {
            if (!/not found|not allowed/i.test(errText(e))) throw e;
          }
        }
        if (renamed) {
          if (latest !== savedText) await backend.write(r, target, latest);
        } else {
          await backend.write(r, target, latest);
          await backend.remove(r, path);
        }
        recordMove(path, target);
        bases.current.delete(path);
        bases.current.set(target, latest);
        size = new TextEncoder().encode(latest).length;
        contentIndex.moved(path, target, latest, size);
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
      // The listing takes the move itself: listing a large vault again (and
      // sorting it, and following it with every index) after the first save
      // of a titled note would land between keystrokes.
      if (!fileList.moved(path, target, size)) void fileList.refresh();
      toast(`已按标题重命名：${fileName(path)} → ${fileName(target)}`, "ok");
      // A rename syncs whatever the preference. With automatic sync on, every
      // other save already pushed itself: the run sends just the two paths
      // (a delete and an upsert). Without it the run scans the whole vault.
      if (prefsRef.current.autoSync) void syncRef.current.syncAfterSave([path, target]);
      else void syncRef.current.sync();
    } catch {
      // the note keeps its old name
    }
  };

  // Typing a page that went away did not get to save: merged into its note
  // (three ways, a conflict copy when needed) once its vault is open again.
  const replayed = useRef(new Set<number>());
  useEffect(() => {
    const v = vault;
    if (!v || replayed.current.has(v.id)) return;
    replayed.current.add(v.id);
    const edits = readUnsaved(st).filter((e) => e.vault === v.id);
    if (edits.length === 0) return;
    const backend = ioRef.current;
    const r = v.localPath ?? "";
    void track(
      (async () => {
        const paths: string[] = [];
        for (const e of edits) {
          // Typed again since (this page): that save is newer.
          if (pending(e.path)) continue;
          try {
            // Unknown base: an empty one, so a differing note makes a conflict copy instead of being overwritten.
            const w = await writeMerged(backend, r, e.path, e.text, e.base ?? "");
            removeUnsaved(st, e);
            if (vaultRef.current?.id === v.id) contentIndex.touch(w.path, w.text);
            paths.push(w.path, ...(w.conflict ? [w.conflict] : []));
          } catch (err) {
            console.error("写盘失败", err);
          }
        }
        if (paths.length === 0 || vaultRef.current?.id !== v.id) return;
        await fileList.refresh();
        await refreshOpenNotes(false);
        if (prefsRef.current.autoSync) void syncRef.current.syncAfterSave(paths);
      })(),
    );
  }, [vault?.id]); // eslint-disable-line react-hooks/exhaustive-deps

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
    if (prefsRef.current.autoSync) void syncRef.current.syncAfterSave([path]);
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
    if (prefsRef.current.autoSync) void syncRef.current.syncAfterSave([path]);
    return true;
  });
  const openSplit = useCallback(
    async (path?: string) => {
      const v = vaultRef.current;
      const p = path ?? mainRef.current?.path;
      if (!v || !p) return;
      try {
        const text = await ioRef.current.read(v.localPath ?? "", p);
        // Switched away meanwhile: the note is not this vault's.
        if (vaultRef.current?.id !== v.id) return;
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

  // Open notes, tabs and late saves follow files moved by the workspace's operations.
  const remapOpen = useStable((moves: readonly { from: string; to: string }[], texts?: Record<string, string>) => {
    const v = vaultRef.current;
    for (const m of moves) recordMove(m.from, m.to);
    // A walk of the folders under way lands with them moved: the tabs
    // remapped below are pruned against that listing.
    fileList.movedBy(moves);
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

  /**
   * Another tab renamed a file: the editors, tabs and later edits follow it,
   * and typing still waiting to be saved is saved at the new path, never at
   * the old one.
   */
  const followRename = useStable((from: string, to: string) => {
    const late = saveTimers.current.get(from);
    remapOpen([{ from, to }]);
    if (late && !late.started) {
      clearTimeout(late.timer);
      saveTimers.current.delete(from);
      startSave(to, late.text);
    }
  });

  // Paths that left the vault: no late save brings them back, no editor shows them.
  const forgetPaths = useStable((gone: (path: string) => boolean) => {
    for (const [p, t] of [...saveTimers.current]) {
      if (gone(p)) {
        clearTimeout(t.timer);
        saveTimers.current.delete(p);
      }
    }
    savesChanged();
    if (mainRef.current && gone(mainRef.current.path)) setMainNote(null);
    if (splitRef.current && gone(splitRef.current.path)) setSplitNote(null);
    for (const t of tabs.tabs) if (t !== "" && gone(t)) tabs.close(t);
  });

  // Leaving a vault closes both editors: nothing typed afterwards may land in
  // the next vault. Pending saves still write into the vault they were made in.
  const leaveVaultNotes = () => {
    openAsked.current = null;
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
      fileList.creating(path);
      await ioRef.current.write(v.localPath ?? "", path, text);
      void fileList.refresh();
      if (prefsRef.current.autoSync) void syncRef.current.syncAfterSave([path]);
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
        // A walk of the folders under way (a large vault's start) lands with it.
        fileList.creating(path);
        await ioRef.current.write(r, path, "");
        // The editor first, then the row: keys typed once the row shows
        // must reach the new note, not the one shown before it.
        focusWhenShown(path);
        await tabs.open(path);
        await fileList.refresh();
        // structural operations sync whatever the preference
        void syncRef.current.sync();
      } catch (e) {
        toast(`保存失败：${errText(e)}`, "error");
      }
    },
    [fileList, tabs, toast],
  );

  return {
    mainNote,
    splitNote,
    mainRef,
    openAsked,
    splitRef,
    mainKey,
    splitKey,
    setMainNote,
    setSplitNote,
    saveTimers,
    savesPending,
    resolvePath,
    refreshOpenNotes,
    afterPull,
    tabs,
    edit,
    flushSave,
    flushAll,
    restoreVersion,
    transformNote,
    openSplit,
    closeNote,
    remapOpen,
    followRename,
    forgetPaths,
    onMoves,
    leaveVaultNotes,
    switchVault,
    writeVaultText,
    createNote,
    viewerPath,
    setViewerPath,
  };
}

export type Notes = ReturnType<typeof useNotes>;
