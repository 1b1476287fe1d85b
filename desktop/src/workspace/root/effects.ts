// The root controller's effects, in their fixed order: the stored active
// id, the active vault pick, folder permission, view mode, the content
// index, the silent reconciliation, the file list's source, reopening the
// last note, the system theme, the default vault, automatic sync, the
// sidebar key, flushing saves on hide, teardown, the folder watch, refresh on
// becoming visible, tab pruning, Escape over overlays and the relocation
// notice. In: the other modules' outputs. Out: nothing.

import { useEffect, useRef } from "react";
import { pacedRefresh } from "../pacedRefresh";
import { applyAppearance, DARK_QUERY } from "../appearance";
import { lastOpenNote, noteToReopen, saveActiveVaultId } from "../../sync/state";
import type { OverlayControl } from "../../host/overlays";
import type { RootServices } from "../services";
import type { ToastFn } from "../toasts";
import { visible } from "./common";
import { extensionHoldsReopen } from "./extensions";
import { firstVaultId, withDefaultWhenEmpty, type ClientState } from "./clientState";
import type { VaultBackend } from "./backend";
import type { Notes } from "./notes";
import type { Presentation } from "./presentation";
import type { SyncRuns } from "./syncRuns";
import { whenPageHides } from "../../ui/pageHide";

export { AUTO_SYNC_FIRST_MS as FIRST_SYNC_MS, AUTO_SYNC_EVERY_MS as SYNC_PERIOD_MS } from "../../sync/sync-hook";

export interface EffectsInputs {
  svc: RootServices;
  client: ClientState;
  look: Presentation;
  backend: VaultBackend;
  notes: Notes;
  runs: SyncRuns;
  overlays: OverlayControl;
  dialogOpen: boolean;
  toast: ToastFn;
}

export function useRootEffects({ svc, client: cs, look, backend: be, notes, runs, overlays, dialogOpen, toast }: EffectsInputs) {
  const st = svc.storage;
  const { app, appRef, setApp, storedActive, setStoredActive, vault, root } = cs;
  const { appearance, prefs, setViewMode, toggleSidebar } = look;
  const { io, fileList, filesVersion, contentIndex } = be;
  const { mainNote, mainRef, openAsked, tabs, saveTimers, refreshOpenNotes, flushAll } = notes;
  const { client, reconcile, syncHook, sessionGen } = runs;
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

  // the content index reads its cache once the vault's paths are shown,
  // beside the listing of their stamps rather than after it
  useEffect(() => {
    if (!vault || !fileList.isSource(io, root) || !fileList.pathsLoaded) return;
    void contentIndex.prepare(io, root);
  }, [contentIndex, fileList, io, root, filesVersion]); // eslint-disable-line react-hooks/exhaustive-deps

  // the content index follows the listing of the active vault, and only
  // its: right after a switch the list still holds the vault left (effect 6
  // below points it at the new one), whose stamps must never be read here
  useEffect(() => {
    if (!vault || !fileList.isSource(io, root) || !fileList.loaded) return;
    const stamps = fileList.mdStamps;
    void contentIndex.update(io, root, stamps, (before) => fileList.stampsChangedBetween(before, stamps));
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
    if (!vault || !fileList.pathsLoaded || handledVault.current === vault.id) return;
    const notes = fileList.files;
    if (notes.length === 0) return;
    // A home-screen action opens its own note; the vault stays unhandled.
    if (extensionHoldsReopen()) return;
    handledVault.current = vault.id;
    const p = noteToReopen(lastOpenNote(vault.id, st), notes, mainRef.current?.path ?? (openAsked.current?.vault === vault.id ? openAsked.current.path : null));
    if (p) fileList.holdStamps(tabs.open(p));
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
    setApp(withDefaultWhenEmpty(appRef.current));
  }, [app, setApp]);

  // 10. automatic sync: the sync hook's triggers run while it is on

  // 11. sidebar key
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
  useEffect(() => whenPageHides(() => flushAll()), [flushAll]);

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
    // A run writing thousands of files makes a report every moment: the
    // listings they ask for are paced by what a listing costs.
    const listing = pacedRefresh(() => fileList.refresh());
    return svc.watchFolder(root, () => {
      listing();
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

  // 15. tab pruning, against a checked listing only (a saved one may lack
  // notes made just before it was saved), one lookup per open tab
  useEffect(() => {
    if (!vault || !fileList.checked) return;
    if (fileList.allFiles.length > 0) tabs.prune((p) => fileList.shows(p));
  }, [vault?.id, filesVersion]); // eslint-disable-line react-hooks/exhaustive-deps

  // 24. Escape closes the first open overlay in the fixed order (trash panel,
  // move, pairing, conflicts, sync status, tag, graph, settings), unless a
  // prompt or confirm is open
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
}
