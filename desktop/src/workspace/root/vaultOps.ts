// Vault operations (create, delete, bind, unbind) wired to the controller,
// and the phone's folder pick that a restart interrupted, picked up once.
// In: services, client state, back-end, notes, sync runs, toasts and
// dialogs. Out: the operations the vault menu calls.

import { useEffect, useMemo, useRef } from "react";
import { removeVaultStorage } from "../../sync/opfs";
import { sharedWithTabs } from "../../sync/tab-io";
import { onAndroid, pickTree, shellFolderDialog, takePendingTree } from "../shellPicker";
import { vaultOperations, type VaultOpsContext } from "../vaultOps";
import type { DialogService } from "../dialogs";
import { errText } from "../errors";
import type { RootServices } from "../services";
import type { ToastFn } from "../toasts";
import type { VaultBackend } from "./backend";
import type { ClientState } from "./clientState";
import type { Notes } from "./notes";
import type { SyncRuns } from "./syncRuns";

export function useVaultOps(svc: RootServices, cs: ClientState, be: VaultBackend, notes: Notes, runs: SyncRuns, toast: ToastFn, dialogs: DialogService) {
  const st = svc.storage;
  const { appRef, setApp, vaultRef, vault } = cs;
  const { fileList } = be;
  const { switchVault, closeNote } = notes;
  const clientRef = useRef(runs.client);
  clientRef.current = runs.client;
  const syncRef = useRef(runs.syncHook);
  syncRef.current = runs.syncHook;
  const vaultCtx = (): VaultOpsContext => ({
    vaults: () => appRef.current.vaults,
    activeId: () => vaultRef.current?.id ?? null,
    commit: (vaults, id) => {
      setApp({ ...appRef.current, vaults });
      if (id !== null && id !== vaultRef.current?.id) switchVault(id);
    },
    client: () => clientRef.current,
    identity: () => {
      const a = appRef.current.account;
      return a ? { serverUrl: a.serverUrl, userId: a.userId } : null;
    },
    insideShell: () => svc.insideShell(),
    android: onAndroid,
    folderDialog: shellFolderDialog,
    pickTree,
    takePendingTree,
    ioAt: (v, location) => sharedWithTabs(svc.vaultIO(() => ({ ...v, localPath: location })), location, svc.insideShell()),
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
  return vaultOps;
}
