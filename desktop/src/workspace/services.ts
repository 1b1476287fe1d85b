// Everything the root controller reaches outside itself, gathered so that a
// test (or the desktop shell) can hand in its own.

import { ApiClient, registerDeviceId, type Session, type TokenPair } from "../sync/api";
import { allowVaultFolder, chooseVaultIO } from "../sync/backend";
import { getShell } from "../sync/shell";
import { reconcileVaultList, type ReconcileOptions, type VaultListOutcome } from "../sync/reconcile";
import { AppStateStore, type AppState, type VaultState } from "../sync/state";
import { SplitStateStore } from "../sync/base-store";
import { SyncEngine } from "../sync/sync-engine";
import type { VaultIO } from "../sync/vault-io";
import type { TokenShare } from "../sync/token-share";
import { PreferenceStore } from "./preferences";
import { watchFolder } from "./fileWatch";
import { type SyncPort } from "./syncPort";

export interface RootServices {
  storage: Storage | null;
  appState: Pick<SplitStateStore, "load" | "save" | "clearAccount"> & Partial<Pick<SplitStateStore, "readSession" | "storeTokens" | "catchUp" | "writeAhead">>;
  prefs: Pick<PreferenceStore, "peek" | "load" | "save">;
  /** The back-end of the active vault; `vault` gives its live record. */
  vaultIO(vault: () => VaultState | null): VaultIO;
  /** With `share`, the client's refreshes take the pair other tabs of the profile store. */
  makeClient(serverUrl: string, tokens: TokenPair, onRotated: (p: TokenPair) => void, deviceId: string, share?: TokenShare): ApiClient;
  login(serverUrl: string, email: string, password: string): Promise<Session>;
  registerDevice(client: ApiClient): Promise<string>;
  reconcile(
    client: Pick<ApiClient, "listVaults" | "createVault">,
    state: AppState,
    activeId: number | null,
    opts?: ReconcileOptions,
  ): Promise<VaultListOutcome>;
  sync: SyncPort;
  allowFolder(localPath: string | undefined): Promise<void>;
  insideShell(): boolean;
  /** Watches a vault folder (desktop shell); gives the stop function. */
  watchFolder(location: string, onChange: () => void): () => void;
  /** Called after a note's text reached the disk (content index, launcher bridge). */
  notePersisted?(path: string, text: string): void;
}

function storage(): Storage | null {
  try {
    return (globalThis as { localStorage?: Storage }).localStorage ?? null;
  } catch {
    return null;
  }
}

export function defaultServices(): RootServices {
  const st = storage();
  return {
    storage: st,
    // Per-note bases of 10,000 notes outgrow local storage: they live in IndexedDB.
    appState: new SplitStateStore(new AppStateStore(st)),
    prefs: new PreferenceStore(st),
    vaultIO: (vault) => chooseVaultIO(vault),
    makeClient: (url, tokens, onRotated, deviceId, share) => new ApiClient(url, tokens, onRotated, deviceId, share ? { share } : {}),
    login: (url, email, password) => ApiClient.login(url, email, password),
    registerDevice: registerDeviceId,
    reconcile: reconcileVaultList,
    sync: new SyncEngine(),
    allowFolder: allowVaultFolder,
    insideShell: () => getShell() !== null,
    watchFolder,
  };
}
