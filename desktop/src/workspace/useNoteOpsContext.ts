// What a layout needs to run the note operations: pins, folded folders,
// recent notes and the move undo stack (all persisted where they are), and
// the operations' context built over the model. Pins and recent notes follow
// the renames the controller makes itself. Both layouts read the same keys,
// so switching between them keeps every one of these.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { COLLAPSED_KEY, PINNED_KEY, loadPathSet, remapPins, savePathSet } from "../views/fileTree";
import type { WorkspaceModel } from "./model";
import type { OpsContext } from "./noteOps";
import { loadRecent, pushRecent, remapRecent, saveRecent } from "./recent";

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function useNoteOpsContext(model: WorkspaceModel) {
  const { ops, mainNote } = model;
  const st = useMemo(storage, []);
  const [pinned, setPinnedState] = useState(() => loadPathSet(PINNED_KEY, st));
  const [collapsed, setCollapsedState] = useState(() => loadPathSet(COLLAPSED_KEY, st));
  const pinnedRef = useRef(pinned);
  const collapsedRef = useRef(collapsed);
  // Read once: the stored list is parsed at the first render, not at every keystroke's.
  const [recent0] = useState(() => loadRecent(st));
  const recentRef = useRef<string[]>(recent0);
  const undoStack = useRef<OpsContext["undoStack"]>([]);
  const setPinned = useCallback(
    (s: Set<string>) => {
      pinnedRef.current = s;
      setPinnedState(s);
      savePathSet(PINNED_KEY, s, st);
    },
    [st],
  );
  const setCollapsed = useCallback(
    (s: Set<string>) => {
      collapsedRef.current = s;
      setCollapsedState(s);
      savePathSet(COLLAPSED_KEY, s, st);
    },
    [st],
  );
  useEffect(() => {
    if (!mainNote?.path) return;
    recentRef.current = pushRecent(recentRef.current, mainNote.path);
    saveRecent(recentRef.current, st);
  }, [mainNote?.path, st]);

  const modelRef = useRef(model);
  modelRef.current = model;
  const ctx: OpsContext = {
    io: model.io,
    root: model.placeholder ? null : model.root,
    // Read from the listing at the call: an operation that waited for the
    // check must not see the model of the render before it.
    allPaths: () => modelRef.current.listing?.allPaths() ?? modelRef.current.allPaths,
    notes: () => modelRef.current.listing?.files() ?? modelRef.current.files,
    checked: () => modelRef.current.listing?.checked() ?? Promise.resolve(),
    refresh: () => modelRef.current.refreshFiles(),
    sync: () => void modelRef.current.ops.sync(),
    toast: ops.toast,
    prompt: ops.prompt,
    confirm: ops.confirm,
    openNote: (p) => modelRef.current.ops.openNote(p),
    remapOpen: ops.remapOpen,
    forgetPaths: ops.forgetPaths,
    flushSave: ops.flushSave,
    withPathLock: ops.withPathLock,
    titleSync: () => modelRef.current.prefs.titleSync,
    pins: { get: () => pinnedRef.current, set: setPinned },
    collapsed: { get: () => collapsedRef.current, set: setCollapsed },
    recent: {
      get: () => recentRef.current,
      set: (l) => {
        recentRef.current = l;
        saveRecent(l, st);
      },
    },
    undoStack: undoStack.current,
  };
  const ctxRef = useRef(ctx);
  ctxRef.current = ctx;

  const onMoves = ops.onMoves;
  useEffect(
    () =>
      onMoves((moves) => {
        const c = ctxRef.current;
        c.recent.set(remapRecent(c.recent.get(), moves));
        const pins = c.pins.get();
        if (pins.size > 0) c.pins.set(remapPins(pins, moves, [...modelRef.current.allPaths, ...moves.map((m) => m.from)]));
      }),
    [onMoves],
  );

  const togglePin = useCallback(
    (p: string) => {
      const s = new Set(pinnedRef.current);
      if (s.has(p)) s.delete(p);
      else s.add(p);
      setPinned(s);
    },
    [setPinned],
  );
  const toggleDir = useCallback(
    (p: string) => {
      const s = new Set(collapsedRef.current);
      if (s.has(p)) s.delete(p);
      else s.add(p);
      setCollapsed(s);
    },
    [setCollapsed],
  );
  const recent = useCallback(() => recentRef.current, []);
  return { ctxRef, pinned, collapsed, setCollapsed, togglePin, toggleDir, modelRef, recent, undoStack: undoStack.current };
}
