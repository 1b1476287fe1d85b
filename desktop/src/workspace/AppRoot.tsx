// The root controller: the single component at the top of the interface. It
// composes the concern modules under ./root (client state, presentation, the
// vault's back-end, the open notes and save pipeline, sync runs, accounts,
// and the effects in their fixed order) with the overlay host, builds the
// model every view receives, and picks the view to show. Features never
// edit it: they register with the host registry (src/host/registry.ts), the
// host services (src/host/services.ts) and the root extensions (./root/extensions).

import { useCallback, useMemo, useRef, useSyncExternalStore, type ReactElement } from "react";
import { editorReportsPending, onEditorReportsChange } from "../editor/pendingReports";
import { SecureContextNotice } from "../sync/SecureContextNotice";
import { BUILTIN_VAULT_ID } from "../sync/state";
import { useOverlays } from "../host/overlays";
import { hostService } from "../host/services";
import { useDialogs } from "./dialogs";
import type { RootViews, WorkspaceModel } from "./model";
import { useAccounts } from "./root/accounts";
import { useVaultBackend } from "./root/backend";
import { useClientState } from "./root/clientState";
import { extensionsMoved, useRootExtensions, withExtensionServices } from "./root/extensions";
import { useRootEffects } from "./root/effects";
import { useNotes } from "./root/notes";
import { useOtherTabs } from "./root/otherTabs";
import { usePresentation } from "./root/presentation";
import { useSyncRuns } from "./root/syncRuns";
import { useVaultOps } from "./root/vaultOps";
import { defaultServices, type RootServices } from "./services";
import { useToasts } from "./toasts";
import type { SyncHook } from "./useSync";
import { DefaultViews } from "./views";

export { effectiveVaultId, firstVaultId } from "./root/clientState";
export { FIRST_SYNC_MS, SYNC_PERIOD_MS } from "./root/effects";
export { SAVE_DELAY_MS, type Note } from "./root/notes";
export { SIDEBAR_KEY, WELCOMED_KEY } from "./root/presentation";

/** The listings of a vault not listed yet: one array, so memos keyed on them hold. */
const NO_FILES: string[] = [];

export interface AppRootProps {
  services?: RootServices;
  views?: Partial<RootViews>;
}

export function AppRoot({ services: given, views: givenViews }: AppRootProps = {}) {
  const svc = useMemo(() => withExtensionServices(given ?? defaultServices()), [given]);
  const views: RootViews = { ...DefaultViews, ...givenViews };

  const { toast, toastEl } = useToasts();
  const dialogs = useDialogs();
  const cs = useClientState(svc);
  const look = usePresentation(svc);
  const overlays = useOverlays();
  const be = useVaultBackend(svc, cs);
  // Saves start syncs and syncs re-read notes: each reaches the other through a ref.
  const syncRef = useRef<SyncHook>(null!);
  const notes = useNotes({ svc, client: cs, look, backend: be, toast, syncRef });
  const editorPending = useSyncExternalStore(onEditorReportsChange, editorReportsPending, editorReportsPending);
  const runs = useSyncRuns({ svc, autoSyncPref: look.prefs.autoSync, client: cs, backend: be, toast, afterPull: notes.afterPull });
  syncRef.current = runs.syncHook;
  const vaultOps = useVaultOps(svc, cs, be, notes, runs, toast, dialogs);
  const accounts = useAccounts(svc, cs, runs, notes);
  useOtherTabs({ svc, client: cs, backend: be, notes, runs, dropAccountView: accounts.dropAccountView, adoptStoredSignIn: accounts.adoptStoredSignIn });
  useRootEffects({ svc, client: cs, look, backend: be, notes, runs, overlays, dialogOpen: dialogs.open, toast });
  useRootExtensions({ svc, client: cs, backend: be, notes, runs, toast, dialogs, mobile: look.mobile });

  const { app, account, vault, root } = cs;
  const { appearance, setAppearance, toggleTheme, prefs, setPreferences, mobile, insecure, sidebarOpen, toggleSidebar, welcomePending, endWelcome, viewMode, setViewMode } =
    look;
  const { io, fileList, filesVersion, contentIndex, indexVersion } = be;
  const { mainNote, splitNote, mainRef, mainKey, splitKey, setMainNote, setSplitNote, tabs, edit, restoreVersion, transformNote, openSplit, closeNote } = notes;
  const { switchVault, writeVaultText, createNote, remapOpen, forgetPaths, onMoves, flushSave, resolvePath, viewerPath, setViewerPath } = notes;
  const { syncHook, expired, client } = runs;
  const { login, pairingLogin, logout, loginRequested, setLoginRequested } = accounts;
  const settingsOpen = overlays.isOpen("settings");
  const setSettingsOpen = useCallback((open: boolean) => (open ? overlays.open("settings") : overlays.close("settings")), [overlays]);

  // ---- what is shown
  if (!app) return <div className="app" data-app-loading="" />;
  // Right after a switch the list still holds the vault left until it is
  // pointed at the new one: nothing of it is shown meanwhile.
  const listed = !!vault && fileList.isSource(io, root) && fileList.pathsLoaded;

  const model: WorkspaceModel = {
    account: account ? { serverUrl: account.serverUrl, email: account.email, userId: account.userId } : null,
    vault: vault ?? { id: BUILTIN_VAULT_ID, name: "Larko Note", cursor: 0, versions: {}, bases: {} },
    placeholder: !vault,
    // Signed out, server vaults stay listed: their notes are on this device
    // and open as local ones until the next sign-in syncs them again.
    vaults: Object.values(app.vaults),
    files: listed ? fileList.files : NO_FILES,
    io,
    root,
    allFiles: listed ? fileList.allFiles : NO_FILES,
    moveBetween: (before, after) => fileList.moveBetween(before, after),
    emptyDirs: listed ? fileList.emptyDirs : NO_FILES,
    allPaths: listed ? fileList.allPaths : NO_FILES,
    filesVersion,
    sortMode: fileList.sortMode,
    setSortMode: (m) => fileList.setSortMode(m),
    mtimeOf: (p) => (fileList.isSource(io, root) ? fileList.metaOf(p)?.mtime : undefined),
    scannedHash: (p) => {
      // A stamp the listing made up (a file just written) proves nothing.
      const m = fileList.metaOf(p);
      return m && !m.provisional ? svc.sync.scannedRecord?.(root, p, m) : undefined;
    },
    refreshFiles: () => fileList.refresh(),
    listing: {
      checked: () => fileList.whenChecked(),
      allPaths: () => (fileList.pathsLoaded ? fileList.allPaths : NO_FILES),
      files: () => (fileList.pathsLoaded ? fileList.files : NO_FILES),
    },
    filesWritten: (files) => {
      // A writer outliving a vault switch (an import) keeps writing its own
      // vault: its files are none of the vault shown now.
      if (cs.vaultRef.current?.id !== vault?.id) return;
      contentIndex.written(files);
      fileList.notesWritten(files);
    },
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
    savePending: notes.savesPending || editorPending,
    client,
    lastReport: syncHook.lastReport,
    syncProgress: runs.progress,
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
      uploadAfterImport: syncHook.uploadAfterImport,
      download: syncHook.download,
      requestLogin: () => setLoginRequested(true),
      login,
      logout,
      remapOpen: (moves, texts) => {
        remapOpen(moves, texts);
        extensionsMoved(moves);
      },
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
      onOpenFolder: () => {
        endWelcome();
        void model.ops.vaults.bind();
      },
      onImport: () => {
        endWelcome();
        void hostService("importNotes")(model);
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

